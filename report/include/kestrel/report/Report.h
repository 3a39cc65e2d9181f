// What a station's record says about the line: its session rows gathered into the tables
// kestrel-report prints (per station and hour, per station, per model, the failure reasons,
// the units that carry an identity), and those tables written as text, CSV, JSON or one
// self-contained HTML page. Pure but for the time zone: hours are cut in the process's local
// time (TZ) unless UTC is asked for. Any thread, one report at a time per Tables.
//
// The measures, as the output and the manual state them:
// - attempts: the sessions that reached a device, but inspections (result `inspected`, or an
//   inspection that failed, reason `inspect-read-failed`): an inspection never counts a device.
// - yield: counted devices over attempts. A refused scanner left plugged in is tried again
//   and again, so sessions per counted device (attempts over counted) says how often.
// - first-pass yield: over the units that carry an identity (wireless), the share whose first
//   session was counted; a session that ended before the identity was read names no unit.
// - median and 95th percentile of the session time, nearest rank: the smallest duration with
//   at least half (95 %) of the sessions at or below it.
// - units per hour: counted devices in the hour; over several hours, counted devices over
//   the station-hours that had a session.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kestrel/store/Store.h"

namespace kestrel::report {

struct Counts {
    std::uint64_t sessions = 0, counted = 0;
    std::uint64_t updated = 0, configOnly = 0, upToDate = 0, refused = 0, failed = 0, inspected = 0;
    std::uint64_t attempts = 0; // sessions but inspections
};

// The measures of one group of sessions (a station's hour, a station, a model, everything).
struct Measures {
    Counts counts;
    std::optional<double> yield;              // counted / attempts; none without an attempt
    std::optional<double> sessionsPerCounted; // attempts / counted; none without a counted one
    std::optional<std::int64_t> medianMs, p95Ms;
    double unitsPerHour = 0;
    unsigned activeHours = 0; // station-hours with a session
    // Units with an identity whose first session is in this group.
    std::uint64_t units = 0, firstPassUnits = 0;
    std::optional<double> firstPassYield;
};

struct HourRow {
    std::string line, station;
    std::int64_t hourStartMs = 0; // the hour's first millisecond, UTC
    std::string hour;             // "2026-12-22 08:00", in the report's time zone
    std::string hourIso;          // "2026-12-22T08:00+01:00" (or "...Z")
    Measures measures;
};

struct StationRow {
    std::string line, station;
    Measures measures;
};

struct ModelRow {
    int modelIndex = 0;
    std::string modelName;
    Measures measures;
};

struct ReasonRow {
    std::string code; // "(none)" for a failed or refused session without one
    std::string result;
    std::uint64_t count = 0;
    double share = 0, cumulative = 0; // of every failed and refused session, in this order
    std::vector<std::string> texts;   // the operator texts of the reason, in the selected language
};

struct Tables {
    bool utc = false;
    std::string timeZone; // "UTC", or the local zone's abbreviation(s) and offset(s)
    std::optional<std::int64_t> firstMs, lastMs;
    std::vector<HourRow> hours;       // by line, station, then hour
    std::vector<StationRow> stations; // by line, station
    std::vector<ModelRow> models;     // by model index, then name
    std::vector<ReasonRow> reasons;   // most frequent first, then by code
    Measures total;
    std::vector<std::int64_t> durationsMs; // every session's time, ascending (the chart's)
};

// The rows as they came from a store (any order).
Tables Tabulate(const std::vector<store::SessionRow> &rows, bool utc);

// Nearest-rank percentile (0 < p <= 100) of ascending values; none of an empty list.
std::optional<std::int64_t> Percentile(const std::vector<std::int64_t> &ascending, double p);

// What the header of every format says about where the rows came from.
struct Heading {
    std::string storePath;
    std::string filter;    // the filters in words, empty for none
    std::string generated; // RFC 3339 UTC
    // A station's store: its rows not yet sent to the line's store (none for the line's own).
    std::optional<std::uint64_t> unsent{};
};

// Text for an 80-column terminal (the operator texts counted two columns a CJK character).
std::string FormatText(const Tables &tables, const Heading &heading);
// One header row, then one row per station-hour (RFC 4180: CRLF line ends, quotes as needed).
std::string FormatCsv(const Tables &tables);
// One JSON object holding one object per table, with the heading and the definitions.
std::string FormatJson(const Tables &tables, const Heading &heading);
// One page with inline CSS and SVG, nothing from the network or another file.
std::string FormatHtml(const Tables &tables, const Heading &heading);

// The columns one character of `text` (UTF-8) takes on a terminal: 2 for East Asian wide and
// full-width characters, 1 for others, 0 for line ends.
std::size_t DisplayWidth(const std::string &text);

// The definitions the formats print, one sentence each.
extern const char *const kYieldDefinition;
extern const char *const kTimeDefinition;
extern const char *const kUnitsDefinition;

} // namespace kestrel::report
