// The import of JSON Lines records (a Windows station's records.jsonl, an older --record file)
// into a store, over the Store interface only, so any store (the station's SQLite file, the
// line's server) takes them the same way. Importing the same lines twice adds nothing: a row's
// key is station + job + session, and a line without them gets a key that depends on the line
// alone:
// - station: the line's `station`, else the one given (--station), else "imported";
// - line: the line's `line`, else the one given (--line), else empty;
// - job: the line's `job`, else "import-" and the 16 lowercase hex digits of the 64-bit FNV-1a
//   hash of the line's object written canonically (keys in byte order, no spaces, numbers and
//   strings as JSON writes them shortest): the same event gives the same job, however its
//   line was spaced or its keys ordered;
// - run: the line's `run`, else the job; slot: the line's `slot`, else 0; program_version:
//   the line's, else empty.
// A last line without its line end is a line on its way in: it is ignored and reported. A line
// that is not a device event (not JSON, or a field of the event missing or of the wrong kind)
// is skipped and reported with its number; a well-formed event of another kind ("log", "count",
// "end" of a --json capture) is skipped and counted. Any thread; one Store per thread.
#pragma once

#include <cstdint>
#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrel/store/Store.h"

namespace kestrel::report {

struct ImportDefaults {
    std::optional<std::string> station; // for lines without their own
    std::optional<std::string> line;
};

struct SkippedLine {
    std::uint64_t number = 0; // 1-based
    std::string why;
};

struct ImportResult {
    std::uint64_t lines = 0; // whole lines read
    std::uint64_t added = 0, alreadyThere = 0;
    std::uint64_t otherEvents = 0;             // well-formed events that are not device events
    std::vector<SkippedLine> skipped;          // not device events
    std::optional<std::uint64_t> unterminated; // the number of a last line without its end
    std::string error;                         // the store refused a row: the import stopped there
};

// The row a record line stands for; nullopt with `why` for a line that is not a device event,
// and with `otherEvent` set for a well-formed event of another kind.
std::optional<store::SessionRow> RowFromRecordLine(std::string_view line, const ImportDefaults &defaults,
                                                   std::string &why, bool &otherEvent);

// "import-" + the canonical hash of the event object (see above); empty for text that is not JSON.
std::string ImportedJobId(std::string_view line);

// Milliseconds since 1970 of "YYYY-MM-DDTHH:MM:SS[.fraction]Z"; nullopt for anything else.
std::optional<std::int64_t> ParseRecordTime(std::string_view text);

// Reads `in` to its end and inserts every device event's row, in order.
ImportResult ImportRecords(std::istream &in, store::Store &store, const ImportDefaults &defaults);

} // namespace kestrel::report
