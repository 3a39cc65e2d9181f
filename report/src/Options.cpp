/*
 * Turns the command line into checked options, and those into a store filter and a readable
 * summary of it. ParseCommandLine first walks the arguments against one option table, then refuses
 * combinations that make no sense, and converts the time bounds last, because their meaning
 * depends on --utc. It stops at the first problem and leaves its message in the result's error, so
 * a caller must look there before using the options. FilterOf and FilterText work on options
 * parsed this way. The help and version texts are built here too.
 */
#include "kestrel/report/Options.h"

#include <algorithm>
#include <array>
#include <ctime>

#include "kestrel/Version.h"

namespace kestrel::report {

namespace {

// The words --result accepts. The error message in ParseCommandLine and the text in UsageText
// spell them out again, so the three have to change together.
constexpr std::array<std::string_view, 6> kResults = {"updated", "config-only", "up-to-date",
                                                      "refused", "failed",      "inspected"};

// `takesValue` decides whether the parser consumes the next argument when no "=value" is attached.
struct OptionForm {
    std::string_view name;
    bool takesValue;
};

// The parser knows an option by this table but acts on it in the if-chain of ParseCommandLine. A
// name added only here would be accepted and have no effect. --import is marked as taking no value
// because its files are collected separately.
constexpr OptionForm kOptions[] = {
    {"--store", true},    {"--since", true},      {"--until", true}, {"--station", true},  {"--line", true},
    {"--model", true},    {"--result", true},     {"--utc", false},  {"--format", true},   {"--output", true},
    {"--import", false},  {"--lang", true},       {"--help", false}, {"--version", false}, {"--init-store", true},
    {"--forward", false}, {"--prune-sent", true},
};

// Reads `count` digits at `at`; false when one is not a digit or the text ends.
bool Digits(std::string_view text, std::size_t at, std::size_t count, int &value) {
    // Checked before the first read, so callers may ask for digits beyond the end of the text and
    // simply get false.
    if (at + count > text.size())
        return false;
    value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        value = value * 10 + (text[i] - '0');
    }
    return true;
}

} // namespace

// Reads the table the parser uses, so the list holds the names it accepts, in table order and with
// their dashes.
std::vector<std::string> DocumentedOptions() {
    std::vector<std::string> names;
    for (const OptionForm &option : kOptions)
        names.emplace_back(option.name);
    return names;
}

// Takes a date, optionally a time with or without seconds, and optionally Z or an offset; a date
// alone means midnight. The result is in milliseconds since the epoch. 2026-12-22T08:00+01:00 has
// an offset of 3600 seconds and so means 07:00 UTC.
std::optional<std::int64_t> ParseTimeBound(std::string_view text, bool utc) {
    int year, month, day, hour = 0, minute = 0, second = 0;
    // The length test stands between the first digits and text[4], so the fixed positions up to
    // index 9 are there when they are read.
    if (!Digits(text, 0, 4, year) || text.size() < 10 || text[4] != '-' || !Digits(text, 5, 2, month) ||
        text[7] != '-' || !Digits(text, 8, 2, day))
        return std::nullopt;
    std::size_t at = 10;
    if (at < text.size() && (text[at] == 'T' || text[at] == ' ')) {
        // Digits vouches only for the two hour digits, hence the separate test that the colon's
        // position exists. After "T08:00" `at` moves from 10 to 16, where seconds, a zone or the
        // end may follow.
        if (!Digits(text, at + 1, 2, hour) || at + 3 >= text.size() || text[at + 3] != ':' ||
            !Digits(text, at + 4, 2, minute))
            return std::nullopt;
        at += 6;
        if (at < text.size() && text[at] == ':') {
            if (!Digits(text, at + 1, 2, second))
                return std::nullopt;
            at += 3;
        }
    }
    std::optional<long> offset; // seconds east of UTC
    if (at < text.size()) {
        // Either zone form must reach exactly to the end of the text, so trailing characters are
        // refused.
        if (text[at] == 'Z' && at + 1 == text.size()) {
            offset = 0;
        } else if ((text[at] == '+' || text[at] == '-') && at + 6 == text.size() && text[at + 3] == ':') {
            int hours, minutes;
            if (!Digits(text, at + 1, 2, hours) || !Digits(text, at + 4, 2, minutes) || hours > 23 || minutes > 59)
                return std::nullopt;
            // The sign covers hours and minutes together: -05:30 gives -(18000 + 1800) = -19800.
            offset = (text[at] == '-' ? -1 : 1) * (hours * 3600L + minutes * 60L);
        } else {
            return std::nullopt;
        }
    }
    // February is listed with 29 days, and the leap test then refuses the 29th in other years:
    // 2000 has one, 2100 does not. Checking here matters because timegm and mktime would quietly
    // roll a bad date over into the next month.
    static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    if (month < 1 || month > 12 || day < 1 || day > kDays[month - 1] || (month == 2 && day == 29 && !leap) ||
        hour > 23 || minute > 59 || second > 59)
        return std::nullopt;
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    // -1 lets mktime work out whether daylight saving time applies on that date; 0 would claim
    // standard time and could shift summer times by an hour.
    tm.tm_isdst = -1;
    // A zone written in the text wins over `utc`. Local time to the east is ahead of UTC, so its
    // offset is subtracted. With neither a zone nor `utc`, the fields are read in the machine's
    // local time.
    const std::time_t seconds = offset || utc ? timegm(&tm) - offset.value_or(0) : std::mktime(&tm);
    return std::int64_t(seconds) * 1000;
}

