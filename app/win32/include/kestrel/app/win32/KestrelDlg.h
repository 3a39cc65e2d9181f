// The main window on Windows: a native dialog created from the template tables (template 102)
// over the display-free hub. Operator events go to the hub; the hub and its job and poller
// threads reach the controls only through the WindowSeam members, which run on the UI thread:
// called there they act at once, called from another thread they are posted to the dialog as
// a message and the caller waits until the UI thread has handled it. The UI thread never waits
// for another thread: a stop or close while a job runs is pending (start/stop disabled, busy
// cursor) and completed when the job reports its end, by StopAndClose (app/common), whose
// three toolkit calls the window implements. Enter in an edit box closes nothing; Esc, the
// close box and Alt+F4 take the close procedure.
#pragma once

#include <windows.h>

#include <functional>
#include <string>
#include <vector>

#include "kestrel/app/Instances.h"
#include "kestrel/app/StopAndClose.h"
#include "kestrel/app/WindowRecord.h"
#include "kestrel/job/Hub.h"
#include "kestrel/job/WindowSeam.h"
#include "kestrel/station/Station.h"

class CKestrelDlg : public kestrel::WindowSeam, private kestrel::app::StopAndClose::Toolkit {
public:
    // Prepares the hub before the window is filled (tests give it their comm or their pauses).
    // Without one, or when it leaves m_link empty, the start-up loads comm.dll itself.
    using HubSetup = std::function<void(kestrel::Hub &hub)>;
    // Answers a message box instead of showing one (tests). Returns true for OK / Yes.
    using MessageBoxResponder =
        std::function<bool(const std::u16string &text, const std::u16string &caption, kestrel::MessageBoxKind kind)>;

    // `instance` holds the resources (icon 128, string 101). UI thread.
    explicit CKestrelDlg(HINSTANCE instance, HubSetup setup = {});
    // Ends a job still running (normally the close procedure has done so). UI thread.
    ~CKestrelDlg() override;
    CKestrelDlg(const CKestrelDlg &) = delete;
    CKestrelDlg &operator=(const CKestrelDlg &) = delete;

    // Runs the dialog modally until the close procedure ends it. UI thread.
    INT_PTR DoModal();
    // Creates the dialog modeless (tests pump the messages, with IsDialogMessageW); null on
    // failure. The close procedure destroys it. UI thread.
    HWND Create();

    HWND window() const { return hwnd_; }
    kestrel::Hub &hub() { return hub_; }
    // The station file's values, before the window is shown: its verify and its record (the
    // defaults without a file).
    void setStation(const kestrel::station::StationConfig &station);
    HFONT fixedFont() const { return m_font; }
    void setMessageBoxResponder(MessageBoxResponder responder) { responder_ = std::move(responder); }
    // The instance this window is among several Kestrel windows (Instances.h); set before the
    // window is created, it places the window off the last one and names the instance in the
    // title while others run. Without one the window is alone.
    void setInstance(kestrel::app::InstanceClaim *instance) { instanceClaim_ = instance; }
    bool closed() const { return stopClose_.closed(); }
    bool closePending() const { return stopClose_.closePending(); }
    // True while a stop or a close waits for the device under way (start/stop disabled, busy cursor).
    bool pending() const { return stopClose_.pending(); }
    // The program's name (its file name without extension): the caption of message boxes.
    static std::wstring ProgramName();
    // Shows a message box over `owner` (null: none) as the window shows its own: the buttons
    // in the window's language, empty `caption` the program's name. True for OK / Yes. UI thread.
    static bool ShowMessageBox(HWND owner, const std::u16string &text, const std::u16string &caption,
                               kestrel::MessageBoxKind kind);

    // --- WindowSeam (any thread).
    std::u16string text(int control) override;
    int selection(int control) override;
    bool checked(int control) override;
    void setText(int control, const std::u16string &text) override;
    void setEnabled(int control, bool enabled) override;
    void setVisible(int control, bool visible) override;
    void setChecked(int control, bool checked) override;
    void setListEntries(int control, const std::vector<std::u16string> &entries) override;
    void setSelection(int control, int index) override;
    void scrollToLastLine(int control) override;
    bool messageBox(const std::u16string &text, const std::u16string &caption, kestrel::MessageBoxKind kind) override;
    void jobEnded() override;

private:
    static INT_PTR CALLBACK DialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
    INT_PTR OnMessage(UINT message, WPARAM wParam, LPARAM lParam);
    void OnInitDialog();
    // The start/stop button: the record's job rows around the press.
    void OnStartStop();
    void OnCommand(int id, int code);
    void OnSysCommand(WPARAM command, LPARAM parameter);
    bool OnPaint();
    // --- StopAndClose::Toolkit (UI thread).
    void showBusy() override;
    void endBusy() override;
    void endWindow() override;
    void ApplyFixedFont(int dpi);
    // Steps off the last other instance's window; then, every second, the title and the place
    // recorded for instances started later.
    void PlaceAmongInstances();
    void RefreshInstance();
    // The window's title in its language, with the simulated line's mark when that is the comm.dll.
    std::string MainTitle() const;
    HWND control(int id) const { return GetDlgItem(hwnd_, id); }

    // Runs `action` on the UI thread; from another thread the caller waits until it has run.
    void OnUiThread(const std::function<void()> &action);

    HINSTANCE instance_;
    HubSetup setup_;
    MessageBoxResponder responder_;
    HICON m_hIcon = nullptr;
    HICON smallIcon_ = nullptr;
    HFONT m_font = nullptr;
    HWND hwnd_ = nullptr;
    DWORD uiThread_ = 0;
    bool modal_ = false;
    bool simulatedLine_ = false; // comm.dll is the simulated production line
    kestrel::app::InstanceClaim *instanceClaim_ = nullptr;
    // The station's record; the hub's outcome listener, so it outlives the hub.
    kestrel::app::WindowRecord record_;
    kestrel::station::StationConfig station_; // the defaults until setStation
    // Holds the hub before it is built: it uses it only once the window handles an event.
    kestrel::app::StopAndClose stopClose_{hub_, *this};
    kestrel::Hub hub_; // last: built on the finished object, destroyed first
};
