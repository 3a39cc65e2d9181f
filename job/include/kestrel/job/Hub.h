// The display-free hub behind the main window: start-up and the job controller, over the
// option panel's rules (OptionPanel), the device session (DeviceSession, which holds the
// session fields) and the status poller (StatusPoller). The wx dialog, the Win32 dialog and
// the CLI are thin shells over it: they forward their events here, ask its queries and
// implement WindowSeam. Every handler says on which thread it runs.
//
// Threads: the UI thread calls the handlers; OnStartStop starts the job thread, which starts
// and awaits the poller thread. Both workers reach the window only through WindowSeam, never
// while holding the session's log lock. The hub must outlive its job thread: the window
// closes through requestClose / finishClose (the destructor stops and joins as a last resort).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "kestrel/job/DeviceSession.h"
#include "kestrel/job/OptionPanel.h"
#include "kestrel/job/Outcome.h"
#include "kestrel/job/StatusPoller.h"
#include "kestrel/job/WindowSeam.h"
#include "kestrel/link/LinkSteps.h"

namespace kestrel {

class Hub {
public:
    explicit Hub(WindowSeam &window);
    ~Hub(); // stops and joins a job thread that still runs, then unloads comm

    Hub(const Hub &) = delete;
    Hub &operator=(const Hub &) = delete;

    // --- Start-up (UI thread). Fills the controls as the dialog's initialisation does, except
    //     what only a real window has (font, icon, system menu, title, input limits).
    //     `randomValue` is the draw for the default radio channel. Binds comm with
    //     BindLinkLibrary unless the link was already filled (useLinkFunctions or
    //     bindLinkLibraryFrom before this call). When binding fails it shows "未发现comm.dll"
    //     (OK box, application caption), still fills the remaining controls and returns false:
    //     the caller then closes the window.
    bool initialiseControls(unsigned randomValue);
    // Binds libcomm.so; false when it or one of the nine names is missing. UI thread.
    bool BindLinkLibrary();
    // Binds an explicit library file (tests) or fills the link directly (in-process comm).
    bool bindLinkLibraryFrom(const char *fileName);
    void useLinkFunctions(const LinkFunctions &link);
    bool linkBound() const;     // all nine entry points present
    bool libraryLoaded() const; // a comm library is loaded (not only functions filled in)
    // The default channel from a random draw: always 0..80.
    static unsigned reduceChannel(unsigned randomValue);

    // --- Option panel (UI thread; SetOptionsEnabled and OnModelChange also from the job thread).
    void SetOptionsEnabled(bool edit, bool panel) { panel_.SetOptionsEnabled(edit, panel); }
    // Whether the selected model's option mask lets `control` be used (OptionPanel). Any thread.
    bool maskAllows(int control) { return panel_.maskAllows(control); }
    void OnModelChange() { panel_.OnModelChange(); }
    void OnUseDefaults() { panel_.OnUseDefaults(); }
    void OnClearCount(); // asks first; a yes sets the count to 0

    // --- Settings. The check (UI thread, before a job starts) returns false after showing the
    //     refusal in a message box. The capture calls the row's setters on `page` with the
    //     operator's values, as the steps do while they build a page (a refusal shows too).
    bool checkSettings();
    void applySettings(ConfigPage &page, const SetterRow &row) { session_.applySettings(page, row); }

