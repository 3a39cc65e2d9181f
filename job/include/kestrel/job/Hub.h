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
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>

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
    void OnModelChange();
    void OnUseDefaults();
    void OnClearCount();

    // --- Settings check. Check-only on the UI thread (false: a message box was shown); apply
    //     form on the job thread, calling the row's setters on `page` (both must be given).
    bool CheckAndApplySettings(bool checkOnly, ConfigPage *page = nullptr, const SetterRow *row = nullptr);
    // 0xFFFFFFFF when a code unit is not a hexadecimal digit; only the last 8 digits count.
    static std::uint32_t ParseHexText(std::u16string_view text);
    // Decimal conversion in the C library's manner (blanks, sign, digits; 0 when none),
    // saturated to the 32-bit signed range so every platform gives the same value.
    static long DecimalValue(std::u16string_view text);
    // The default channel from a random draw: always 0..80.
    static unsigned ReduceChannel(unsigned randomValue);

    // --- Job control.
    void OnStartStop();       // UI thread
    bool JobRunning() const;  // any thread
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
    // The rows the model list, the option mask, the prompts, the job's link mode and the
    // steps come from (default: modelTable()); an empty span is ignored.
    void setModelTable(std::span<const ModelRecord> rows);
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
    void react(SessionStep failed); // the job's reaction to a failed step of a session
    void endJob(); // marks the job ended, wakes waiters, then tells the window
    std::u16string showLog(); // the poller's LogReady action; returns the text shown
    bool logChangedSince(const std::u16string &shown);
    void awaitPollerTaking(std::uint8_t request);

    WindowSeam &window_;
    std::function<void(unsigned)> pause_;
    std::function<void()> pollSleep_;
    std::function<bool()> imageCheck_;
    std::span<const ModelRecord> models_;
    const LinkSteps *wiredSteps_ = nullptr;
    const LinkSteps *wirelessSteps_ = nullptr;
    std::atomic<bool> jobRunning_{false};
    std::mutex jobEndLock_;
    std::condition_variable jobEndSignal_;
};

} // namespace kestrel
