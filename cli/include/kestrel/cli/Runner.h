// One run of kestrel-cli: builds the terminal window and the hub, fills the controls as the
// window's start-up does, sets the operator's values under the option mask's enabling rules,
// presses start, watches for the stop conditions (device count, time limit, stop signals) and
// turns the way the job ended into an exit code. Runs on the program's main thread, which
// plays the window's UI thread.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

#include "kestrel/cli/EventPrinter.h"
#include "kestrel/cli/Options.h"
#include "kestrel/job/Hub.h"
#include "kestrel/station/Station.h"

namespace kestrel::cli {

struct RunnerIo {
    OutputStyle style = OutputStyle::Lines;
    // Standard output: events, --help, --list-models.
    std::function<void(std::string_view)> write;
    // Standard error: message boxes and the program's own notices.
    std::FILE *messages = stderr;
    // Waits up to `milliseconds` for stop signals (Ctrl-C, SIGTERM, SIGHUP, SIGQUIT); returns how many arrived.
    std::function<unsigned(unsigned milliseconds)> takeStopSignals;
    // Called on the new hub before the controls are filled (tests: model rows, comm, pauses).
    std::function<void(Hub &)> prepareHub;
    // Non-zero in a worker of a --parallel run: its slot (EventPrinter::setSlot).
    unsigned slot = 0;
    // The station file's values (main has read it; its verify is in Options::verify already).
    station::StationConfig station;
};

// The exit code of the run (ExitCode).
int RunCli(const Options &options, const RunnerIo &io);

// One line per model row: index, name, link mode, image row, option mask (tab-separated).
std::string ModelListText(std::span<const ModelRecord> rows);

} // namespace kestrel::cli
