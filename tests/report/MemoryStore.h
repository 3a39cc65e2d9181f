// A Store in memory with the store's key rule (station + job + session), for the import's
// tests; it can be told to refuse rows from a given one on, as a full disk would.
#pragma once

#include <set>
#include <tuple>

#include "kestrel/store/Store.h"

namespace kestrel::report::test {

class MemoryStore : public store::Store {
public:
    std::vector<store::SessionRow> rows;
    std::size_t failFrom = SIZE_MAX; // insertSession fails once this many rows are in

    store::Insert insertSession(const store::SessionRow &row, std::string &error) override {
        if (rows.size() >= failFrom) {
            error = "disk full";
            return store::Insert::Failed;
        }
        if (!keys_.emplace(row.station, row.job, row.session).second)
            return store::Insert::AlreadyThere;
        rows.push_back(row);
        return store::Insert::Added;
    }
    store::Insert insertJob(const store::JobRow &, std::string &) override { return store::Insert::Added; }
    bool sessions(const store::SessionFilter &, std::vector<store::SessionRow> &out, std::string &) override {
        out = rows;
        return true;
    }
    bool jobs(const store::SessionFilter &, std::vector<store::JobRow> &, std::string &) override { return true; }
    int schemaVersion() const override { return 1; }
    const std::string &path() const override { return path_; }

private:
    std::set<std::tuple<std::string, std::string, unsigned>> keys_;
    std::string path_ = "(memory)";
};

} // namespace kestrel::report::test
