// Rows for the line store's tests: sessions and a job's two rows of a station, every field set
// (NULL where a field may be), and their comparison.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "kestrel/store/Store.h"

namespace kestrel::linestore::test {

using store::JobRow;
using store::SessionRow;

// Most varying fields follow from the session number by remainder, so equal arguments give equal
// rows. Session 15 gets slot 3, ZX-10, a failed result with its reason, no count, ID-15 and no
// verified value.
inline SessionRow Session(const std::string &station, const std::string &job, unsigned session, std::int64_t timeMs) {
    SessionRow row;
    row.station = station;
    row.line = "L1";
    row.job = job;
    row.session = session;
    row.run = "run-" + job;
    row.slot = session % 4;
    row.programVersion = "1.0.0";
    row.time = "2024-05-06T07:08:09.123Z";
    row.timeMs = timeMs;
    row.durationMs = 1234;
    row.modelIndex = 3;
    row.modelName = session % 2 ? "ZX-10" : "ZX-20";
    row.link = "wired";
    // Set before the reason and the counted flag, which are both read off it.
    row.result = session % 3 == 0 ? "failed" : "updated";
    if (row.result == "failed")
        row.reason = "unplugged";
    row.counted = row.result == "updated";
    row.count = session;
    if (session % 5 == 0)
        row.identity = "ID-" + std::to_string(session);
    // Three states over the numbers: session 1 leaves it unset, 2 gives false, 4 gives true.
    if (session % 2 == 0)
        row.verified = session % 4 == 0;
    // Non-ASCII text, a single quote and escaped double quotes, so that a store which damages
    // encoding or quoting fails the comparison.
    row.textsJson = R"(["升级成功","它's \"quoted\""])";
    row.eventJson = R"({"event":"device","session":)" + std::to_string(session) + "}";
    return row;
}

inline std::vector<SessionRow> Sessions(const std::string &station, const std::string &job, unsigned count) {
    std::vector<SessionRow> rows;
    // Numbers start at 1 and times rise by a millisecond, so no two rows share a session or a
    // time; a count of 0 gives no rows.
    for (unsigned i = 1; i <= count; ++i)
        rows.push_back(Session(station, job, i, 1'700'000'000'000 + i));
    return rows;
}

inline std::vector<JobRow> Jobs(const std::string &station, const std::string &job) {
    JobRow start;
    start.station = station;
    start.line = "L1";
    start.job = job;
    start.run = "run-" + job;
    start.event = "start";
    start.time = "2024-05-06T07:00:00.000Z";
    start.timeMs = 1'700'000'000'000;
    start.program = "kestrel-cli";
    start.programVersion = "1.0.0";
    start.modelIndex = 3;
    start.modelName = "ZX-10";
    JobRow end = start;
    end.event = "end";
    end.timeMs += 60'000;
    // The copy brought the start row's model along; clearing it leaves these fields unset here,
    // while the end reason and count are set in this row alone.
    end.modelIndex.reset();
    end.modelName.reset();
    end.endReason = "stopped";
    end.count = 7;
    return {start, end};
}

// Compares references field by field, without copying. A field new to the row must join both lists
// at the same place, or a difference in it goes unnoticed.
inline bool Same(const SessionRow &a, const SessionRow &b) {
    return std::tie(a.station, a.line, a.job, a.session, a.run, a.slot, a.programVersion, a.time, a.timeMs,
                    a.durationMs, a.modelIndex, a.modelName, a.link, a.result, a.reason, a.counted, a.count, a.identity,
                    a.verified, a.textsJson, a.eventJson) ==
           std::tie(b.station, b.line, b.job, b.session, b.run, b.slot, b.programVersion, b.time, b.timeMs,
                    b.durationMs, b.modelIndex, b.modelName, b.link, b.result, b.reason, b.counted, b.count, b.identity,
                    b.verified, b.textsJson, b.eventJson);
}

// An unset optional equals only another unset one, so a NULL read back as an empty string or 0
// counts as a difference.
inline bool Same(const JobRow &a, const JobRow &b) {
    return std::tie(a.station, a.line, a.job, a.run, a.slot, a.event, a.time, a.timeMs, a.program, a.programVersion,
                    a.modelIndex, a.modelName, a.endReason,
                    a.count) == std::tie(b.station, b.line, b.job, b.run, b.slot, b.event, b.time, b.timeMs, b.program,
                                         b.programVersion, b.modelIndex, b.modelName, b.endReason, b.count);
}

} // namespace kestrel::linestore::test
