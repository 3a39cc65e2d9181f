/*
 * Reads the command line into an Options value and words the help and version texts. Two tables,
 * one for switches and one for options with a value, pair each name with a function that sets its
 * field; ParseCommandLine looks the arguments up in them and stops at the first error. Numbers and
 * fixed forms are checked here, while texts such as the date or the baud rate are stored as given.
 * DocumentedOptions reads the same tables, but UsageText is written by hand and has to be kept in
 * step with them.
 */
#include "kestrel/cli/Options.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <functional>

#include "kestrel/Version.h"

namespace kestrel::cli {
namespace {

// Empty text passes, as no character fails: ParseWhole refuses it on its own, DigitValue lets it
// through.
bool AllDigits(std::string_view text) {
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
    }
    return true;
}

// The digit test comes first because from_chars would accept a leading '-' for a signed type such
// as the int of --model. A number too large for `Number` gives an error there instead of wrapping
// round. Leading zeros are fine: "007" reads as 7.
template <typename Number>
bool ParseWhole(std::string_view text, Number &value) {
    if (text.empty() || !AllDigits(text))
        return false;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size();
}

// "5", ".5" and "5." pass; an empty text, a lone ".", "1.2.3", "1e3" and "-1" do not. Zero has the
// right form and is refused only after the conversion.
bool ParseSeconds(std::string_view text, double &seconds) {
    // Digits with at most one decimal point; no sign, exponent or locale dependence.
    bool point = false;
    bool digit = false;
    for (char c : text) {
        if (c == '.' && !point) {
            point = true;
        } else if (c >= '0' && c <= '9') {
            digit = true;
        } else {
            return false;
        }
    }
    if (!digit)
        return false;
    const std::string copy(text);
    // strtod sets errno on a range error but does not clear it on success, so an old value would
    // refuse a good number. A run of digits too long for a double is caught this way.
    errno = 0;
    seconds = std::strtod(copy.c_str(), nullptr);
    return errno == 0 && std::isfinite(seconds) && seconds > 0;
}

struct Flag {
    std::string_view name;
    std::function<void(Options &)> set;
};

struct Valued {
    std::string_view name;
    // Returns an error text, empty when the value was taken.
    std::function<std::string(Options &, std::string_view)> set;
};

// Takes any text, the empty one included, so it has no error to return. The copy lets the option
// outlive the argument it came from.
std::string TextValue(std::optional<std::string> &slot, std::string_view value) {
    slot = std::string(value);
    return {};
}

// Kept as text, so leading zeros survive: "050" stays "050". Only the characters are tested here,
// not the range.
std::string DigitValue(std::optional<std::string> &slot, std::string_view name, std::string_view value) {
    // The window's box takes digits only; an empty value reaches the settings check.
    if (!AllDigits(value))
        return "--" + std::string(name) + " takes digits only, not '" + std::string(value) + "'";
    slot = std::string(value);
    return {};
}

// Built on the first call and kept, so the reference stays valid afterwards. The two halves of an
// on/off pair write the same field, so the later one wins: "--long-press --no-long-press" leaves
// false.
const std::vector<Flag> &Flags() {
    static const std::vector<Flag> flags = {
        {"long-press", [](Options &o) { o.longPress = true; }},
        {"no-long-press", [](Options &o) { o.longPress = false; }},
        {"force-upgrade", [](Options &o) { o.forceUpgrade = true; }},
        {"no-force-upgrade", [](Options &o) { o.forceUpgrade = false; }},
        {"config-only", [](Options &o) { o.configOnly = true; }},
        {"no-config-only", [](Options &o) { o.configOnly = false; }},
        {"use-defaults", [](Options &o) { o.useDefaults = true; }},
        {"no-use-defaults", [](Options &o) { o.useDefaults = false; }},
        {"json", [](Options &o) { o.json = true; }},
        {"verify", [](Options &o) { o.verify = true; }},
        {"inspect", [](Options &o) { o.inspect = true; }},
        {"no-store", [](Options &o) { o.noStore = true; }},
        {"help", [](Options &o) { o.help = true; }},
        {"list-models", [](Options &o) { o.listModels = true; }},
        {"version", [](Options &o) { o.version = true; }},
    };
    return flags;
}

// Kept like the table of Flags, and a repeated option overwrites its earlier value. A refused
// value comes back as a text, which ends the parse.
const std::vector<Valued> &ValuedOptions() {
    static const std::vector<Valued> options = {
        {"model",
         [](Options &o, std::string_view v) -> std::string {
             // Row 0 is a real choice, so zero passes here, unlike in the counts below. Whether
             // the model table has such a row is not tested at this point.
             int row = 0;
             if (!ParseWhole(v, row))
                 return "--model takes a row number (0, 1, ...), not '" + std::string(v) + "'";
             o.model = row;
             return {};
         }},
        {"beep-hz", [](Options &o, std::string_view v) { return DigitValue(o.beepHz, "beep-hz", v); }},
        {"beep-ms", [](Options &o, std::string_view v) { return DigitValue(o.beepMs, "beep-ms", v); }},
        {"date", [](Options &o, std::string_view v) { return TextValue(o.date, v); }},
        {"interface", [](Options &o, std::string_view v) { return TextValue(o.interfaceEntry, v); }},
        {"baud", [](Options &o, std::string_view v) { return TextValue(o.baud, v); }},
        {"language", [](Options &o, std::string_view v) { return TextValue(o.language, v); }},
        {"version-text", [](Options &o, std::string_view v) { return TextValue(o.versionText, v); }},
        // A sign or a letter would reach the receiver as some other channel ("-1" as 255).
        {"channel", [](Options &o, std::string_view v) { return DigitValue(o.channel, "channel", v); }},
        {"lang",
         [](Options &o, std::string_view v) -> std::string {
             // Assigned before the test: an unknown name leaves the field empty, and the error
             // ends the parse.
             o.lang = LanguageFromName(v);
             if (!o.lang)
                 return "--lang takes en or zh, not '" + std::string(v) + "'";
             return {};
         }},
        {"devices",
         [](Options &o, std::string_view v) -> std::string {
             unsigned count = 0;
             if (!ParseWhole(v, count) || count == 0)
                 return "--devices takes a whole number of at least 1, not '" + std::string(v) + "'";
             o.devices = count;
             return {};
         }},
        {"record",
         [](Options &o, std::string_view v) -> std::string {
             // Empty text can come from "--record=" or from an empty argument; without this test
             // it would be stored as the file name.
             if (v.empty())
                 return "--record needs a file name";
             o.recordFile = std::string(v);
             return {};
         }},
        {"station-config",
         [](Options &o, std::string_view v) -> std::string {
             if (v.empty())
                 return "--station-config needs a file name";
             o.stationConfig = std::string(v);
             return {};
         }},
        {"store",
         [](Options &o, std::string_view v) -> std::string {
             if (v.empty())
                 return "--store needs a file name";
             o.storeFile = std::string(v);
             return {};
         }},
        {"parallel",
         [](Options &o, std::string_view v) -> std::string {
             // The limit is kMostWorkers, but the messages here and at worker-slot, and the help
             // in UsageText, spell out 9; a change of the constant has to reach them all.
             unsigned count = 0;
             if (!ParseWhole(v, count) || count == 0 || count > kMostWorkers)
                 return "--parallel takes a number of workers from 1 to 9, not '" + std::string(v) + "'";
             o.parallel = count;
             return {};
         }},
        {"worker-slot",
         [](Options &o, std::string_view v) -> std::string {
             unsigned slot = 0;
             if (!ParseWhole(v, slot) || slot == 0 || slot > kMostWorkers)
                 return "--worker-slot takes a slot from 1 to 9, not '" + std::string(v) + "'";
             o.workerSlot = slot;
             return {};
         }},
        {"worker-run",
         [](Options &o, std::string_view v) -> std::string {
             // Exactly 32 characters, and 'A' to 'F' are refused, so that a value has one spelling
             // only.
             if (v.size() != 32 || v.find_first_not_of("0123456789abcdef") != std::string_view::npos)
                 return "--worker-run takes 32 lower-case hex digits, not '" + std::string(v) + "'";
             o.workerRun = std::string(v);
             return {};
         }},
        {"timeout",
         [](Options &o, std::string_view v) -> std::string {
             // ParseSeconds may write `seconds` even when it fails, so the option is set from it
             // only after the test.
             double seconds = 0;
             if (!ParseSeconds(v, seconds))
                 return "--timeout takes a number of seconds above 0, not '" + std::string(v) + "'";
             o.timeoutSeconds = seconds;
             return {};
         }},
    };
    return options;
}

// What --parallel adds to each worker's command line; not for the operator.
constexpr std::string_view kInternalOptions[] = {"worker-slot", "worker-run"};

} // namespace

