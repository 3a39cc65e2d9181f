// Lets a test wait until the status poller has looked at m_status after a store, so a request
// is shown before the next one replaces it, as the real 10 ms poll against pauses of at least
// 200 ms guarantees. Every wait is bounded.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace kestrel::testing {

class PollerSync {
public:
    // The poller's sleep: one pass done.
    void pollSleep() {
        {
            std::lock_guard lock(mutex_);
            ++passes_;
        }
        signal_.notify_all();
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    // Returns once the poller has made a whole pass that began after this call; false after
    // `timeout` (no poller running, or a stuck one).
    bool catchUp(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        std::unique_lock lock(mutex_);
        const std::uint64_t target = passes_ + 2;
        return signal_.wait_for(lock, timeout, [&] { return passes_ >= target; });
    }

private:
    std::mutex mutex_;
    std::condition_variable signal_;
    std::uint64_t passes_ = 0;
};

} // namespace kestrel::testing