// Expects the arguments without the program name, since element 0 is already parsed as an option.
// On an error the options may be partly filled. When a single-valued option is repeated, the last
// one wins.
ParseResult ParseCommandLine(const std::vector<std::string_view> &arguments) {
    ParseResult result;
    Options &o = result.options;
    std::vector<std::pair<std::string, std::string>> bounds;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        std::string_view argument = arguments[i];
        // Bare words count as files only once --import has been seen; before that they end as
        // unknown options. A lone "-" and an empty argument are taken as files too. The value of
        // an option such as --station never gets here, because the step that reads it moves `i`
        // past it.
        if (o.import && (argument.empty() || argument[0] != '-' || argument == "-")) {
            o.importFiles.emplace_back(argument);
            continue;
        }
        std::string_view name = argument, value;
        bool hasValue = false;
        // Splits at the first "=" only, so --store=service=NAME keeps service=NAME as its value.
        // That matters for connection strings, which contain "=" themselves.
        if (const std::size_t eq = argument.find('='); argument.rfind("--", 0) == 0 && eq != std::string_view::npos) {
            name = argument.substr(0, eq);
            value = argument.substr(eq + 1);
            hasValue = true;
        }
        const OptionForm *known = nullptr;
        for (const OptionForm &option : kOptions)
            if (option.name == name)
                known = &option;
        if (!known) {
            result.error = "unknown option " + std::string(argument) + " (see --help)";
            return result;
        }
        if (known->takesValue && !hasValue) {
            if (i + 1 >= arguments.size()) {
                result.error = std::string(name) + " needs a value";
                return result;
            }
            // The next argument is taken as it stands, even if it begins with dashes.
            value = arguments[++i];
        } else if (!known->takesValue && hasValue) {
            // --import=FILE is let through although the table says it takes no value; its branch
            // below adds FILE to the list.
            if (name != "--import") {
                result.error = std::string(name) + " takes no value";
                return result;
            }
        }
        const std::string text(value);
        if (name == "--store")
            o.store = text;
        else if (name == "--since")
            o.since = text;
        else if (name == "--until")
            o.until = text;
        else if (name == "--station")
            o.station = text;
        else if (name == "--line")
            o.line = text;
        else if (name == "--model")
            o.model = text;
        else if (name == "--result") {
            // Checked here so that a mistyped word is an error instead of a filter value.
            if (std::find(kResults.begin(), kResults.end(), value) == kResults.end()) {
                result.error = "--result: " + text +
                               " is not a result (updated, config-only, up-to-date, refused, failed, inspected)";
                return result;
            }
            o.result = text;
        } else if (name == "--utc")
            o.utc = true;
        else if (name == "--format") {
            if (value == "text")
                o.format = Format::Text;
            else if (value == "csv")
                o.format = Format::Csv;
            else if (value == "json")
                o.format = Format::Json;
            else if (value == "html")
                o.format = Format::Html;
            else {
                result.error = "--format: " + text + " is not text, csv, json or html";
                return result;
            }
        } else if (name == "--output")
            o.output = text;
        else if (name == "--import") {
            // Switches the loop into collecting files: from here on, bare arguments are added to
            // the same list.
            o.import = true;
            if (hasValue)
                o.importFiles.push_back(text);
        } else if (name == "--lang") {
            o.lang = LanguageFromName(value);
            if (!o.lang) {
                result.error = "--lang: " + text + " is not en or zh";
                return result;
            }
        } else if (name == "--init-store") {
            if (text.empty()) {
                result.error = "--init-store needs the line's store (a libpq connection string, URI or service=NAME)";
                return result;
            }
            o.initStore = text;
        } else if (name == "--forward")
            o.forward = true;
        else if (name == "--prune-sent") {
            // At most five digits, so the value stays within 99999 and std::stoul can neither
            // throw nor overflow. 0 is accepted; signs and spaces are not.
            if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) {
                result.error = "--prune-sent takes a whole number of days, not '" + text + "'";
                return result;
            }
            o.pruneSentDays = unsigned(std::stoul(text));
        } else if (name == "--help")
            o.help = true;
        else if (name == "--version")
            o.version = true;
    }
    // Help and version skip the checks on combinations below, but not the errors of the loop:
    // --help with an unknown option still reports the option.
    if (o.help || o.version)
        return result;
    // The line's store and the station's forwarding are commands of their own.
    const int commands = int(o.import) + int(o.initStore.has_value()) + int(o.forward) +
                         int(o.pruneSentDays.has_value());
    // Counts the commands present, so --import with --forward makes 2 and is refused. With none of
    // them, the plain report remains.
    if (commands > 1) {
        result.error = "--import, --init-store, --forward and --prune-sent are one at a time";
        return result;
    }
    if (o.initStore || o.forward || o.pruneSentDays) {
        // Searches the raw arguments because an option left at its default looks the same in
        // Options as one given with that value, such as --format text. Both spellings are matched:
        // "--format" and "--format=csv".
        for (const char *option :
             {"--since", "--until", "--model", "--result", "--format", "--output", "--utc", "--station", "--line"}) {
            for (std::string_view argument : arguments)
                if (argument == option || argument.rfind(std::string(option) + "=", 0) == 0) {
                    result.error = std::string(option) + " has no meaning with " +
                                   (o.initStore ? "--init-store"
                                    : o.forward ? "--forward"
                                                : "--prune-sent");
                    return result;
                }
        }
        // --init-store already carries its own target. The other two commands still accept
        // --store.
        if (o.initStore && o.store) {
            result.error = "--store has no meaning with --init-store";
            return result;
        }
        return result;
    }
    if (o.import) {
        if (o.importFiles.empty()) {
            result.error = "--import needs at least one file";
            return result;
        }
        // --station and --line are missing from this list on purpose: an import uses them as
        // defaults for lines that name none.
        for (const char *option : {"--since", "--until", "--model", "--result", "--format", "--output", "--utc"}) {
            for (std::string_view argument : arguments)
                if (argument == option || argument.rfind(std::string(option) + "=", 0) == 0) {
                    result.error = std::string(option) + " has no meaning with --import";
                    return result;
                }
        }
        return result;
    }
    // The bounds once --utc is known, wherever it stood.
    if (o.since && !(o.sinceMs = ParseTimeBound(*o.since, o.utc))) {
        result.error = "--since: " + *o.since + " is not a date (2026-12-22) or a time (2026-12-22T08:00)";
        return result;
    }
    if (o.until && !(o.untilMs = ParseTimeBound(*o.until, o.utc))) {
        result.error = "--until: " + *o.until + " is not a date (2026-12-22) or a time (2026-12-22T08:00)";
        return result;
    }
    // Equal bounds are refused as well: --until is exclusive, so no session could lie between
    // them.
    if (o.sinceMs && o.untilMs && *o.untilMs <= *o.sinceMs) {
        result.error = "--until must be later than --since";
        return result;
    }
    return result;
}

