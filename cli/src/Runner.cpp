/*
 * Carries out one command: print the version, the help or the model list, or run a job. For a job
 * the options are set on a TerminalWindow as an operator would set the controls, under the same
 * rules on which are enabled, and the hub works on that window. The record is opened first, then
 * controls are initialised, options applied, the job's row begun and the start pressed. Device
 * outcomes come back on the job thread through keepOutcome, while the calling thread watches
 * signals, counts and time. The end reason the hub reports then sets the exit code.
 */
#include "kestrel/cli/Runner.h"

#include <chrono>
#include <cstdio>
#include <optional>
#include <random>

#include "kestrel/Version.h"
#include "kestrel/cli/TerminalWindow.h"
#include "kestrel/i18n/Translation.h"
#include "kestrel/record/DeviceRecord.h"
#include "kestrel/record/Recorder.h"

namespace kestrel::cli {
namespace {

// Handed to each wait of the job loop, which looks at signals, counts and the time limit once a
// pass.
constexpr unsigned kWatchPeriodMs = 20;

// Pads to three digits but cuts nothing: 0x5 gives 0x005, 0x1234 stays 0x1234. The longest result,
// ten characters, fits the buffer.
std::string Hex3(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%03X", unsigned(value));
    return text;
}

std::string LinkModeName(std::uint32_t linkMode) {
    if (linkMode == std::uint32_t(LinkMode::Wired))
        return "wired";
    if (linkMode == std::uint32_t(LinkMode::Wireless))
        return "wireless";
    return "mode " + std::to_string(linkMode);
}

// Ties an option to its control and to the words used in refusals, so one table entry serves both
// the setting and the message.
struct PanelOption {
    const char *name; // without the leading dashes
    int control;
    const char *what; // the control as the operator knows it
};

// Each value option and the control it sets.
constexpr PanelOption kUseDefaults{"use-defaults", IDC_USE_DEFAULTS, "use-defaults box"};
constexpr PanelOption kForceUpgrade{"force-upgrade", IDC_FORCE, "force-upgrade box"};
constexpr PanelOption kConfigOnly{"config-only", IDC_CONFIG_ONLY, "config-only box"};
constexpr PanelOption kLongPress{"long-press", IDC_LONG_PRESS, "long-press box"};
constexpr PanelOption kBeepHz{"beep-hz", IDC_FREQ, "beeper frequency box"};
constexpr PanelOption kBeepMs{"beep-ms", IDC_BEEP_LEN, "beeper length box"};
constexpr PanelOption kDate{"date", IDC_DATE, "production date box"};
constexpr PanelOption kInterface{"interface", IDC_IFACE, "host interface list"};
constexpr PanelOption kBaud{"baud", IDC_BAUD, "baud rate list"};
constexpr PanelOption kLanguage{"language", IDC_LANG, "keyboard language list"};
constexpr PanelOption kVersionText{"version-text", IDC_VERSION, "version text box"};
constexpr PanelOption kChannel{"channel", IDC_CHANNEL, "radio channel box"};

constexpr std::size_t kChannelBoxLimit = 2; // the box takes two characters

// One object serves one command. It keeps references to the options and the io, so both must
// outlive it.
class Run {
public:
    Run(const Options &options, const RunnerIo &io)
        : options_(options), io_(io), printer_(io.style, io.write), window_(printer_, io.messages), hub_(window_) {
        if (io_.prepareHub)
            io_.prepareHub(hub_);
        // Slot 0 stands for a run that is not a worker; its events carry no slot.
        if (io_.slot != 0)
            printer_.setSlot(io_.slot);
    }

    int help();
    int listModels();
    int job();

private:
    void notice(const std::string &text) {
        const std::string line = "kestrel-cli: " + text + "\n";
        std::fwrite(line.data(), 1, line.size(), io_.messages);
        std::fflush(io_.messages);
    }
    // Reports the reason, closes the event stream and returns the usage code, so that callers can
    // return its result directly. It writes no end to a job row, so it belongs before beginJob.
    int refuse(const std::string &text) {
        notice(text);
        window_.end(hub_.count(), "refused");
        return kExitUsage;
    }
    std::string modelLabel() {
        const ModelRecord &row = hub_.selectedModelRow();
        return "model " + std::to_string(window_.selection(IDC_MODEL)) + " \"" + std::string(row.modelName) +
               "\" (option mask " + Hex3(row.optionMask) + ")";
    }
    // Empty when the operator could use the control now; else why not.
    std::string disabledReason(const PanelOption &option, bool negated = false);
    std::string channelReason();
    std::optional<int> entryIndex(const PanelOption &option, const std::string &value, std::string &error);
    int applyOptions(); // kExitOk or kExitUsage
    void pressStop(JobEndReason reason);
    bool keepOutcome(const DeviceOutcome &outcome); // the hub's outcome listener, job thread

