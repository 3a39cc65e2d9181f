/*
 * Turns session rows into the report's tables in one pass over the rows sorted by time. Every row
 * feeds an accumulator for its station's hour, its station, its model and the whole; ratios and
 * percentiles are worked out only once the last row is in. The time order matters, because a
 * unit's first session and the first and last times are taken from it. Failed and refused rows are
 * also counted by reason, then ordered by count and given shares.
 */
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <map>
#include <set>
#include <tuple>

#include "kestrel/link/FailureReasons.h"
#include "kestrel/report/Report.h"

namespace kestrel::report {

const char *const kYieldDefinition =
    "yield = counted devices / attempts (sessions that reached a device, inspections left out); "
    "sessions per counted device = attempts / counted devices; first-pass yield = units with an "
    "identity (wireless) whose first session was counted / units with an identity";
const char *const kTimeDefinition =
    "session time: from the open to the last step; median and 95th percentile by nearest rank";
const char *const kUnitsDefinition =
    "units per hour: counted devices in the hour; over a station, a model or the whole, counted "
    "devices / station-hours that had a session";

namespace {

using store::SessionRow;

// Raw tallies of one group of sessions: add() runs once for a row, measures() after the last.
struct Accumulator {
    Counts counts;
    std::vector<std::int64_t> durations;
    // A set, so repeated sessions in one hour count once, while two stations busy in the same hour
    // make two station-hours.
    std::set<std::tuple<std::string, std::string, std::int64_t>> hours; // line, station, hour
    std::uint64_t units = 0, firstPassUnits = 0;

    void add(const SessionRow &row, std::int64_t hourStartMs, bool firstOfUnit) {
        ++counts.sessions;
        // An inspection that failed to read is known by its reason, not its result: it still
        // counts as a session, and under its result, but not as an attempt, so it leaves the yield
        // alone. A row without a reason compares unequal here.
        const bool inspection = row.result == "inspected" ||
                                row.reason == std::optional<std::string>("inspect-read-failed");
        if (!inspection)
            ++counts.attempts;
        if (row.counted)
            ++counts.counted;
        // A result outside this chain adds to the sessions but to none of the per-result counts.
        if (row.result == "updated")
            ++counts.updated;
        else if (row.result == "config-only")
            ++counts.configOnly;
        else if (row.result == "up-to-date")
            ++counts.upToDate;
        else if (row.result == "refused")
            ++counts.refused;
        else if (row.result == "failed")
            ++counts.failed;
        else if (row.result == "inspected")
            ++counts.inspected;
        durations.push_back(row.durationMs);
        hours.emplace(row.line, row.station, hourStartMs);
        // The caller decides this once per row and passes the same answer to every group, so a
        // unit belongs only to the groups of its first session.
        if (firstOfUnit) {
            ++units;
            if (row.counted)
                ++firstPassUnits;
        }
    }

