// What a whole job reported, for tests that run one through the hub: the outcome listener that
// keeps every session's outcome in order, and a bounded wait for a condition the job brings
// about. The job thread records while the test thread reads; every read is a copy.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "kestrel/job/Outcome.h"

namespace kestrel::testing {

class OutcomeLog {
public:
    // The hub's outcome listener: records each outcome and accepts it. The log outlives the job.
    std::function<bool(const DeviceOutcome &)> listener() {
        return [this](const DeviceOutcome &outcome) {
            std::lock_guard lock(mutex_);
            outcomes_.push_back(outcome);
            return true;
        };
    }
    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return outcomes_.size();
    }
    std::vector<DeviceOutcome> outcomes() const {
        std::lock_guard lock(mutex_);
        return outcomes_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<DeviceOutcome> outcomes_;
};

// Polls `condition` every millisecond; false once `timeout` passed without it holding.
template <typename Condition>
bool Eventually(Condition condition, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

} // namespace kestrel::testing