    // --- Job control.
    // The start/stop button (UI thread). It waits for the job thread's catalogue check
    // (which makes no window call), so a damaged catalogue is its outcome too.
    StartOutcome OnStartStop();
    // Asks a running job to stop after the session under way, saying why (the first reason
    // given wins; the button and the close procedure give Stopped). Any thread.
    void requestStop(JobEndReason why);
    // A stop was asked for and the job has not started again since. Any thread.
    bool stopRequested() const { return session_.m_stop.load(); }
    // Why the last job ended, or why the last press did not start one. Any thread.
    JobEnd lastJobEnd();
    // Called on the job thread after every device session (see DeviceOutcome), once the
    // poller has shown what the session left pending, before a counted device is counted.
    // False: the outcome could not be kept; the job stops, the device is not counted and the
    // job ends as a Failure. Without a listener the hub asks comm nothing extra. Set it
    // before a job starts.
    void setOutcomeListener(std::function<bool(const DeviceOutcome &)> listener);
    // --verify: each session reads back what it wrote before its finish and counts the device
    // only when every byte matches (DeviceSession::setVerify). Set it before a job starts.
    void setVerify(bool verify) { session_.setVerify(verify); }
    // --inspect: each session reads what the scanner holds, writes nothing and is reported,
    // never counted (DeviceSession::setInspect). Set it before a job starts.
    void setInspect(bool inspect) { session_.setInspect(inspect); }
    std::uint32_t inspectedCount() const { return session_.inspectedCount(); } // this job's; any thread
    bool jobRunning() const;                                                   // any thread
    // A job thread was started and has not been joined yet (it may have ended). Any thread
    // but the job's; not while another thread starts or joins it.
    bool jobThreadHeld() const { return worker_.joinable(); }
    // Close procedure, split so the UI thread never blocks. requestClose asks the job to stop
    // and returns true when no job runs (finishClose may follow at once); otherwise the window
    // waits for WindowSeam::jobEnded, keeps handling its messages, and then calls finishClose.
    // finishClose joins the ended job thread and unloads comm; it does nothing and returns
    // false while the job thread still runs. Both UI thread.
    bool requestClose();
    bool finishClose();
    // Waits until the job thread has ended and joins it (CLI main thread, tests; never the UI
    // thread of a window whose seam marshals to it). The timed form returns false when the
    // job still runs after `timeout`.
    void waitForJob();
    bool waitForJobFor(std::chrono::milliseconds timeout);

    // --- What the job has done so far. Any thread.
    std::uint32_t count() const { return session_.m_count.load(); }           // devices updated
    void setCount(std::uint32_t devices) { session_.m_count.store(devices); } // before a job
    std::uint8_t statusRequest() const { return session_.m_status.load(); }   // the poller's slot
    std::u16string logText(); // the message view's text as the job last set it
    // Whether the job keeps the operator's panel values (false: the model's defaults are not
    // refilled when it ends). Read it once the job has ended.
    bool jobOk() const { return session_.m_jobOk; }

    // --- Seams for tests and benchmarks. Set them before a job starts (not thread-safe
    //     against a running job).
    // Replaces the plain sleep of the job's pauses (tests record pauses; benchmarks skip them).
    void setPauseFunction(std::function<void(unsigned)> pauseFunction);
    // Replaces the poller's 10 ms sleep between two looks at the status slot.
    void setPollSleepFunction(std::function<void()> pollSleep);
    // Runs on the poller's thread before its first look at the status slot (tests: a late start).
    void setPollerStartFunction(std::function<void()> pollerStart);
    // The rows the model list, the option mask, the prompts, the job's link mode and the
    // steps come from, and whether the model list stays selectable whatever the selected
    // row's mask says (default: ModelTable() and ModelListAlwaysSelectable()); an empty span
    // is ignored.
    void setModelTable(std::span<const ModelRecord> rows, bool modelListAlwaysSelectable = false);
    // The step tables of the two link modes (default: WiredSteps(), WirelessSteps()).
    void setLinkSteps(const LinkSteps *wired, const LinkSteps *wireless);
    // The catalogue check at job start (default: verifyImageTable()).
    void setImageTableCheck(std::function<bool()> check);

    // --- The window's selection as the job reads it. Any thread.
    // The model row of the current model-list selection (row 0 when out of range).
    const ModelRecord &selectedModelRow() { return session_.selectedModelRecord(); }
    std::span<const ModelRecord> modelRows() { return session_.modelRows(); }
    bool useDefaultsChecked() { return session_.useDefaultsChecked(); }

private:
    void JobThread();
    void endWith(JobEndReason reason, std::u16string text);
    void stopOnFailure(); // the job stops itself
    void endJob();        // marks the job ended, wakes waiters, then tells the window

    WindowSeam &window_;
    OptionPanel panel_;
    DeviceSession session_;
    StatusPoller poller_;
    std::thread worker_;
    std::function<bool()> imageCheck_;
    std::atomic<bool> jobRunning_{false};
    std::mutex outcomeLock_; // guards stopReason_ and jobEnd_
    JobEndReason stopReason_ = JobEndReason::None;
    JobEnd jobEnd_;
    std::optional<std::promise<bool>> catalogueChecked_; // set by the job thread, read by OnStartStop
    std::mutex jobEndLock_;
    std::condition_variable jobEndSignal_;
};

} // namespace kestrel
