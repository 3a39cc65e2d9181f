// The start/stop and close procedure both windows share, over a real hub and its job thread,
// without a display: the window's UI thread is the test's thread, which runs the seam calls of
// the job and poller threads in the order they come, as both toolkits carry them over.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kestrel/app/StopAndClose.h"
#include "kestrel/base/Utf.h"
#include "kestrel/job/MemoryWindow.h"

namespace kestrel::app {
namespace {

using namespace std::chrono_literals;

// The UI thread's queue: called there a task runs at once; from another thread it is queued
// and the caller waits until the UI thread has run it.
class UiQueue {
public:
    void run(const std::function<void()> &task) {
        if (std::this_thread::get_id() == ui_) {
            task();
            return;
        }
        std::promise<void> done;
        std::future<void> ran = done.get_future();
        post([&] {
            task();
            done.set_value();
        });
        ran.get();
    }
    void post(std::function<void()> task) {
        std::lock_guard lock(lock_);
        tasks_.push_back(std::move(task));
    }
    // Runs the oldest task queued; false when none is.
    bool runOne() {
        std::function<void()> task;
        {
            std::lock_guard lock(lock_);
            if (tasks_.empty())
                return false;
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        task();
        return true;
    }

private:
    const std::thread::id ui_ = std::this_thread::get_id();
    std::mutex lock_;
    std::deque<std::function<void()>> tasks_;
};

// The window as both toolkits make it: every seam call runs on the UI thread, the start/stop
// caption goes to the procedure, and the job's end is posted to the UI thread for it.
class QueuedWindow : public MemoryWindow {
public:
    explicit QueuedWindow(UiQueue &ui) : ui_(ui) {}
    StopAndClose *procedure = nullptr;

    std::u16string text(int control) override {
        return on<std::u16string>([&] { return MemoryWindow::text(control); });
    }
    int selection(int control) override {
        return on<int>([&] { return MemoryWindow::selection(control); });
    }
    bool checked(int control) override {
        return on<bool>([&] { return MemoryWindow::checked(control); });
    }
    void setText(int control, const std::u16string &value) override {
        ui_.run([&] {
            MemoryWindow::setText(control, value);
            if (control == IDC_START)
                procedure->startCaptionSet();
        });
    }
    void setEnabled(int control, bool enabled) override {
        ui_.run([&] { MemoryWindow::setEnabled(control, enabled); });
    }
    void setVisible(int control, bool visible) override {
        ui_.run([&] { MemoryWindow::setVisible(control, visible); });
    }
    void setChecked(int control, bool value) override {
        ui_.run([&] { MemoryWindow::setChecked(control, value); });
    }
    void setListEntries(int control, const std::vector<std::u16string> &entries) override {
        ui_.run([&] { MemoryWindow::setListEntries(control, entries); });
    }
    void setSelection(int control, int index) override {
        ui_.run([&] { MemoryWindow::setSelection(control, index); });
    }
    // Posted before it is counted: once a test sees the count, the post is queued.
    void jobEnded() override {
        ui_.post([this] { procedure->jobEnded(); });
        MemoryWindow::jobEnded();
    }

private:
    template <class Result>
    Result on(const std::function<Result()> &read) {
        Result result{};
        ui_.run([&] { result = read(); });
        return result;
    }
    UiQueue &ui_;
};

// Each toolkit call with the start/stop caption the window shows at that moment.
struct RecordingToolkit : StopAndClose::Toolkit {
    explicit RecordingToolkit(MemoryWindow &shown) : window(shown) {}
    void showBusy() override { calls.push_back("busy " + caption()); }
    void endBusy() override { calls.push_back("idle " + caption()); }
    void endWindow() override { calls.push_back("end " + caption()); }
    std::string caption() { return Utf8FromUtf16(window.MemoryWindow::text(IDC_START)); }

    MemoryWindow &window;
    std::vector<std::string> calls;
};

class StopAndCloseTest : public ::testing::Test {
protected:
    void SetUp() override {
        window.procedure = &procedure;
        hub.useLinkFunctions(InertLink()); // every open finds nothing: a wired job polls until stopped
        // The job's pause after its first poll holds while `hold` is set: the device "under way".
        hub.setPauseFunction([this](unsigned) {
            held = true;
            while (hold.load())
                std::this_thread::sleep_for(1ms);
        });
        ASSERT_TRUE(hub.initialiseControls(0));
    }
    void TearDown() override {
        hold = false;
        if (!procedure.closed())
            procedure.closeRequested();
        EXPECT_TRUE(pumpUntil([&] { return procedure.closed(); })) << "the close never completed";
    }

