// What the fault tests share: the in-memory window recording what the message view showed (tests/support), a hub on an
// instant simulated bus whose pauses are not slept (but wait until the poller has shown a pending log), and the matrix
// printer.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kestrel/job/Hub.h"
#include "kestrel/job/MemoryWindow.h"
#include "kestrel/sim/InProcessComm.h"
#include "kestrel/sim/InProcessLink.h"
#include "kestrel/testing/RecordingWindow.h"

namespace kestrel::fault {

using namespace std::chrono_literals;

// Long enough for any job on the instant bus to end after a stop; a job that takes longer hangs.
inline constexpr auto kStopBound = 20s;
inline constexpr auto kProgressBound = 60s;

using RecordingWindow = testing::RecordingWindow;

// The pauses a job took, and a pause that lets the poller show a pending log first (as the
// real 10 ms poll does within any pause of 200 ms or more) without sleeping the pause itself.
class PauseRecorder {
public:
    void attach(Hub &hub) {
        hub.setPauseFunction([this, &hub](unsigned ms) {
            {
                std::lock_guard lock(mutex_);
                pauses_.push_back(ms);
            }
            if (ms >= 200) {
                const auto deadline = std::chrono::steady_clock::now() + 2s;
                while (hub.statusRequest() == StatusCode::LogReady && std::chrono::steady_clock::now() < deadline)
                    std::this_thread::sleep_for(100us);
            }
            std::this_thread::sleep_for(50us);
        });
        hub.setPollSleepFunction([] { std::this_thread::sleep_for(200us); });
    }
    unsigned count(unsigned ms) {
        std::lock_guard lock(mutex_);
        return unsigned(std::count(pauses_.begin(), pauses_.end(), ms));
    }
    void clear() {
        std::lock_guard lock(mutex_);
        pauses_.clear();
    }

private:
    std::mutex mutex_;
    std::vector<unsigned> pauses_;
};

template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds bound = kProgressBound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(200us);
    }
    return true;
}

// Presses stop on a running job and returns how long it took to end (ms), or -1 if it did
// not end within kStopBound.
inline long stopAndMeasure(Hub &hub) {
    const auto start = std::chrono::steady_clock::now();
    if (hub.jobRunning())
        hub.OnStartStop();
    if (!hub.waitForJobFor(std::chrono::duration_cast<std::chrono::milliseconds>(kStopBound)))
        return -1;
    return long(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

inline std::u16string log(Hub &hub) { return hub.logText(); }

// A fault x step table: rows in order of first use, columns in order of first use.
class MatrixPrinter {
public:
    explicit MatrixPrinter(std::string title) : title_(std::move(title)) {}
    void set(const std::string &row, const std::string &column, const std::string &cell) {
        if (std::find(rows_.begin(), rows_.end(), row) == rows_.end())
            rows_.push_back(row);
        if (std::find(columns_.begin(), columns_.end(), column) == columns_.end())
            columns_.push_back(column);
        cells_[{row, column}] = cell;
    }
    void print() const {
        std::printf("\n%s\n", title_.c_str());
        std::printf("| fault |");
        for (const auto &column : columns_)
            std::printf(" %s |", column.c_str());
        std::printf("\n|---|");
        for (std::size_t i = 0; i < columns_.size(); ++i)
            std::printf("---|");
        std::printf("\n");
        for (const auto &row : rows_) {
            std::printf("| %s |", row.c_str());
            for (const auto &column : columns_) {
                const auto found = cells_.find({row, column});
                std::printf(" %s |", found == cells_.end() ? "" : found->second.c_str());
            }
            std::printf("\n");
        }
        std::fflush(stdout);
    }

private:
    std::string title_;
    std::vector<std::string> rows_;
    std::vector<std::string> columns_;
    std::map<std::pair<std::string, std::string>, std::string> cells_;
};

} // namespace kestrel::fault