    // Not const, as it sorts the durations in place. A ratio whose divisor is zero is left as
    // Measures starts it. With 10 attempts and 8 counted, the yield is 0.8 and the sessions per
    // counted device 1.25.
    Measures measures() {
        Measures m;
        m.counts = counts;
        if (counts.attempts > 0)
            m.yield = double(counts.counted) / double(counts.attempts);
        if (counts.counted > 0)
            m.sessionsPerCounted = double(counts.attempts) / double(counts.counted);
        std::sort(durations.begin(), durations.end());
        m.medianMs = Percentile(durations, 50);
        m.p95Ms = Percentile(durations, 95);
        m.activeHours = unsigned(hours.size());
        if (m.activeHours > 0)
            m.unitsPerHour = double(counts.counted) / double(m.activeHours);
        m.units = units;
        m.firstPassUnits = firstPassUnits;
        if (units > 0)
            m.firstPassYield = double(firstPassUnits) / double(units);
        return m;
    }
};

struct Hour {
    std::int64_t startMs = 0;
    std::string label, iso, zone;
};

// Division rounding down, where C++ rounds towards zero: -1 ms over 1000 gives -1, not 0, so a
// time before 1970 falls in the second that holds it. `b` must not be zero.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

Hour HourOf(std::int64_t timeMs, bool utc) {
    const std::time_t seconds = std::time_t(FloorDiv(timeMs, 1000));
    std::tm tm{};
    if (utc)
        gmtime_r(&seconds, &tm);
    else
        localtime_r(&seconds, &tm);
    Hour hour;
    // The hour starts where the local clock showed hh:00:00, whatever the zone's offset.
    hour.startMs = (std::int64_t(seconds) - tm.tm_min * 60 - tm.tm_sec) * 1000;
    char label[32];
    std::strftime(label, sizeof label, "%Y-%m-%d %H:00", &tm);
    hour.label = label;
    std::strftime(label, sizeof label, "%Y-%m-%dT%H:00", &tm);
    hour.iso = label;
    if (utc) {
        hour.iso += "Z";
        hour.zone = "UTC";
    } else {
        const long offset = tm.tm_gmtoff;
        char sign = offset < 0 ? '-' : '+';
        // The sign is split off first so that the divisions work on a positive number: -12600
        // seconds gives "-03:30".
        const long magnitude = offset < 0 ? -offset : offset;
        char text[48];
        std::snprintf(text, sizeof text, "%c%02d:%02d", sign, int(magnitude / 3600 % 100), int(magnitude / 60 % 60));
        hour.iso += text;
        hour.zone = std::string(tm.tm_zone ? tm.tm_zone : "") + " (" + text + ")";
    }
    return hour;
}

std::string Trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    return text;
}

// The operator texts of `array` (a link mode's column of the reason table) joined as the
// operator reads them, or empty where the reason has none.
std::string TextOf(const std::array<const char *, 2> &array) {
    std::string joined;
    for (const char *text : array) {
        if (!text)
            continue;
        if (!joined.empty())
            joined += " / ";
        joined += Trimmed(std::string(tr(std::string_view(text))));
    }
    return joined;
}

} // namespace

// Nearest rank, so the answer is a value that occurs, never a mean of two. Of 10 values, p = 50
// takes the 5th and p = 95 takes ceil(9.5), the 10th. `ascending` must already be sorted; the
// clamp keeps p = 0 on the first value.
std::optional<std::int64_t> Percentile(const std::vector<std::int64_t> &ascending, double p) {
    if (ascending.empty())
        return std::nullopt;
    std::size_t rank = std::size_t(std::ceil(p / 100.0 * double(ascending.size())));
    rank = std::clamp<std::size_t>(rank, 1, ascending.size());
    return ascending[rank - 1];
}