    // Serves the UI thread until `done` holds, looking before each task as a window's event
    // loop does; `each` runs at every look, before `done`. False after the deadline.
    bool pumpUntil(const std::function<bool()> &done, const std::function<void()> &each = {}) {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        for (;;) {
            if (each)
                each();
            if (done())
                return true;
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            if (!ui.runOne())
                std::this_thread::sleep_for(1ms);
        }
    }
    // A job started and held in its first pause.
    void startHeldJob() {
        procedure.startStopPressed();
        ASSERT_TRUE(hub.jobRunning());
        ASSERT_TRUE(pumpUntil([&] { return held.load(); })) << "the job never paused";
    }
    std::string caption() { return toolkit.caption(); }

    UiQueue ui;
    QueuedWindow window{ui};
    Hub hub{window};
    RecordingToolkit toolkit{window};
    StopAndClose procedure{hub, toolkit};
    std::atomic<bool> hold{true}, held{false};
};

TEST_F(StopAndCloseTest, AStopWaitsBusyUntilTheJobHasRestoredTheWindowAndPendingUntilItsEnd) {
    startHeldJob();
    ASSERT_EQ(caption(), "点击停止");
    procedure.startStopPressed();
    EXPECT_TRUE(hub.stopRequested());
    EXPECT_TRUE(procedure.pending());
    EXPECT_TRUE(procedure.busy());
    EXPECT_FALSE(procedure.closePending());
    EXPECT_EQ(toolkit.calls, (std::vector<std::string>{"busy 点击停止"})) << "the caption is kept";

    procedure.startStopPressed(); // a second press, as an impatient operator makes it
    EXPECT_TRUE(hub.jobRunning());
    EXPECT_EQ(toolkit.calls.size(), 1u);

    // From here on, at every moment the UI thread can look: a job seen ended has left the
    // window restored, and nothing is pending any more only once the job has ended.
    hold = false;
    bool pressedBetween = false;
    ASSERT_TRUE(pumpUntil([&] { return !procedure.pending(); },
                          [&] {
                              const bool running = hub.jobRunning();
                              EXPECT_TRUE(running || !procedure.busy()) << "the job ended with the window busy";
                              EXPECT_TRUE(procedure.pending() || !running) << "nothing pending while the job runs";
                              if (!procedure.busy() && procedure.pending() && !pressedBetween) {
                                  // Restored but not yet ended: a press is not a new stop.
                                  pressedBetween = true;
                                  procedure.startStopPressed();
                                  EXPECT_TRUE(procedure.pending());
                                  EXPECT_FALSE(procedure.busy());
                              }
                          }));
    EXPECT_FALSE(hub.jobRunning());
    EXPECT_TRUE(pressedBetween) << "the window was never seen restored before the job's end";
    EXPECT_EQ(toolkit.calls, (std::vector<std::string>{"busy 点击停止", "idle 开始更新"}));
    EXPECT_EQ(hub.lastJobEnd().reason, JobEndReason::Stopped);
    EXPECT_FALSE(procedure.closed());

    // The restored button starts the next job as usual, with nothing pending.
    held = false;
    hold = true;
    startHeldJob();
    EXPECT_FALSE(procedure.pending());
    EXPECT_EQ(toolkit.calls.size(), 2u);
}

TEST_F(StopAndCloseTest, ACloseWaitsBusyUntilTheJobEndsThenEndsTheWindowOnce) {
    startHeldJob();
    EXPECT_FALSE(procedure.closeRequested());
    EXPECT_TRUE(procedure.closePending());
    EXPECT_TRUE(procedure.pending());
    EXPECT_TRUE(hub.stopRequested());
    EXPECT_EQ(toolkit.calls, (std::vector<std::string>{"busy 点击停止"}));

    // Neither a second close nor a press changes anything.
    EXPECT_FALSE(procedure.closeRequested());
    procedure.startStopPressed();
    EXPECT_TRUE(hub.jobRunning());
    EXPECT_EQ(toolkit.calls.size(), 1u);

    hold = false;
    ASSERT_TRUE(pumpUntil([&] { return procedure.closed(); },
                          [&] {
                              EXPECT_TRUE(procedure.closed() || procedure.busy())
                                  << "the restored caption ended a close's busy state";
                          }));
    EXPECT_EQ(toolkit.calls, (std::vector<std::string>{"busy 点击停止", "idle 开始更新", "end 开始更新"}));
    EXPECT_FALSE(procedure.closePending());
    EXPECT_FALSE(procedure.pending());
    EXPECT_FALSE(hub.jobRunning());
    EXPECT_FALSE(hub.jobThreadHeld()) << "job thread joined before the library went";
    EXPECT_FALSE(hub.linkBound()) << "comm released";

    EXPECT_TRUE(procedure.closeRequested()) << "closed: nothing more to refuse";
    procedure.startStopPressed();
    EXPECT_FALSE(hub.jobRunning()) << "no job once closed";
    EXPECT_EQ(toolkit.calls.size(), 3u);
}

TEST_F(StopAndCloseTest, ACloseWithoutAJobEndsTheWindowAtOnce) {
    EXPECT_TRUE(procedure.closeRequested());
    EXPECT_TRUE(procedure.closed());
    EXPECT_FALSE(procedure.closePending());
    EXPECT_EQ(toolkit.calls, (std::vector<std::string>{"end "})) << "never busy";
    EXPECT_FALSE(hub.linkBound()) << "comm released";
    procedure.startStopPressed();
    EXPECT_FALSE(hub.jobRunning());
    EXPECT_EQ(toolkit.calls.size(), 1u);
}

// A damaged catalogue ends the job without restoring the window: its end alone ends the stop.
TEST_F(StopAndCloseTest, AJobThatEndsWithoutRestoringTheWindowStillEndsTheStop) {
    hub.setImageTableCheck([] { return false; });
    procedure.startStopPressed();
    // The job thread now waits for the UI thread to show "本程序已损坏!".
    ASSERT_TRUE(hub.jobRunning());
    procedure.startStopPressed();
    EXPECT_TRUE(procedure.pending());
    ASSERT_TRUE(pumpUntil([&] { return !procedure.pending(); }));
    EXPECT_FALSE(hub.jobRunning());
    EXPECT_FALSE(procedure.busy());
    EXPECT_EQ(toolkit.calls, (std::vector<std::string>{"busy 点击停止", "idle 点击停止"}));
    EXPECT_EQ(Utf8FromUtf16(window.MemoryWindow::text(IDC_MSG_VIEW)), "本程序已损坏!");
}

// The end of a job that ended by itself arrives after the next job has started and been
// asked to stop: it is not that job's end.
TEST_F(StopAndCloseTest, AnEarlierJobsEndDoesNotEndTheNextJobsStop) {
    std::atomic<int> checks{0};
    hub.setImageTableCheck([&] { return checks++ > 0; }); // the first job finds the catalogue damaged
    hold = false;
    procedure.startStopPressed();
    ASSERT_TRUE(pumpUntil([&] { return Utf8FromUtf16(window.MemoryWindow::text(IDC_MSG_VIEW)) == "本程序已损坏!"; }));
    ASSERT_TRUE(window.waitForJobsEnded(1, 20s)); // its end is queued, not yet served
    procedure.startStopPressed();                 // a new job, no longer damaged
    ASSERT_TRUE(hub.jobRunning());
    procedure.startStopPressed(); // and its stop
    ASSERT_TRUE(procedure.pending());

    ASSERT_TRUE(ui.runOne()); // the first job's end comes first
    EXPECT_TRUE(procedure.pending());
    EXPECT_TRUE(procedure.busy());
    ASSERT_TRUE(pumpUntil([&] { return !procedure.pending(); }));
    EXPECT_FALSE(hub.jobRunning());
    EXPECT_EQ(window.jobsEnded(), 2);
    EXPECT_EQ(toolkit.calls, (std::vector<std::string>{"busy 点击停止", "idle 开始更新"}));
}

} // namespace
} // namespace kestrel::app
