// The status poller: the one reader of the session's status channel (m_status and the
// unshown views m_logLock guards). It shows the job's texts, progress, device count and job
// prompt in the window, and tells the job thread when it has caught up.
//
// Threads: start and end on the job thread, which also calls awaitPass and deviceCounted; the
// loop (run) on the poller's own thread, or on a test's. The loop reaches the window only
// through WindowSeam, never while holding m_logLock. The session and the window outlive it.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <thread>

#include "kestrel/job/WindowSeam.h"
#include "kestrel/link/Session.h"

namespace kestrel {

class StatusPoller {
public:
    StatusPoller(Session &session, WindowSeam &window);
    ~StatusPoller(); // ends a poller thread still running
    StatusPoller(const StatusPoller &) = delete;
    StatusPoller &operator=(const StatusPoller &) = delete;

    // Replaces the 10 ms sleep between two looks at m_status. Set before a job starts.
    void setSleepFunction(std::function<void()> sleep);
    // Runs on the poller's thread before its first look at m_status (tests: a late start).
    void setStartFunction(std::function<void()> start);

    // --- Job thread.
    // A job begins: none of its done requests is shown yet.
    void beginJob() { devicesDone_.store(0); }
    // Starts the poller's thread; false when the system gave none (no poller runs).
    bool start();
    // Stores EndPoll and waits for the poller to show what is pending and end.
    void end();
    // A counted device's done request is about to be stored (a poller that misses it because
    // the job prompt replaced it still shows the count).
    void deviceCounted() { devicesDone_.fetch_add(1); }
    // Waits (bounded) until the poller has made two passes: whatever the session left pending
    // is then shown. Returns at once when no poller runs.
    void awaitPass();

    // The loop: until it takes EndPoll (or a higher value). Returns 0.
    unsigned run();

private:
    std::uint8_t takeUnshownViews(std::deque<std::u16string> &views);
    void showViews(const std::deque<std::u16string> &views);
    void showDeviceDone(); // the count box and the total line

    Session &session_;
    WindowSeam &window_;
    std::function<void()> sleep_;
    std::function<void()> start_;
    std::thread thread_;
    std::atomic<unsigned> passes_{0};
    std::atomic<unsigned> devicesDone_{0}; // done requests stored, for a poller that missed one
    std::atomic<bool> running_{false};
};

} // namespace kestrel
