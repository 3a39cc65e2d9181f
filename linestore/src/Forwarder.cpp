/*
 * Moves rows from the station's store to the line's in a loop on one thread. Each pass of run()
 * makes sure of the file lock and both stores, reads a batch of unsent rows, inserts it into the
 * line's store and then marks it sent locally; that order is what keeps a row from being lost. Any
 * step that fails ends the pass, and the next one starts again from the store's own record of what
 * is unsent. `mutex_` guards the flags and the status shared with callers, and is not held during
 * an exchange.
 */
#include "kestrel/linestore/Forwarder.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "kestrel/store/Store.h"

namespace kestrel::linestore {

// With 500 ms and 30 s, failures 1, 2 and 3 give 500, 1000 and 2000 ms; the seventh reaches 32000
// and is cut to 30000. Doubling stops at maxPause, so a long run of failures cannot overflow.
std::chrono::milliseconds RetryPause(unsigned failures, std::chrono::milliseconds firstPause,
                                     std::chrono::milliseconds maxPause) {
    std::chrono::milliseconds pause = firstPause;
    for (unsigned i = 1; i < failures && pause < maxPause; ++i)
        pause *= 2;
    return std::min(pause, maxPause);
}

Forwarder::Forwarder(ForwarderOptions options) : options_(std::move(options)) {}

Forwarder::~Forwarder() { stop(); }

void Forwarder::start() {
    std::lock_guard lock(mutex_);
    if (thread_.joinable())
        return;
    stopping_ = false;
    thread_ = std::thread([this] { run(); });
}

void Forwarder::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    // Joined without the mutex, which run() needs to get to its end. The file lock is released
    // only afterwards, so no other forwarder starts while a batch is still under way.
    if (thread_.joinable())
        thread_.join();
    std::lock_guard lock(mutex_);
    if (lockFd_ >= 0)
        close(lockFd_); // releases the lock
    lockFd_ = -1;
    status_.holdsLock = false;
}

void Forwarder::poke() {
    {
        std::lock_guard lock(mutex_);
        poked_ = true;
    }
    wake_.notify_all();
}

Forwarder::Status Forwarder::status() const {
    std::lock_guard lock(mutex_);
    return status_;
}

bool Forwarder::rest(std::chrono::milliseconds pause, bool pokeable) {
    std::unique_lock lock(mutex_);
    wake_.wait_for(lock, pause, [&] { return stopping_ || (pokeable && poked_); });
    // A poke during a retry's pause is dropped here too; the next pass reads the store anyway.
    poked_ = false;
    return !stopping_;
}

bool Forwarder::tryLock() {
    const std::string path = options_.storePath + ".forward-lock";
    // O_CLOEXEC keeps the lock from living on in a program started from this process.
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    // flock belongs to the open file: a second forwarder in this process is refused too.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return false;
    }
    std::lock_guard lock(mutex_);
    lockFd_ = fd;
    status_.holdsLock = true;
    return true;
}

void Forwarder::failed(const std::string &error, unsigned &failuresInARow) {
    ++failuresInARow;
    std::lock_guard lock(mutex_);
    ++status_.failures;
    status_.lastError = error;
}

void Forwarder::run() {
    std::unique_ptr<store::Store> local;
    std::unique_ptr<LineStore> line;
    unsigned failuresInARow = 0;
    const auto pause = [&] { return RetryPause(failuresInARow, options_.firstPause, options_.maxPause); };
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (stopping_)
                return;
        }
        if (lockFd_ < 0 && !tryLock()) {
            if (!rest(options_.idlePause, true))
                return;
            continue;
        }
        std::string error;
        if (local == nullptr && (local = store::Store::Open(options_.storePath, error)) == nullptr) {
            failed(error, failuresInARow);
            if (!rest(pause(), false))
                return;
            continue;
        }
        if (line == nullptr && (line = LineStore::Make(options_.line, error)) == nullptr) {
            failed(error, failuresInARow); // a target that is wrong stays wrong: tried rarely
            if (!rest(options_.maxPause, false))
                return;
            continue;
        }
        store::UnsentBatch batch;
        if (!local->unsent(options_.batchRows, batch, error)) {
            failed(error, failuresInARow);
            // Dropped so that the next pass opens the store afresh.
            local.reset();
            if (!rest(pause(), false))
                return;
            continue;
        }
        if (batch.empty()) {
            if (!rest(options_.idlePause, true))
                return;
            continue;
        }
        BatchResult result;
        if (!line->insertBatch(batch.sessions, batch.jobs, result, error)) {
            failed(error, failuresInARow);
            if (!rest(pause(), false))
                return;
            continue;
        }
        const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
        // Not marked: the batch goes again and the line's store takes it as a no-op.
        if (!local->markSent(batch, now, error)) {
            failed(error, failuresInARow);
            if (!rest(pause(), false))
                return;
            continue;
        }
        // No rest after a success: 1200 unsent sessions at 500 a batch go as 500, 500 and 200 in a
        // row, and only an empty batch brings the idle pause.
        failuresInARow = 0;
        std::lock_guard lock(mutex_);
        status_.rowsSent += batch.size();
        ++status_.batchesSent;
        status_.lastError.clear();
    }
}

// Counts through a store handle of its own, as the thread's belongs to run(). The count comes
// before the deadline check, so a zero timeout still gives a number. The pokes cut short an idle
// pause but not a retry's, so with the line down this lasts until `timeout`.
std::optional<std::uint64_t> Forwarder::drain(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string error;
    auto local = store::Store::Open(options_.storePath, error);
    if (local == nullptr)
        return std::nullopt;
    for (;;) {
        store::UnsentCount count;
        if (!local->countUnsent(count, error))
            return std::nullopt;
        if (count.total() == 0 || std::chrono::steady_clock::now() >= deadline)
            return count.total();
        poke();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

} // namespace kestrel::linestore
