// kestrel-cli --parallel N: N workers, each this program again in a process of its own (so
// each has its own comm, its own device record and claims its own devices), each with the
// same options, and one merged output.
//
// A worker runs with --worker-slot K added (K = 1..N) and prints as a single run would, its
// text lines prefixed "[K] " and its JSON objects carrying "slot":K; only its count and its end
// go to the parent as control lines, which the parent turns into one count for the whole run
// (the sum of the workers' counts) and one end. --devices M stops every worker once M devices
// are counted in all (sessions already under way still end, and are counted); a stop signal
// (Ctrl-C, SIGTERM, SIGHUP, SIGQUIT) stops every worker after its session under way; a worker
// that fails (no comm, damaged images, a refused value, its time-out) ends the run with its
// exit code. --record FILE is opened by each worker: every line is one appended write, so the
// lines of all workers stay whole in the one file; each carries its worker's slot, the id of
// its worker's job and the id of the run (--worker-run, drawn by the parent).
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "kestrel/cli/EventPrinter.h"
#include "kestrel/cli/Options.h"
#include "kestrel/cli/WorkerPool.h"

namespace kestrel::cli {

// The command line of worker `slot`: `arguments` (argv[1..]) without --parallel and its value,
// then --worker-slot=<slot> and, given a `run` id, --worker-run=<run>.
std::vector<std::string> WorkerArguments(const std::vector<std::string_view> &arguments, unsigned slot,
                                         const std::string &run = {});

// The parent's side of the output: what the workers print, line by line, becomes the run's
// output. Not thread-safe; the parent's main thread.
class OutputMerge {
public:
    OutputMerge(OutputStyle style, std::function<void(std::string_view)> write);

    // One line (without its '\n') of worker `slot`'s standard output.
    void workerLine(unsigned slot, std::string_view line);
    // The sum of the workers' counts.
    std::uint32_t total() const;
    // The reason worker `slot` gave for its end; empty before its end line.
    std::string reason(unsigned slot) const;
    // The run's one end event.
    void end(std::string_view reason);

private:
    EventPrinter printer_;
    std::function<void(std::string_view)> write_;
    std::map<unsigned, std::uint32_t> counts_;
    std::map<unsigned, std::string> reasons_;
    bool countShown_ = false;
    std::uint32_t shownTotal_ = 0;
};

// The policy of a run, the same on every platform: starts workers 1..N in `pool` (WorkerArguments
// of `arguments` with the `run` id) and takes what the pool reports. A worker's output line goes to
// the merge, and once the merged count reaches --devices every worker is stopped; its standard
// error goes to `message`, each line prefixed "[K] "; the first worker that exits with a code other
// than kExitOk while the run is not stopping stops every worker and gives the run its code and
// reason (the one its end line gave, else "failure"); a worker that cannot be started stops them
// too, and no later one starts (kExitFailure, "failure"); a stop request stops every worker after
// its session under way. Then the run's one end: the first failure's reason, else "devices" once
// --devices were counted, else "stopped". Returns the run's exit code. `message` gets each notice
// as one whole line. Main thread.
int RunWorkers(WorkerPool &pool, const Options &options, const std::vector<std::string_view> &arguments,
               const std::string &run, OutputStyle style, const std::function<void(std::string_view)> &write,
               const std::function<void(std::string_view)> &message);

// RunWorkers over this platform's pool with a new run id: the workers' output merged into `write`
// (standard output) and `messages` (standard error). Returns the run's exit code. Main thread.
// POSIX: the stop signals are taken by the pool while the run lasts and blocked again after it (as
// main() blocks them); a worker is stopped with SIGTERM. Windows: `takeStopSignals` gives the
// Ctrl-C and Ctrl-Break requests; the workers are started with CreateProcessW in consoles of their
// own, the program's own command line (GetCommandLineW) passed on, and a worker is stopped by
// closing its standard input.
int RunParallel(const Options &options, const std::vector<std::string_view> &arguments, OutputStyle style,
                const std::function<void(std::string_view)> &write, std::FILE *messages,
                const std::function<unsigned(unsigned milliseconds)> &takeStopSignals);

} // namespace kestrel::cli
