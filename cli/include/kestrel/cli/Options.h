// The command line of kestrel-cli: one long option per control of the main window's option
// panel, plus what a headless run needs (how many devices, a time limit, the output form).
// Parsing only checks the form of each value; whether the selected model lets a control be
// set is decided later, against the window's own enabling rules. Pure; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrel/i18n/Translation.h"

namespace kestrel::cli {

// Process exit codes; --help and the README list them.
enum ExitCode : int {
    kExitOk = 0,      // the job ended as asked (N devices counted, or stopped)
    kExitFailure = 1, // the job ended on a failure, or the time-out came first
    kExitUsage = 2,   // bad command line, a value the window would not take, a refused station file
    kExitNoComm = 3,  // "未发现comm.dll": libcomm.so or one of its entry points missing
    kExitDamaged = 4, // "本程序已损坏!": the built-in image table failed its check
};

// The most workers --parallel runs: the window's nine device positions.
inline constexpr unsigned kMostWorkers = 9;

struct Options {
    std::optional<int> model; // row of the model table
    // Values of the panel, as the operator would type or pick them (UTF-8).
    std::optional<std::string> beepHz;         // m_freqEdit
    std::optional<std::string> beepMs;         // m_beepLenEdit
    std::optional<std::string> date;           // m_dateEdit
    std::optional<std::string> interfaceEntry; // m_ifaceCombo: entry text or 0-based index
    std::optional<std::string> baud;           // m_baudCombo: entry text or 0-based index
    std::optional<std::string> language;       // m_langCombo: entry text or 0-based index
    std::optional<std::string> versionText;    // m_versionEdit
    std::optional<std::string> channel;        // m_channelEdit
    std::optional<bool> longPress;
    std::optional<bool> forceUpgrade;
    std::optional<bool> configOnly;
    std::optional<bool> useDefaults;

    std::optional<unsigned> devices;          // stop once this many devices are counted (>= 1)
    std::optional<double> timeoutSeconds;     // stop after this many seconds (> 0)
    std::optional<std::string> recordFile;    // append one JSON line per device session
    std::optional<std::string> storeFile;     // the station's record in this file (--store)
    bool noStore = false;                     // keep no station record (--no-store)
    std::optional<std::string> stationConfig; // --station-config: the station file without the system's
    std::optional<Language> lang;             // --lang: overrides the locale variables
    bool json = false;
    bool verify = false;                  // read back what each session wrote before its finish
    bool inspect = false;                 // read what each scanner holds; write nothing
    std::optional<unsigned> parallel;     // run this many workers (1..9), each its own process
    std::optional<unsigned> workerSlot;   // set by --parallel in each worker it starts (1..9)
    std::optional<std::string> workerRun; // set by --parallel: the run's id, shared by its workers
    bool help = false;
    bool listModels = false;
    bool version = false;
};

struct ParseResult {
    Options options;
    std::string error; // empty when the command line is well formed
    bool ok() const { return error.empty(); }
};

// Every option of the parser's table, as typed ("--model"), but those only kestrel-cli itself
// passes (to its --parallel workers). kestrel-cli(1) is checked against it.
std::vector<std::string> DocumentedOptions();

// Parses argv[1..]. Accepts "--name value" and "--name=value". Never exits.
ParseResult ParseCommandLine(const std::vector<std::string_view> &arguments);

// The --help text. `defaults` lists "name", "value" pairs shown as the window's start values.
struct DefaultValue {
    std::string option;
    std::string value;
};
std::string UsageText(const std::vector<DefaultValue> &defaults);

// The --version text: the program's name and Kestrel's version, one line.
std::string VersionText();

} // namespace kestrel::cli
