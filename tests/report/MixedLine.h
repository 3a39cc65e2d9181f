// The rows of a simulated mixed line that the report's tests share: two stations of line A on
// 2026-12-22 between 08:00 and 10:00 UTC, three models, every result, several reasons, a
// wireless unit that needed two sessions, an inspection job and a --parallel worker. The
// expected numbers of each test are worked out from this list by hand.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "kestrel/store/Store.h"

namespace kestrel::report::test {

// 2026-12-22T08:00:00Z in milliseconds.
inline constexpr std::int64_t kEight = 1797926400000;
inline constexpr std::int64_t kMinute = 60000;

inline store::SessionRow MixedRow(const std::string &station, const std::string &job, unsigned session, int minute,
                                  std::int64_t durationMs, int modelIndex, const std::string &link,
                                  const std::string &result, std::optional<std::string> reason, bool counted,
                                  std::optional<std::string> identity = std::nullopt) {
    store::SessionRow row;
    row.station = station;
    row.line = "A";
    row.job = job;
    row.session = session;
    row.run = job;
    row.programVersion = "1.0.0";
    row.timeMs = kEight + minute * kMinute;
    row.durationMs = durationMs;
    row.modelIndex = modelIndex;
    row.modelName = modelIndex == 3 ? "W3 无线" : "M0";
    row.link = link;
    row.result = result;
    row.reason = std::move(reason);
    row.counted = counted;
    row.identity = std::move(identity);
    row.textsJson = "[]";
    row.eventJson = "{}";
    return row;
}

inline std::vector<store::SessionRow> MixedLine() {
    using R = std::optional<std::string>;
    return {
        // st-1, job j1, model 0 wired: the 08:00 hour, then the 09:00 hour.
        MixedRow("st-1", "j1", 1, 5, 30000, 0, "wired", "updated", std::nullopt, true),
        MixedRow("st-1", "j1", 2, 10, 1000, 0, "wired", "up-to-date", R("up-to-date"), false),
        MixedRow("st-1", "j1", 3, 15, 1000, 0, "wired", "refused", R("wrong-model"), false),
        MixedRow("st-1", "j1", 4, 20, 1000, 0, "wired", "refused", R("wrong-model"), false),
        MixedRow("st-1", "j1", 5, 40, 12000, 0, "wired", "failed", R("unplugged"), false),
        MixedRow("st-1", "j1", 6, 65, 31000, 0, "wired", "updated", std::nullopt, true),
        MixedRow("st-1", "j1", 7, 70, 5000, 0, "wired", "config-only", R("config-only"), true),
        // st-1, job j2: an inspection, and one that failed.
        MixedRow("st-1", "j2", 1, 80, 2000, 0, "wired", "inspected", R("inspected"), false),
        MixedRow("st-1", "j2", 2, 85, 500, 0, "wired", "failed", R("inspect-read-failed"), false),
        // st-2, job k1, model 3 wireless: unit AA fails then passes, unit BB passes first time.
        MixedRow("st-2", "k1", 1, 30, 20000, 3, "wireless", "failed", R("write-failed"), false, "AA"),
        MixedRow("st-2", "k1", 2, 35, 40000, 3, "wireless", "updated", std::nullopt, true, "AA"),
        MixedRow("st-2", "k1", 3, 50, 41000, 3, "wireless", "updated", std::nullopt, true, "BB"),
        MixedRow("st-2", "k1", 4, 55, 100, 3, "wireless", "failed", R("receiver-unplugged"), false),
        // st-2, job k2 (a --parallel worker), model 0 wired.
        MixedRow("st-2", "k2", 1, 58, 29000, 0, "wired", "updated", std::nullopt, true),
        MixedRow("st-2", "k2", 2, 60, 8000, 0, "wired", "failed", R("unplugged"), false),
    };
}

} // namespace kestrel::report::test
