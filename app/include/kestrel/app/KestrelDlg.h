// The main window: the controls of template 102 over the display-free hub. Every operator
// event is forwarded to the hub; the hub (and its job and poller threads) reaches the
// controls only through the WindowSeam members below, which run on the UI thread: called
// there they act at once, called from another thread they are carried over by CallAfter and
// the caller waits until the UI thread has done them. The UI thread itself never waits for
// another thread: closing while a job runs is deferred until the job reports its end.
//
// The start/stop button and the close procedure are StopAndClose's (app/common): a stop or
// close that waits for the device under way is pending, the window busy (start/stop disabled,
// busy cursor) meanwhile; the window implements its three toolkit calls.
#pragma once

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include <wx/dialog.h>
#include <wx/font.h>
#include <wx/timer.h>

#include "kestrel/app/Instances.h"
#include "kestrel/app/StopAndClose.h"
#include "kestrel/app/TemplateFit.h"
#include "kestrel/app/WindowRecord.h"
#include "kestrel/job/Hub.h"
#include "kestrel/job/WindowSeam.h"
#include "kestrel/station/Station.h"

class wxCloseEvent;
class wxContextMenuEvent;
class wxInitDialogEvent;
class wxKeyEvent;
class wxMessageDialog;

class CKestrelDlg : public wxDialog, public kestrel::WindowSeam, private kestrel::app::StopAndClose::Toolkit {
public:
    // Prepares the hub before the window is filled: tests give it their comm (useLinkFunctions,
    // bindLinkLibraryFrom), their model rows or pauses. Without one, or when it leaves m_link
    // empty, the hub's start-up loads libcomm.so itself.
    using HubSetup = std::function<void(kestrel::Hub &hub)>;
    // Answers a message box instead of showing one (tests). Returns true for OK / Yes.
    using MessageBoxResponder =
        std::function<bool(const std::u16string &text, const std::u16string &caption, kestrel::MessageBoxKind kind)>;

    // Creates the window and its controls (hidden). UI thread.
    explicit CKestrelDlg(HubSetup setup = {});
    // Ends a job still running (normally the close procedure has done so). UI thread.
    ~CKestrelDlg() override;

    kestrel::Hub &hub() { return hub_; }
    // The station file's values, before the window is shown: its verify and its record (the
    // defaults without a file).
    void setStation(const kestrel::station::StationConfig &station);
    // The control with a template identifier (1002..1023), null for an unknown one.
    wxWindow *control(int id) const;
    const wxFont &fixedFont() const { return m_font; }
    void setMessageBoxResponder(MessageBoxResponder responder) { responder_ = std::move(responder); }
    // True once the close procedure has completed (the library is unloaded).
    bool closed() const { return stopClose_.closed(); }
    // True while a close waits for the job thread to end.
    bool closePending() const { return stopClose_.closePending(); }
    // True while a stop or close request waits for the job thread to end.
    bool pending() const { return stopClose_.pending(); }
    // The message box the window shows for `kind`, its buttons labelled in the window's
    // language ("确定", "是", "否"); empty `caption`: the program's name. UI thread.
    static std::unique_ptr<wxMessageDialog> CreateMessageBox(wxWindow *parent, const std::u16string &text,
                                                             const std::u16string &caption,
                                                             kestrel::MessageBoxKind kind);
    // Opens the about box modally (context menu, F1). UI thread.
    void ShowAboutBox();
    // The instance this window is among several Kestrel windows (Instances.h); set before the
    // window is shown, it places the window off the last one and names the instance in the
    // title while others run. Without one the window is alone. UI thread.
    void setInstance(kestrel::app::InstanceClaim *instance) { instance_ = instance; }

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
    void CreateControls();
    void OnInitDialog(wxInitDialogEvent &event);
    // The start/stop button: the record's job rows around the press.
    void OnStartStop();
    void OnClose(wxCloseEvent &event);
    void OnCharHook(wxKeyEvent &event);
    void OnContextMenu(wxContextMenuEvent &event);
    // --- StopAndClose::Toolkit (UI thread).
    void showBusy() override;
    void endBusy() override;
    void endWindow() override;
    // Steps off the last other instance's window; then, every second, the title and the place
    // recorded for instances started later.
    void PlaceAmongInstances();
    void RefreshInstance();

    // Runs `action` on the UI thread and returns its result; from another thread the caller
    // waits until the UI thread has run it.
    template <class Action>
    auto OnUiThread(Action action) -> std::invoke_result_t<Action>;

    HubSetup setup_;
    MessageBoxResponder responder_;
    wxFont m_font;
    kestrel::app::TemplateFit fit_;
    bool initialised_ = false;
    kestrel::app::InstanceClaim *instance_ = nullptr;
    wxTimer instanceTimer_;
    // The station's record; the hub's outcome listener, so it outlives the hub.
    kestrel::app::WindowRecord record_;
    kestrel::station::StationConfig station_; // the defaults until setStation
    // Holds the hub before it is built: it uses it only once the window handles an event.
    kestrel::app::StopAndClose stopClose_{hub_, *this};
    kestrel::Hub hub_; // last: it is built on the finished window and goes first
};