// Takes the bounds in milliseconds, which ParseCommandLine fills only on its last stretch, for a
// plain report. An option that was not given stays empty in the filter.
store::SessionFilter FilterOf(const Options &options) {
    store::SessionFilter filter;
    filter.sinceMs = options.sinceMs;
    filter.untilMs = options.untilMs;
    filter.station = options.station;
    filter.line = options.line;
    filter.modelName = options.model;
    filter.result = options.result;
    return filter;
}

// Joins the filters given with commas and shows the bounds as the user typed them, for example
// "station A, since 2026-12-22". The result is empty when nothing was filtered.
std::string FilterText(const Options &options) {
    std::string text;
    auto add = [&](const char *what, const std::optional<std::string> &value) {
        if (!value)
            return;
        text += (text.empty() ? "" : ", ") + std::string(what) + " " + *value;
    };
    add("station", options.station);
    add("line", options.line);
    add("model", options.model);
    add("result", options.result);
    add("since", options.since);
    add("until", options.until);
    return text;
}

// Written by hand and not derived from kOptions, so a new option or format needs its entry here as
// well.
std::string UsageText() {
    return "Usage: kestrel-report [options]\n"
           "       kestrel-report --import FILE.jsonl... [--store PATH] [--station NAME]\n"
           "                      [--line NAME]\n"
           "       kestrel-report --init-store TARGET\n"
           "       kestrel-report --forward | --prune-sent DAYS [--store PATH]\n"
           "What a station's record says: sessions per station and hour and per model by\n"
           "result, yield, sessions per counted device, session times, units per hour, and\n"
           "the failure reasons.\n"
           "\n"
           "  --store PATH     the store to read or import into (default: the station's,\n"
           "                   the station file's [record] path, else\n"
           "                   $XDG_STATE_HOME/kestrel/records.sqlite); or the line's\n"
           "                   store on PostgreSQL: postgresql://..., a libpq connection\n"
           "                   string, or service=NAME of pg_service.conf\n"
           "  --since TIME     sessions from TIME on: 2026-12-22, 2026-12-22T08:00, in local\n"
           "                   time (UTC with --utc), or with its zone (...Z, ...+01:00)\n"
           "  --until TIME     sessions before TIME\n"
           "  --station NAME   one station's sessions (--import: for lines naming none)\n"
           "  --line NAME      one line's sessions (--import: for lines naming none)\n"
           "  --model NAME     one model's sessions (its name in the model table)\n"
           "  --result RESULT  updated, config-only, up-to-date, refused, failed, inspected\n"
           "  --utc            hours and times in UTC (default: local time)\n"
           "  --format FORMAT  text (default), csv, json or html\n"
           "  --output FILE    write the report to FILE (default: standard output)\n"
           "  --import         import the JSON Lines record files that follow\n"
           "  --init-store TARGET  make or migrate the line's store: its schema and the\n"
           "                   roles kestrel_station (insert only) and kestrel_reader\n"
           "  --forward        send the station's rows not yet sent to the line's store\n"
           "                   (the station file's [line] store) now\n"
           "  --prune-sent DAYS  remove the station's rows sent to the line's store more\n"
           "                   than DAYS days ago\n"
           "  --lang en|zh     the language of the operator texts (default: the locale's)\n"
           "  --help, --version\n"
           "\n"
           "Exit codes: 0 done; 1 a store or an output that failed, an import that\n"
           "skipped lines that are not device events, or rows that stay unsent after\n"
           "--forward; 2 usage, or a store or a file that cannot be opened.\n";
}

// The std::string around the first literal makes + join text; two plain literals cannot be added.
std::string VersionText() { return std::string("kestrel-report ") + KESTREL_VERSION + "\n"; }

} // namespace kestrel::report
