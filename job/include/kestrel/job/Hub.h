// The display-free hub behind the main window: the session fields (via Session), the option
// panel logic, the settings check, the job controller and the status poller. The wx dialog
// and the CLI are thin shells over it: they forward their events here and implement
// WindowSeam. Every handler says on which thread it runs.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "kestrel/job/WindowSeam.h"
#include "kestrel/link/Session.h"

namespace kestrel {

class Hub : public Session {
public:
    explicit Hub(WindowSeam &window);
    ~Hub() override; // requires that no job thread runs (call the close procedure first)

    Hub(const Hub &) = delete;
    Hub &operator=(const Hub &) = delete;

    // --- Start-up (UI thread). Fills the controls as the dialog's initialisation does, except
    //     what only a real window has (font, icon, system menu). `randomValue` is the draw
    //     for the default radio channel.
    void InitialiseControls(unsigned randomValue);
    // Binds libcomm.so; false when it or one of the nine names is missing.
    bool BindLinkLibrary();
    // Binds an explicit library file (tests) or fills m_link directly (in-process comm).
    bool BindLinkLibraryFrom(const char *fileName);
    void UseLinkFunctions(const LinkFunctions &link);

    // --- Option panel (UI thread; SetOptionsEnabled and OnModelChange also from the job thread).
    void SetOptionsEnabled(bool edit, bool panel);
    void OnModelChange();
    void OnUseDefaults();
    void OnClearCount();

    // --- Settings check. Check-only on the UI thread (false: a message box was shown); apply
    //     form on the job thread, calling the row's setters on `page`.
    bool CheckAndApplySettings(bool checkOnly, ConfigPage *page = nullptr, const SetterRow *row = nullptr);
    static std::uint32_t ParseHexText(std::u16string_view text);
    // Decimal conversion in the C library's manner (blanks, sign, digits; 0 when none).
    static long DecimalValue(std::u16string_view text);
    // The default channel from a random draw: always 0..80.
    static unsigned ReduceChannel(unsigned randomValue);

    // --- Job control.
    void OnStartStop();       // UI thread
    bool JobRunning() const;  // any thread
    // Close procedure, split so the UI thread never blocks: RequestClose sets m_stop; once
    // JobRunning() is false (WindowSeam::jobEnded tells when), FinishClose joins the job
    // thread and unloads comm. Both UI thread.
    void RequestClose();
    void FinishClose();
    // Waits until the job thread has ended (not for the UI thread of a real window).
    void WaitForJob();

    // --- Job and poller bodies (their own threads; public for tests).
    unsigned JobThread();
    void RunDeviceSession();
    void AppendFoundLine();
    unsigned StatusPoller();

    // Replaces the plain sleep (tests record pauses; benchmarks skip them). Thread-safe to
    // set before a job starts.
    void setPauseFunction(std::function<void(unsigned)> pauseFunction);

    // Session: reads go through the window.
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
    WindowSeam &window_;
    std::function<void(unsigned)> pause_;
    std::atomic<bool> jobRunning_{false};
};

} // namespace kestrel
