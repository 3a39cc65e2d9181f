// The display-free hub behind the main window: the session fields (via Session), the option
// panel logic, the settings check, the job controller and the status poller. The wx dialog
// and the CLI are thin shells over it: they forward their events here and implement
// WindowSeam. Every handler says on which thread it runs.
//
// Threads: the UI thread calls the handlers; OnStartStop starts the job thread (JobThread),
// which starts and awaits the poller thread (StatusPoller). Both workers reach the window only
// through WindowSeam, never while holding m_logLock. The hub must outlive its job thread: the
// window closes through RequestClose / FinishClose (the destructor stops and joins as a last
// resort).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "kestrel/job/Outcome.h"
#include "kestrel/job/WindowSeam.h"
#include "kestrel/link/LinkSteps.h"
#include "kestrel/link/Session.h"
#include "kestrel/link/StepRunner.h"

namespace kestrel {

class Hub : public Session {
public:
    explicit Hub(WindowSeam &window);
    ~Hub() override; // sets m_stop and joins a job thread that still runs, then unloads comm

    Hub(const Hub &) = delete;
    Hub &operator=(const Hub &) = delete;

    // --- Start-up (UI thread). Fills the controls as the dialog's initialisation does, except
    //     what only a real window has (font, icon, system menu, title, input limits).
    //     `randomValue` is the draw for the default radio channel. Binds comm with
    //     BindLinkLibrary unless m_link was already filled (UseLinkFunctions or
    //     BindLinkLibraryFrom before this call). When binding fails it shows "未发现comm.dll"
    //     (OK box, application caption), still fills the remaining controls and returns false:
    //     the caller then closes the window.
    bool InitialiseControls(unsigned randomValue);
    // Binds libcomm.so; false when it or one of the nine names is missing. UI thread.
    bool BindLinkLibrary();
    // Binds an explicit library file (tests) or fills m_link directly (in-process comm).
    bool BindLinkLibraryFrom(const char *fileName);
    void UseLinkFunctions(const LinkFunctions &link);
    bool LinkBound() const; // all nine entry points present

    // --- Option panel (UI thread; SetOptionsEnabled and OnModelChange also from the job thread).
    void SetOptionsEnabled(bool edit, bool panel);
    // Whether the option mask lets `control` be used at all (the use-defaults box and a
    // running job aside): its mask bit, or no bit of its own. Pure.
    static bool MaskAllows(std::uint32_t optionMask, int control);
    // The same for the selected model, with the table's model-list rule. Any thread.
    bool MaskAllows(int control);
    void OnModelChange();
    void OnUseDefaults();
    void OnClearCount();

    // --- Settings check and capture, one routine with two entry points. Each returns false
    //     after showing the refusal in a message box. The check runs on the UI thread before a
    //     job starts; the capture on the job thread, where it also calls the row's setters on
    //     `page` with the operator's values.
    bool CheckSettings();
    bool CaptureSettings(ConfigPage &page, const SetterRow &row);
    // The check (checkOnly, or page or row missing) or the capture.
    bool CheckAndApplySettings(bool checkOnly, ConfigPage *page = nullptr, const SetterRow *row = nullptr);
    // 0xFFFFFFFF when a code unit is not a hexadecimal digit; only the last 8 digits count.
    static std::uint32_t ParseHexText(std::u16string_view text);
    // Decimal conversion in the C library's manner (blanks, sign, digits; 0 when none),
    // saturated to the 32-bit signed range so every platform gives the same value.
    static long DecimalValue(std::u16string_view text);
    // The default channel from a random draw: always 0..80.
    static unsigned ReduceChannel(unsigned randomValue);

    // --- Job control.
    // The start/stop button (UI thread). It waits for the job thread's catalogue check
    // (which makes no window call), so a damaged catalogue is its outcome too.
    StartOutcome OnStartStop();
    // Asks a running job to stop after the session under way, saying why (the first reason
    // given wins; the button and the close procedure give Stopped). Any thread.
    void RequestStop(JobEndReason why);
    // Why the last job ended, or why the last press did not start one. Any thread.
    JobEnd lastJobEnd();
    // Called on the job thread after every device session (see DeviceOutcome), once the
    // poller has shown what the session left pending, before a counted device is counted.
    // False: the outcome could not be kept; the job stops, the device is not counted and the
    // job ends as a Failure. Without a listener the hub asks comm nothing extra. Set it
    // before a job starts.
    void setOutcomeListener(std::function<bool(const DeviceOutcome &)> listener);
    bool JobRunning() const; // any thread
    // Close procedure, split so the UI thread never blocks. RequestClose sets m_stop and
    // returns true when no job runs (FinishClose may follow at once); otherwise the window
    // waits for WindowSeam::jobEnded, keeps handling its messages, and then calls FinishClose.
    // FinishClose joins the ended job thread and unloads comm; it does nothing and returns
    // false while the job thread still runs. Both UI thread.
    bool RequestClose();
    bool FinishClose();
    // Waits until the job thread has ended and joins it (CLI main thread, tests; never the UI
    // thread of a window whose seam marshals to it). The timed form returns false when the
    // job still runs after `timeout`.
    void WaitForJob();
    bool WaitForJobFor(std::chrono::milliseconds timeout);