Tables Tabulate(const std::vector<SessionRow> &input, bool utc) {
    // Pointers into `input`, which keeps its own order and is not copied.
    std::vector<const SessionRow *> rows;
    rows.reserve(input.size());
    for (const SessionRow &row : input)
        rows.push_back(&row);
    // Station, job and session settle equal times, so which session counts as a unit's first does
    // not hang on the order the rows arrived in.
    std::stable_sort(rows.begin(), rows.end(), [](const SessionRow *a, const SessionRow *b) {
        return std::tie(a->timeMs, a->station, a->job, a->session) <
               std::tie(b->timeMs, b->station, b->job, b->session);
    });

    Tables tables;
    tables.utc = utc;
    // The key order is the order of the finished rows: line, then station, then hour start.
    std::map<std::tuple<std::string, std::string, std::int64_t>, std::pair<Hour, Accumulator>> hours;
    std::map<std::pair<std::string, std::string>, Accumulator> stations;
    std::map<std::pair<int, std::string>, Accumulator> models;
    Accumulator total;
    struct ReasonCount {
        std::uint64_t count = 0;
        std::set<std::string> links;
    };
    std::map<std::pair<std::string, std::string>, ReasonCount> reasons;
    std::set<std::string> seenUnits, zones;

    for (const SessionRow *row : rows) {
        const Hour hour = HourOf(row->timeMs, utc);
        zones.insert(hour.zone);
        // The insert succeeds only the first time an identity is seen. Rows with no identity, or
        // an empty one, never count as units.
        const bool firstOfUnit = row->identity && !row->identity->empty() && seenUnits.insert(*row->identity).second;
        auto &[hourInfo, hourAccumulator] = hours[{row->line, row->station, hour.startMs}];
        hourInfo = hour;
        hourAccumulator.add(*row, hour.startMs, firstOfUnit);
        stations[{row->line, row->station}].add(*row, hour.startMs, firstOfUnit);
        models[{row->modelIndex, row->modelName}].add(*row, hour.startMs, firstOfUnit);
        total.add(*row, hour.startMs, firstOfUnit);
        if (row->result == "failed" || row->result == "refused") {
            // The result is part of the key, so one code seen both as failed and as refused makes
            // two rows.
            ReasonCount &reason = reasons[{row->reason.value_or("(none)"), row->result}];
            ++reason.count;
            reason.links.insert(row->link);
        }
        // Set once, while the last time is overwritten by each row; the sort makes them the
        // earliest and the latest.
        if (!tables.firstMs)
            tables.firstMs = row->timeMs;
        tables.lastMs = row->timeMs;
        tables.durationsMs.push_back(row->durationMs);
    }
    std::sort(tables.durationsMs.begin(), tables.durationsMs.end());

    for (auto &[key, value] : hours) {
        HourRow row;
        std::tie(row.line, row.station, row.hourStartMs) = key;
        row.hour = value.first.label;
        row.hourIso = value.first.iso;
        row.measures = value.second.measures();
        tables.hours.push_back(std::move(row));
    }
    for (auto &[key, accumulator] : stations)
        tables.stations.push_back({key.first, key.second, accumulator.measures()});
    for (auto &[key, accumulator] : models)
        tables.models.push_back({key.first, key.second, accumulator.measures()});
    tables.total = total.measures();

    std::uint64_t failures = 0;
    for (const auto &[key, reason] : reasons) {
        ReasonRow row;
        std::tie(row.code, row.result) = key;
        row.count = reason.count;
        failures += reason.count;
        // A code missing from the table keeps its row and count, only without texts.
        for (const kestrel::ReasonRow &known : ReasonTable()) {
            if (known.code != row.code)
                continue;
            for (const std::string &link : reason.links) {
                // Any link other than "wireless" reads the wired column. A text shared by both
                // links is listed once.
                const std::string text = TextOf(link == "wireless" ? known.wireless : known.wired);
                if (!text.empty() && std::find(row.texts.begin(), row.texts.end(), text) == row.texts.end())
                    row.texts.push_back(text);
            }
        }
        tables.reasons.push_back(std::move(row));
    }
    // Stable, so reasons with equal counts stay in order of code and result.
    std::stable_sort(tables.reasons.begin(), tables.reasons.end(),
                     [](const ReasonRow &a, const ReasonRow &b) { return a.count > b.count; });
    std::uint64_t running = 0;
    // `failures` cannot be zero here, as each reason has at least one row. Counts of 6, 3 and 1
    // give shares 0.6, 0.3 and 0.1, cumulative 0.6, 0.9 and 1.0.
    for (ReasonRow &row : tables.reasons) {
        running += row.count;
        row.share = double(row.count) / double(failures);
        row.cumulative = double(running) / double(failures);
    }

    // Local rows on both sides of a clock change bring two zones, and both are named.
    for (const std::string &zone : zones) {
        if (!tables.timeZone.empty())
            tables.timeZone += ", ";
        tables.timeZone += zone;
    }
    // Reached only when there were no rows.
    if (tables.timeZone.empty())
        tables.timeZone = utc ? "UTC" : "local time";
    return tables;
}

} // namespace kestrel::report