// Names come with "--" in front, switches first, then options with a value, each group in table
// order. The worker options are left out, though ParseCommandLine accepts them.
std::vector<std::string> DocumentedOptions() {
    std::vector<std::string> names;
    auto add = [&names](std::string_view name) {
        if (std::find(std::begin(kInternalOptions), std::end(kInternalOptions), name) == std::end(kInternalOptions))
            names.push_back("--" + std::string(name));
    };
    for (const Flag &flag : Flags())
        add(flag.name);
    for (const Valued &option : ValuedOptions())
        add(option.name);
    return names;
}

// `arguments` starts with the first option: the program's own name would be refused as an
// unexpected argument. On an error the options read so far stay in the result, so look at `error`
// before using them. Conflicts between two options are tested after the loop, which makes their
// order on the line irrelevant.
ParseResult ParseCommandLine(const std::vector<std::string_view> &arguments) {
    ParseResult result;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        std::string_view argument = arguments[i];
        // At least one character must follow the dashes, so "-h", a bare "--" and a plain word all
        // end here.
        if (argument.size() < 3 || argument.substr(0, 2) != "--") {
            result.error = "unexpected argument '" + std::string(argument) + "' (options start with --)";
            return result;
        }
        std::string_view name = argument.substr(2);
        std::optional<std::string_view> inlineValue;
        // Splits at the first '=' only: "--record=a=b" gives the name "record" and the value
        // "a=b". "--record=" gives an empty value, which is not the same as none.
        if (auto equals = name.find('='); equals != std::string_view::npos) {
            inlineValue = name.substr(equals + 1);
            name = name.substr(0, equals);
        }

        // Names are compared whole, so "--version" does not match "version-text", and a shortened
        // name stays unknown.
        bool known = false;
        for (const Flag &flag : Flags()) {
            if (flag.name != name)
                continue;
            if (inlineValue) {
                result.error = "--" + std::string(name) + " takes no value";
                return result;
            }
            flag.set(result.options);
            known = true;
        }
        for (const Valued &option : ValuedOptions()) {
            if (option.name != name)
                continue;
            std::string_view value;
            if (inlineValue) {
                value = *inlineValue;
            } else if (i + 1 < arguments.size()) {
                // Moves `i` on, so that the loop does not read the value as an option. The next
                // argument is taken whatever it looks like: "--date --json" makes "--json" the
                // date.
                value = arguments[++i];
            } else {
                result.error = "--" + std::string(name) + " needs a value";
                return result;
            }
            if (std::string error = option.set(result.options, value); !error.empty()) {
                result.error = error;
                return result;
            }
            known = true;
        }
        if (!known) {
            result.error = "unknown option --" + std::string(name) + " (see --help)";
            return result;
        }
    }
    // An inspection writes nothing, so there is nothing to read back; its workers would count
    // devices that their parent cannot merge as inspected.
    if (result.options.inspect && result.options.verify)
        result.error = "--inspect writes nothing: --verify has nothing to read back";
    else if (result.options.inspect && result.options.parallel)
        result.error = "--inspect runs one job: it does not take --parallel";
    return result;
}

