// The command line of kestrel-report: which store, which sessions, which form; or --import of
// record files into the store. Parsing checks each value's form; the store is opened later.
// Pure but for the time zone (a bound without its own offset is read in local time). Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrel/i18n/Translation.h"
#include "kestrel/store/Store.h"

namespace kestrel::report {

enum ExitCode : int {
    kExitOk = 0,
    kExitFailure = 1, // a store that could not be read or written, an output that could not be
                      // written, or an import that skipped lines that are not device events
    kExitUsage = 2,   // bad command line, or a store or an import file that cannot be opened
};

enum class Format { Text, Csv, Json, Html };

struct Options {
    std::optional<std::string> store;
    std::optional<std::string> since, until; // as typed
    std::optional<std::int64_t> sinceMs, untilMs;
    std::optional<std::string> station, line, model, result;
    bool utc = false;
    Format format = Format::Text;
    std::optional<std::string> output;
    bool import = false;
    std::vector<std::string> importFiles;
    // The line's store (a libpq target): its schema and roles made or migrated (--init-store).
    std::optional<std::string> initStore;
    bool forward = false;                  // the station's unsent rows to the line's store now
    std::optional<unsigned> pruneSentDays; // remove the station's rows sent more than DAYS ago
    std::optional<Language> lang;
    bool help = false;
    bool version = false;
};

struct ParseResult {
    Options options;
    std::string error; // empty when the command line is well formed
    bool ok() const { return error.empty(); }
};

// Every option as typed ("--store"); kestrel-report(1) is checked against it.
std::vector<std::string> DocumentedOptions();

// Parses argv[1..]: "--name value" and "--name=value"; after --import, every argument that is
// not an option is a file to import.
ParseResult ParseCommandLine(const std::vector<std::string_view> &arguments);

// A time bound: "2026-12-22", "2026-12-22T08:00", "2026-12-22 08:00:30" and so on, in local
// time (UTC with `utc`), or with its own "Z" or "+01:00". Milliseconds since 1970; nullopt
// for anything else.
std::optional<std::int64_t> ParseTimeBound(std::string_view text, bool utc);

store::SessionFilter FilterOf(const Options &options);
// "station st-3, since 2026-12-22 08:00" (as typed); empty without a filter.
std::string FilterText(const Options &options);

std::string UsageText();
std::string VersionText();

} // namespace kestrel::report
