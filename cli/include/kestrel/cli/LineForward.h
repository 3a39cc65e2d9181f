// kestrel-cli's side of the line's store: with the station file's [line] store set (and the
// station's store recording), a forwarder beside the job sends the store's rows not yet sent,
// poked after each kept row; at the end the program waits a bounded time for what is left and
// says how many rows stay unsent. One forwarder per store forwards at a time (its lock): the
// workers of a --parallel run each start one, and the parent waits at the run's end.
//
// Linux only: Debian has no libpq for mingw, so on Windows nothing starts and nothing waits.
//
// Threads: start and finish on the main thread; poke from any thread (the job thread).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "kestrel/station/Station.h"

namespace kestrel::cli {

class LineForward {
public:
    LineForward();
    ~LineForward(); // stops the forwarder without waiting
    LineForward(const LineForward &) = delete;
    LineForward &operator=(const LineForward &) = delete;

    // Starts forwarding the store at `storePath` when the station names a line store; nothing
    // otherwise. Never waits for the server.
    void start(const station::StationConfig &station, const std::string &storePath);
    bool running() const;
    // New rows are in the store.
    void poke();
    // Waits up to `wait` for the store's unsent rows (sent by this forwarder or by the holder of
    // the store's lock), then stops; `stopRequested` (a stop signal) cuts the wait short. The
    // notice to print when rows stay unsent (or the store cannot be read), else nothing.
    std::optional<std::string> finish(std::chrono::milliseconds wait, const std::function<bool()> &stopRequested = {});

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace kestrel::cli
