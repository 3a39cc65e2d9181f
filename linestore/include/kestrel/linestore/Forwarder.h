// The forwarder: sends a station store's unsent rows to the line's store, oldest first, in
// batches of one transaction each, and marks them sent in the station's store only once the
// line's server acknowledged the commit. A batch whose answer was lost is sent again, which the
// line's store takes as a no-op for the rows it has (ON CONFLICT DO NOTHING), so nothing is lost
// or stored twice. It runs beside the job on a thread of its own and never touches the job: a
// server that is down, slow, refusing or cut off only delays it, with a pause between tries that
// doubles from `firstPause` up to `maxPause`.
//
// One forwarder per station store at a time: it holds an exclusive lock (flock) on the file
// `<store>.forward-lock` beside the store while it runs. Other programs on the station (parallel
// workers, several windows) that find the lock taken leave the forwarding to its holder and try
// again every `idlePause`; the kernel releases the lock when its holder ends, however it ends.
//
// Threads: start, poke, drain, stop and status from any thread; the forwarding runs on the
// forwarder's own thread, with its own connections to both stores.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "kestrel/linestore/LineStore.h"

namespace kestrel::linestore {

struct ForwarderOptions {
    std::string storePath; // the station's store
    ConnectOptions line;
    std::size_t batchRows = 500; // of each table per batch
    std::chrono::milliseconds firstPause{500}, maxPause{30'000};
    // How often it looks for new rows (or for the lock) without being poked.
    std::chrono::milliseconds idlePause{1'000};
};

// The pause after `failures` failed tries in a row (1 or more): firstPause doubled each time,
// never more than maxPause.
std::chrono::milliseconds RetryPause(unsigned failures, std::chrono::milliseconds firstPause,
                                     std::chrono::milliseconds maxPause);

class Forwarder {
public:
    struct Status {
        bool holdsLock = false;
        std::uint64_t rowsSent = 0; // rows of committed batches (the line may have had some)
        std::uint64_t batchesSent = 0;
        std::uint64_t failures = 0; // failed tries so far
        std::string lastError;      // of the last failed try; empty after a success
    };

    explicit Forwarder(ForwarderOptions options);
    ~Forwarder(); // stop()
    Forwarder(const Forwarder &) = delete;
    Forwarder &operator=(const Forwarder &) = delete;

    void start();
    // Ends the thread: at once between tries, or after the exchange under way, which is bounded
    // by the line's timeout.
    void stop();
    // New rows are in the store: look now rather than after the idle pause.
    void poke();
    // Sends what is left: returns once the station's store holds no unsent row (sent by this
    // forwarder or by the lock's holder) or after `timeout`, with the number of rows still
    // unsent (nullopt when the store cannot be read). Does not stop the forwarder.
    std::optional<std::uint64_t> drain(std::chrono::milliseconds timeout);
    Status status() const;

private:
    void run();
    bool tryLock();
    // Sleeps `pause` unless stopped (or poked, when `pokeable`: a retry's pause is not cut
    // short); false once stopped.
    bool rest(std::chrono::milliseconds pause, bool pokeable);
    void failed(const std::string &error, unsigned &failuresInARow);

    ForwarderOptions options_;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false, poked_ = false;
    Status status_;
    int lockFd_ = -1;
};

} // namespace kestrel::linestore