    const Options &options_;
    const RunnerIo &io_;
    // Members are built in the order declared: the window takes the printer and the hub takes the
    // window, so these three must keep their order.
    EventPrinter printer_;
    TerminalWindow window_;
    Hub hub_;
    record::Recorder recorder_;
};

// The result tells the hub whether to count the device. The record is written before anything is
// printed, so an event does not show a device as counted when its record failed.
bool Run::keepOutcome(const DeviceOutcome &outcome) {
    std::string error;
    const record::Recorder::Kept kept = recorder_.keep(outcome, error);
    // The printed event is the record's line; a worker's printer adds its slot itself.
    record::JobIds shownIds = recorder_.ids();
    shownIds.slot = 0;
    if (kept == record::Recorder::Kept::Kept) {
        window_.print([&](EventPrinter &printer) {
            printer.device(record::WithJobIds(record::DeviceEventJson(outcome), shownIds),
                           record::DeviceSummaryLine(outcome));
        });
        return true;
    }
    // The hub will not count the device: say so in the event too.
    DeviceOutcome uncounted = outcome;
    uncounted.counted = false;
    uncounted.count = hub_.count();
    window_.print([&](EventPrinter &printer) {
        printer.device(record::WithJobIds(record::DeviceEventJson(uncounted), shownIds),
                       record::DeviceSummaryLine(uncounted));
    });
    notice(error);
    return false;
}

// The control's state in the window decides, so the model and the use-defaults box must be settled
// before this is asked. With negated set, the message names the option in its --no- form.
std::string Run::disabledReason(const PanelOption &option, bool negated) {
    if (window_.enabled(option.control))
        return {};
    std::string reason = std::string(negated ? "--no-" : "--") + option.name + ": the " + option.what +
                         " is disabled for " + modelLabel();
    // The value fields also wait for the use-defaults box to be cleared: say so when the mask
    // itself would let the control be used.
    if (window_.checked(IDC_USE_DEFAULTS) && hub_.maskAllows(option.control))
        reason += "; it needs --no-use-defaults";
    return reason;
}

std::string Run::channelReason() {
    // The window leaves the channel box enabled whatever the mask and whatever the use-defaults
    // box (it is not part of the page), and hides it for a wired model. On the command line a
    // model whose mask enables nothing (the shipped one) takes no option at all, this one
    // included, so that a channel is never taken and then ignored.
    constexpr std::uint32_t kUsedMaskBits = 0xFFF;
    // Only the low twelve bits count: a mask of 0x001 lets the channel through, while 0x1000
    // leaves 0 and refuses it.
    if ((hub_.selectedModelRow().optionMask & kUsedMaskBits) != 0)
        return {};
    return std::string("--") + kChannel.name + ": the " + kChannel.what + " is disabled for " + modelLabel();
}

// Finds a list entry by its text first and by its position second. If a list held "1" at position
// 4, the value 1 would choose position 4. When neither fits, the error lists the entries with
// their positions.
std::optional<int> Run::entryIndex(const PanelOption &option, const std::string &value, std::string &error) {
    const std::vector<std::u16string> entries = window_.listEntries(option.control);
    // An entry as the list shows it, or as written in the program's own language.
    const std::u16string wanted = Utf16FromUtf8(value);
    const std::u16string wantedShown = Utf16FromUtf8(tr(std::string_view(value)));
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (entries[i] == wanted || entries[i] == wantedShown)
            return int(i);
    }
    // Three digits at most keep stoul from overflowing, and a longer number such as 9600 is then
    // only ever matched as text. A position past the end falls through to the error.
    if (!value.empty() && value.size() <= 3 && value.find_first_not_of("0123456789") == std::string::npos) {
        const std::size_t index = std::stoul(value);
        if (index < entries.size())
            return int(index);
    }
    error = "--" + std::string(option.name) + ": no entry '" + value + "' in the " + option.what + " (";
    if (entries.empty())
        error += "the list is empty for this model";
    for (std::size_t i = 0; i < entries.size(); ++i)
        error += (i ? ", " : "") + std::to_string(i) + " " + Utf8FromUtf16(entries[i]);
    error += ")";
    return std::nullopt;
}

// The order matters: the model's mask and the use-defaults box decide which other controls are
// enabled, so they come first. The first refusal ends it; controls set before that keep their new
// values, but the job does not start.
int Run::applyOptions() {
    if (options_.model) {
        const std::size_t rows = hub_.modelRows().size();
        if (std::size_t(*options_.model) >= rows)
            return refuse("--model " + std::to_string(*options_.model) + ": no such row (the model table has rows 0.." +
                          std::to_string(rows - 1) + ")");
        // A station picks its model up front, whatever the start-up row's own mask allows.
        window_.setSelection(IDC_MODEL, *options_.model);
        // The hub is told of the change here so that the checks below see the chosen model rather
        // than the start-up one.
        hub_.OnModelChange();
    }
    // Done with or without --model, so that the enabled states match the box before the first
    // disabledReason.
    hub_.SetOptionsEnabled(!window_.checked(IDC_USE_DEFAULTS), true);

    if (options_.useDefaults) {
        // Handled before the other options so that --no-use-defaults can free the value fields for
        // the same command line, as in "--no-use-defaults --beep-hz 2000".
        if (std::string reason = disabledReason(kUseDefaults, !*options_.useDefaults); !reason.empty())
            return refuse(reason);
        window_.setChecked(IDC_USE_DEFAULTS, *options_.useDefaults);
        hub_.OnUseDefaults();
    }

    const std::pair<const PanelOption &, const std::optional<bool> &> boxes[] = {
        {kForceUpgrade, options_.forceUpgrade}, {kConfigOnly, options_.configOnly}, {kLongPress, options_.longPress}};
    for (const auto &[option, value] : boxes) {
        // Three cases: an absent option leaves the box as it stands, while the plain and --no-
        // forms set it on or off.
        if (!value)
            continue;
        // A disabled box is refused even when the value asked for is the one it already has.
        if (std::string reason = disabledReason(option, !*value); !reason.empty())
            return refuse(reason);
        window_.setChecked(option.control, *value);
    }

    const std::pair<const PanelOption &, const std::optional<std::string> &> texts[] = {
        {kBeepHz, options_.beepHz},
        {kBeepMs, options_.beepMs},
        {kDate, options_.date},
        {kVersionText, options_.versionText},
        {kChannel, options_.channel}};
    for (const auto &[option, value] : texts) {
        if (!value)
            continue;
        const std::u16string text = Utf16FromUtf8(*value);
        // Measured after conversion, in UTF-16 units, so a two-letter value outside ASCII is not
        // refused for its bytes. This comes before the mask check, so a too long channel gets this
        // message on every model.
        if (option.control == IDC_CHANNEL && text.size() > kChannelBoxLimit)
            return refuse("--channel: the radio channel box takes at most 2 characters, not '" + *value + "'");
        // The channel box stays enabled in the window whatever the mask, so its state there cannot
        // answer; channelReason asks the mask instead.
        if (std::string reason = option.control == IDC_CHANNEL ? channelReason() : disabledReason(option);
            !reason.empty())
            return refuse(reason);
        window_.setText(option.control, text);
    }

    const std::pair<const PanelOption &, const std::optional<std::string> &> lists[] = {
        {kInterface, options_.interfaceEntry}, {kBaud, options_.baud}, {kLanguage, options_.language}};
    for (const auto &[option, value] : lists) {
        if (!value)
            continue;
        // Asked before the lookup, so that a disabled list is reported as disabled and not as
        // lacking the entry.
        if (std::string reason = disabledReason(option); !reason.empty())
            return refuse(reason);
        std::string error;
        const std::optional<int> index = entryIndex(option, *value, error);
        if (!index)
            return refuse(error);
        window_.setSelection(option.control, *index);
    }
    return kExitOk;
}

void Run::pressStop(JobEndReason reason) {
    // As the stop button while a job runs; unlike the button it can never start a new job.
    hub_.requestStop(reason);
}

// Runs the job from opening the record to the exit code. Each return after beginJob has succeeded
// goes through endRow first, so that the row gets its end reason; a new early return there must do
// the same.
int Run::job() {
    // The station's record and --record FILE, opened before any device is touched.
    // The station file's name, line and record; --no-store and --store over its record.
    record::RecordSettings settings = record::StationRecordSettings(io_.station, "kestrel-cli", KESTREL_VERSION);
    // --store changes only the path and does not turn the record back on, so with both options
    // --no-store wins.
    if (options_.noStore)
        settings.record = false;
    if (options_.storeFile)
        settings.path = *options_.storeFile;
    settings.lines = options_.recordFile;
    // A record that cannot be opened ends the run with a notice alone: the hub's controls are not
    // yet initialised and no end event is printed.
    if (std::string error; !recorder_.open(settings, error)) {
        notice(error);
        return kExitUsage;
    }
    // Set before the start, so that the first device already goes through the recorder.
    hub_.setOutcomeListener([this](const DeviceOutcome &outcome) { return keepOutcome(outcome); });
    hub_.setVerify(options_.verify);
    hub_.setInspect(options_.inspect);
    std::random_device draw;
    // Each job draws a new seed, while help() passes a fixed 0 and describes the channel in words
    // instead of showing a drawn one.
    if (!hub_.initialiseControls(draw())) {
        // The hub has shown "未发现comm.dll".
        window_.end(0, "no-comm");
        return kExitNoComm;
    }
    if (applyOptions() != kExitOk)
        return kExitUsage;

    // After the options, so that the row names the chosen model; before the start, so that a job
    // that cannot be recorded touches no device.
    if (std::string error; !recorder_.beginJob(io_.slot, options_.workerRun, window_.selection(IDC_MODEL),
                                               hub_.selectedModelRow().modelName, error)) {
        notice(error + "; the job does not start");
        window_.end(hub_.count(), JobEndName(JobEndReason::Failure));
        return kExitFailure;
    }
    // A failure to write the end is only reported; the exit code still follows from the job
    // itself.
    auto endRow = [this](JobEndReason reason) {
        if (std::string error; !recorder_.endJob(reason, hub_.count(), error))
            notice(error);
    };

    window_.setOutputEnabled(true);
    // Taken before the start, so the time the start needs counts towards --timeout.
    const auto started = std::chrono::steady_clock::now();
    const StartOutcome start = hub_.OnStartStop();
    if (start.result == StartResult::Refused) {
        // The settings check has shown its message.
        endRow(JobEndReason::Refused);
        window_.end(hub_.count(), JobEndName(JobEndReason::Refused));
        return kExitUsage;
    }
    if (start.result == StartResult::NoComm) {
        endRow(JobEndReason::NoComm);
        window_.end(0, JobEndName(JobEndReason::NoComm));
        return kExitNoComm;
    }

    // Only one stop is pressed for a job. Once it is set, the limits are no longer checked and
    // further signals only bring a notice, so the first cause stands.
    bool stopPressed = false;
    while (hub_.jobRunning()) {
        window_.waitForEvent(kWatchPeriodMs);
        // Handles each signal taken: two in one pass give the stopping notice and then the waiting
        // one.
        for (unsigned signals = io_.takeStopSignals ? io_.takeStopSignals(0) : 0; signals > 0; --signals) {
            if (!stopPressed) {
                pressStop(JobEndReason::Stopped);
                stopPressed = true;
                notice("stopping after the session under way (a write is never cut short)");
            } else {
                notice("waiting for the session under way to end");
            }
        }
        // The loop goes on until the hub reports the job over, since the session under way is left
        // to finish.
        if (stopPressed)
            continue;
        // An inspect run measures --devices against the devices inspected, any other run against
        // the count the window shows.
        const std::uint32_t done = options_.inspect ? hub_.inspectedCount() : window_.shownCount();
        // Tested before the time limit: when both are reached in the same pass the job ends as
        // devices, with kExitOk, where a timeout would give kExitFailure.
        if (options_.devices && done >= *options_.devices) {
            pressStop(JobEndReason::Devices);
            stopPressed = true;
        } else if (options_.timeoutSeconds &&
                   std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() >=
                       *options_.timeoutSeconds) {
            pressStop(JobEndReason::TimeOut);
            stopPressed = true;
        }
    }
    // jobRunning() turning false only ends the watch; the job is waited for before its end reason
    // and final counts are read.
    hub_.waitForJob();
    hub_.finishClose();

    // The hub's reason is used, not the one the loop asked for, because a job can also end by
    // itself.
    const JobEndReason reason = hub_.lastJobEnd().reason;
    endRow(reason);
    // Failure is the default, so a timeout and any reason not named below exit with kExitFailure.
    int code = kExitFailure;
    if (reason == JobEndReason::Damaged)
        code = kExitDamaged;
    else if (reason == JobEndReason::Devices || reason == JobEndReason::Stopped)
        code = kExitOk;
    if (options_.inspect)
        window_.endInspected(hub_.count(), hub_.inspectedCount(), JobEndName(reason));
    else
        window_.end(hub_.count(), JobEndName(reason));
    return code;
}

// Needs only the hub's model table, so the controls are not initialised.
int Run::listModels() {
    io_.write(ModelListText(hub_.modelRows()));
    return kExitOk;
}

int Run::help() {
    // Must come before initialiseControls, so that help gets its start-up values through InertLink
    // and not through the link a job would use.
    hub_.useLinkFunctions(InertLink());
    hub_.initialiseControls(0);
    auto entry = [this](int control) {
        const std::vector<std::u16string> entries = window_.listEntries(control);
        const int selected = window_.selection(control);
        // A negative selection is tested before the cast, which would turn it into a huge index.
        // An empty list ends here too and shows as (none).
        if (selected < 0 || std::size_t(selected) >= entries.size())
            return std::string("(none)");
        return Utf8FromUtf16(entries[std::size_t(selected)]) + " (index " + std::to_string(selected) + ")";
    };
    auto box = [this](int control) { return std::string(window_.checked(control) ? "on" : "off"); };
    // Most values are read back from the initialised controls, so the help follows the start-up
    // state by itself; the channel, devices and timeout texts are fixed and must be kept in step
    // by hand.
    const std::vector<DefaultValue> defaults = {
        {"model", "0 (" + std::string(hub_.selectedModelRow().modelName) + ")"},
        {"beep-hz", Utf8FromUtf16(window_.text(IDC_FREQ))},
        {"beep-ms", Utf8FromUtf16(window_.text(IDC_BEEP_LEN))},
        {"date", Utf8FromUtf16(window_.text(IDC_DATE))},
        {"interface", entry(IDC_IFACE)},
        {"baud", entry(IDC_BAUD)},
        {"language", entry(IDC_LANG)},
        {"version-text", Utf8FromUtf16(window_.text(IDC_VERSION))},
        {"channel", "a random draw, 0..80"},
        {"long-press", box(IDC_LONG_PRESS)},
        {"force-upgrade", box(IDC_FORCE)},
        {"config-only", box(IDC_CONFIG_ONLY)},
        {"use-defaults", box(IDC_USE_DEFAULTS)},
        {"devices", "none: until stopped"},
        {"timeout", "none"},
    };
    io_.write(UsageText(defaults));
    return kExitOk;
}

} // namespace

// One line a row, fields parted by tabs: position, translated name, link mode, image index and
// option mask. The position is the number --model takes.
std::string ModelListText(std::span<const ModelRecord> rows) {
    std::string text;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const ModelRecord &row = rows[i];
        text += std::to_string(i) + "\t" + std::string(tr(row.modelName)) + "\t" + LinkModeName(row.linkMode) + "\t" +
                std::to_string(unsigned(row.imageIndex)) + "\t" + Hex3(row.optionMask) + "\n";
    }
    return text;
}

int RunCli(const Options &options, const RunnerIo &io) {
    // Answered before Run is built, so no hub is made and prepareHub is not called. Of several
    // such options the first tested wins: version, then help, then the model list.
    if (options.version) {
        io.write(VersionText());
        return kExitOk;
    }
    Run run(options, io);
    if (options.help)
        return run.help();
    if (options.listModels)
        return run.listModels();
    return run.job();
}

} // namespace kestrel::cli