// Call it once the language is chosen, since the messages quoted among the exit codes come from
// tr; the text around them is English either way. Empty `defaults` leave out their whole section.
std::string UsageText(const std::vector<DefaultValue> &defaults) {
    std::string text =
        "Usage: kestrel-cli [options]\n"
        "\n"
        "Runs the update job of the Kestrel window on a terminal: waits for scanners, updates\n"
        "each one that connects and counts it, until it is stopped.\n"
        "\n"
        "Option panel (as in the window; a control that the model's option mask keeps\n"
        "disabled refuses its option):\n"
        "  --model N                row of the model table (see --list-models)\n"
        "  --beep-hz HZ             beeper frequency, 50..65535\n"
        "  --beep-ms MS             beeper length in ms, at most 2550\n"
        "  --date YYYYMMDD          production date\n"
        "  --interface ENTRY        default host interface: entry text or 0-based index\n"
        "  --baud ENTRY             serial baud rate: entry text or 0-based index\n"
        "  --language ENTRY         keyboard language: entry text or 0-based index\n"
        "  --version-text TEXT      displayed version, 1..30 characters of ISO 8859-1\n"
        "  --channel N              radio channel (wireless models), at most 2 digits\n"
        "  --long-press | --no-long-press\n"
        "  --force-upgrade | --no-force-upgrade\n"
        "  --config-only | --no-config-only\n"
        "  --use-defaults | --no-use-defaults\n"
        "                           the value fields need --no-use-defaults\n"
        "\n"
        "Job:\n"
        "  --devices N              stop (as the stop button does) once N devices are counted\n"
        "  --timeout S              stop after S seconds (exit code 1)\n"
        "  --verify                 read back what each session wrote, before its finish; a\n"
        "                           device is counted only when every byte matches\n"
        "  --inspect                read what each scanner holds and report it; nothing is\n"
        "                           erased or written, nothing counted (--devices: inspected)\n"
        "  --json                   one JSON object per line: log, progress, device, count, end\n"
        "  --record FILE            append one JSON line per device session to FILE, flushed\n"
        "                           to the disk before the device is counted (as well as the\n"
        "                           station's record)\n"
        "  --store FILE             the station's record in FILE: an SQLite store (on Windows\n"
        "                           JSON Lines); default ~/.local/state/kestrel/records.sqlite\n"
        "                           ($XDG_STATE_HOME), on Windows %LOCALAPPDATA%\\Kestrel\\records.jsonl\n"
        "  --no-store               keep no station record (--record FILE still writes its lines)\n"
        "  --station-config FILE    the station file to read when the station has none of its\n"
#ifdef _WIN32
        "                           own (%PROGRAMDATA%\\Kestrel\\station.toml, which then wins);\n"
        "                           without either, %APPDATA%\\Kestrel\\station.toml is read if\n"
#else
        "                           own (/etc/kestrel/station.toml, which then wins); without\n"
        "                           either, $XDG_CONFIG_HOME/kestrel/station.toml is read if\n"
#endif
        "                           it is there. A file that cannot be read whole exits 2\n"
        "                           before any device is touched; verify = true in it turns\n"
        "                           --verify on (not for --inspect, which writes nothing)\n"
        "  --parallel N             N workers (1..9), each its own process updating scanners of\n"
        "                           its own with these options; their output is merged (text\n"
        "                           lines prefixed \"[slot] \", JSON objects with a \"slot\" field)\n"
        "                           with one count and one end for the whole run\n"
        "  --list-models            print the model table (index, name, link, image row, mask)\n"
        "  --lang en|zh             the window's texts in English, or as written (Chinese); without\n"
        "                           it the locale variables choose (LANGUAGE, LC_ALL, LC_MESSAGES, LANG)\n"
        "  --help                   this text\n"
        "  --version                the program's version\n"
        "\n"
        "Ctrl-C, SIGTERM, SIGHUP (the terminal closed) or SIGQUIT stops the job after the\n"
        "session under way: a write is never cut short, and output to a terminal that is gone\n"
        "is dropped. Message boxes of the window are printed on standard error.\n"
        "\n";
    if (!defaults.empty()) {
        text += "Defaults (the window's start values for model 0):\n";
        for (const DefaultValue &value : defaults) {
            text += "  --" + value.option;
            // Pads the name to 23 characters, which with the four before it lines the value up
            // with the descriptions above: "beep-hz" gets 16 spaces. A longer name still gets one;
            // without the test the unsigned difference would wrap to a huge count.
            text += std::string(value.option.size() < 23 ? 23 - value.option.size() : 1, ' ');
            text += value.value + "\n";
        }
        text += "\n";
    }
    text +=
        "Exit codes:\n"
        "  0  the job ended as asked (N devices counted, or stopped)\n"
        "  1  the job ended on a failure (for instance the dongle missing), or the time-out came first\n"
        "  2  usage error, a value refused (by the option mask or the settings check), or a\n"
        "     station file refused\n"
        "  3  \"" +
        std::string(tr("未发现comm.dll")) +
        "\": libcomm.so or one of its entry points is missing\n"
        "  4  \"" +
        std::string(tr("本程序已损坏!")) +
        "\": the built-in firmware images are damaged\n"
        "A record line or a store row that cannot be written stops the job after its session\n"
        "(exit code 1); a record file or a store that cannot be opened ends the program before\n"
        "any device is touched (exit code 2).\n";
    return text;
}

// KESTREL_VERSION has to be a macro for a string literal, as it is joined to its neighbours at
// compile time.
std::string VersionText() { return "kestrel-cli " KESTREL_VERSION "\n"; }

} // namespace kestrel::cli