    // --- Job and poller bodies (their own threads; public for tests).
    unsigned JobThread();
    void RunDeviceSession();
    void AppendFoundLine();
    unsigned StatusPoller();

    // --- Seams for tests and benchmarks. Set them before a job starts (not thread-safe
    //     against a running job).
    // Replaces the plain sleep of the job's pauses (tests record pauses; benchmarks skip them).
    void setPauseFunction(std::function<void(unsigned)> pauseFunction);
    // Replaces the poller's 10 ms sleep between two looks at m_status.
    void setPollSleepFunction(std::function<void()> pollSleep);
    // Runs on the poller's thread before its first look at m_status (tests: a late start).
    void setPollerStartFunction(std::function<void()> pollerStart);
    // The rows the model list, the option mask, the prompts, the job's link mode and the
    // steps come from, and whether the model list stays selectable whatever the selected
    // row's mask says (default: modelTable() and modelListAlwaysSelectable()); an empty span
    // is ignored.
    void setModelTable(std::span<const ModelRecord> rows, bool modelListAlwaysSelectable = false);
    // The step tables of the two link modes (default: wiredSteps(), wirelessSteps()).
    void setLinkSteps(const LinkSteps *wired, const LinkSteps *wireless);
    // The catalogue check at job start (default: verifyImageTable()).
    void setImageTableCheck(std::function<bool()> check);

    // The model row of the current model-list selection (row 0 when out of range); the same
    // as selectedModelRecord(). Any thread.
    const ModelRecord &selectedModelRow() { return selectedModelRecord(); }

    // Session: reads go through the window.
    std::span<const ModelRecord> modelRows() override { return models_; }
    int selectedModel() override;
    bool forceUpgradeChecked() override;
    bool configOnlyChecked() override;
    bool useDefaultsChecked() override;
    std::u16string channelText() override;
    int deviceIndexSelection() override;
    void applySettings(ConfigPage &page, const SetterRow &row) override;
    void pause(unsigned milliseconds) override;

    WindowSeam &window() { return window_; }

    std::thread m_worker;

private:
    // The settings routine: null when the values are acceptable (and, with `page` and `row`,
    // captured), else the refusal's text.
    const char *settingsRefusal(ConfigPage *page, const SetterRow *row);
    bool acceptSettings(ConfigPage *page, const SetterRow *row);
    // The job's reaction to a failed step; names the reason where the step did not.
    void react(StepFailure &failure);
    // The record of the session that ran; true when it was kept (or nobody listens).
    bool reportOutcome(DeviceOutcome &outcome);
    void awaitPollerPass();
    std::uint32_t firmwareCrc(const ImageRecord &image, LinkMode link);
    void endWith(JobEndReason reason, std::u16string text);
    void stopOnFailure(); // the job stops itself // the job's reaction to a failed step of a session
    void endJob();        // marks the job ended, wakes waiters, then tells the window
    std::uint8_t takeUnshownViews(std::deque<std::u16string> &views); // the poller's look at the channel
    void showViews(const std::deque<std::u16string> &views);
    void showDeviceDone(); // the count box and the total line
    void awaitPollerTaking(std::uint8_t request);

    WindowSeam &window_;
    std::function<void(unsigned)> pause_;
    std::function<void()> pollSleep_;
    std::function<void()> pollerStart_;
    std::function<bool()> imageCheck_;
    std::span<const ModelRecord> models_;
    bool modelListAlwaysSelectable_ = false;
    const LinkSteps *wiredSteps_ = nullptr;
    const LinkSteps *wirelessSteps_ = nullptr;
    std::atomic<bool> jobRunning_{false};
    std::function<bool(const DeviceOutcome &)> outcomeListener_;
    std::mutex outcomeLock_; // guards stopReason_ and jobEnd_
    JobEndReason stopReason_ = JobEndReason::None;
    JobEnd jobEnd_;
    std::u16string keepFailure_; // set by the job thread when a record could not be kept
    unsigned sessionsInJob_ = 0; // job thread only
    std::atomic<unsigned> pollerPasses_{0};
    std::atomic<unsigned> devicesDone_{0}; // done requests stored, for a poller that missed one
    std::atomic<bool> pollerRunning_{false};
    std::map<std::pair<const ImageRecord *, LinkMode>, std::uint32_t> firmwareCrcs_; // job thread only
    std::optional<std::promise<bool>> catalogueChecked_; // set by the job thread, read by OnStartStop
    std::mutex jobEndLock_;
    std::condition_variable jobEndSignal_;
};

} // namespace kestrel
