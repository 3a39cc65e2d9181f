// The worker processes of kestrel-cli --parallel as the run sees them: start one, stop them all,
// and the next thing that happened (a line one of them printed, one's exit, a stop request of
// the operator's). What each leads to is decided by RunWorkers (Parallel.h), once for every
// platform; a pool only acts. One implementation per platform, chosen by the build:
// PosixWorkerPool.cpp (posix_spawn, pipes, poll, the stop signals through a pipe of its own)
// and WindowsWorkerPool.cpp (CreateProcessW, a reader thread per pipe, Ctrl-C and Ctrl-Break as
// counted by the console handler). A pool and its calls belong to the parent's main thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrel::cli {

struct WorkerEvent {
    enum class Kind {
        Output,      // `text`: a line (without its '\n') of worker `slot`'s standard output
        Error,       // `text`: a line of worker `slot`'s standard error
        Exit,        // worker `slot` exited with `exitCode` (after the last of its lines)
        StopRequest, // the operator asked the run to stop (a stop signal, Ctrl-C)
        Broken,      // `text`: the pool cannot watch its workers any more (the system's words)
    };
    Kind kind = Kind::Output;
    unsigned slot = 0;
    std::string text;
    int exitCode = 0;
};

class WorkerPool {
public:
    virtual ~WorkerPool() = default;

    // Starts worker `slot` (1..9): this program again with `arguments` (argv[1..]), in a process
    // and a console or process group of its own, its standard input a pipe this process holds.
    // False with `error` set (the system's words) when it could not be started.
    virtual bool start(unsigned slot, const std::vector<std::string> &arguments, std::string &error) = 0;
    // Asks every worker still running to stop after its session under way. Called once a run.
    virtual void stopAll() = 0;
    // Waits for what happens next, in the order it happened for each worker. None once every
    // started worker's output has ended and its exit was given; after Broken, none once every
    // worker has ended (their exits are not given).
    virtual std::optional<WorkerEvent> next() = 0;
};

// This platform's pool. `takeStopSignals` gives the stop requests counted since it was last
// asked, waiting at most its argument (ms) for one (Windows; POSIX takes the stop signals
// itself). None with `error` set when the pool cannot take stop requests.
std::unique_ptr<WorkerPool> MakeWorkerPool(const std::function<unsigned(unsigned milliseconds)> &takeStopSignals,
                                           std::string &error);

// The program's arguments (argv[1..]) as its workers are to get them: POSIX those of main();
// Windows those the system received (main's are in the ANSI code page).
std::vector<std::string> ProgramArguments(const std::vector<std::string_view> &mainArguments);

// In a worker: stops the job after its session under way when the parent asks or dies. The
// parent holds the write end of the worker's standard input: once it ends (the parent closed
// it, or the system as the parent died, whoever adopts the worker then) the job stops. POSIX:
// a SIGTERM to itself (the parent asks with SIGTERM too). Windows: `requestStop`.
void StopWithParent(const std::function<void()> &requestStop);

} // namespace kestrel::cli
