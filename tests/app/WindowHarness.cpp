/*
 * Lets gtest code run a real CKestrelDlg on the UI thread with a fake link behind it. A test opens
 * the window, sends it events or real key presses, pumps until a condition holds and then reads
 * the controls or the recorded message boxes. Event pumping is cooperative: nothing in the window
 * moves on unless a helper pumps, so the waits all go through PumpUntil. Focus is checked over a
 * separate X connection, because simulated keys go wherever the server's focus is. The device flag
 * and the open counter are process-wide and are reset by Open.
 */
#include "WindowHarness.h"

#include <thread>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <unistd.h>
#include <wx/app.h>
#include <wx/eventfilter.h>
#include <wx/uiaction.h>
#include <wx/utils.h>

namespace kestrel::test {

// The condition is tested before the deadline, so one that already holds succeeds even with a zero
// limit, and one that came true during the last pass still counts.
bool PumpUntil(const std::function<bool()> &done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        // With true, a yield inside another yield returns quietly instead of raising a wx
        // assertion.
        wxTheApp->Yield(true);
        wxTheApp->ProcessPendingEvents();
        // Keeps the wait from taking a whole core while other threads work.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

void PumpFor(std::chrono::milliseconds span) {
    const auto end = std::chrono::steady_clock::now() + span;
    // The guard runs one second past the span, so the clock condition ends the wait: for 20 ms it
    // holds at 20 ms, long before the guard at 1020 ms.
    PumpUntil([&] { return std::chrono::steady_clock::now() >= end; }, span + std::chrono::seconds(1));
}

namespace {

// A connection of the tests' own to the display wx uses. Errors on it (a window that went away
// while it was looked at) make a look fail instead of ending the process; the toolkit keeps its
// own handler for its own connection.
Display *ServerConnection() {
    // Opened on the first call and kept until the process ends. It is null when no display can be
    // opened, so callers check it before any Xlib call.
    static Display *const display = XOpenDisplay(nullptr);
    return display;
}

// Xlib ignores the returned value; what matters is that the handler returns, as the default one
// ends the process.
int IgnoreServerError(Display *, XErrorEvent *) { return 0; }

// Xlib has one error handler for the whole process, so the earlier one is kept and put back at the
// end of the scope. Create this only once ServerConnection() is known to be non-null, since the
// destructor uses it.
struct ServerErrorsIgnored {
    ServerErrorsIgnored() : previous(XSetErrorHandler(IgnoreServerError)) {}
    ~ServerErrorsIgnored() {
        // Errors arrive asynchronously. Waiting for the server here brings the late ones in while
        // they are still ignored; restoring the handler first would pass them to the previous one.
        XSync(ServerConnection(), False);
        XSetErrorHandler(previous);
    }
    int (*previous)(Display *, XErrorEvent *);
};

// The window's 32-bit CARDINAL or UTF-8 property, empty when it has none.
std::string Property(Display *display, Window window, const char *name, Atom type) {
    Atom actual = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char *data = nullptr;
    std::string value;
    // The length counts 32-bit units, so at most 4096 bytes are read.
    if (XGetWindowProperty(display, window, XInternAtom(display, name, False), 0, 1024, False, type, &actual, &format,
                           &items, &after, &data) == Success &&
        data != nullptr) {
        // Xlib delivers 32-bit items as C longs, which are 8 bytes wide on 64-bit Linux, hence the
        // cast to unsigned long. A process id of 4321 becomes "4321"; a property of another type
        // leaves the value empty.
        if (actual == XA_CARDINAL && format == 32 && items == 1)
            value = std::to_string(*reinterpret_cast<unsigned long *>(data));
        else if (actual == type && format == 8)
            value.assign(reinterpret_cast<char *>(data), items);
    }
    // Xlib may allocate the buffer even when it holds no items, so it is freed whatever was read.
    if (data != nullptr)
        XFree(data);
    return value;
}

} // namespace

// The window is recognised by process id and title, not by its X id. Any failed request on the way
// answers false, which a polling caller simply tries again.
bool HoldsServerFocus(const wxTopLevelWindow &top) {
    Display *display = ServerConnection();
    if (display == nullptr)
        return false;
    ServerErrorsIgnored guard;
    Window focus = None;
    int revert = 0;
    XGetInputFocus(display, &focus, &revert);
    // Both are special values rather than windows, so there is no tree to climb from them.
    if (focus == None || focus == PointerRoot)
        return false;
    // Up to the top-level window, a child of the root window.
    Window window = focus;
    // With the focus in a child of a top-level window, the first pass moves up to that window and
    // the second finds the root as its parent and stops. A parent of None means the focus was on
    // the root itself.
    for (;;) {
        Window root = None, parent = None, *children = nullptr;
        unsigned count = 0;
        if (!XQueryTree(display, window, &root, &parent, &children, &count))
            return false;
        // Only the parent is wanted, but Xlib allocates the child list as well.
        if (children != nullptr)
            XFree(children);
        if (parent == root || parent == None)
            break;
        window = parent;
    }
    // IsViewable also requires the ancestors to be mapped, which the window's own mapped flag
    // would not show.
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(display, window, &attributes) || attributes.map_state != IsViewable)
        return false;
    // Property returns text, so the process id is compared as text; a missing property is empty
    // and can never match.
    return Property(display, window, "_NET_WM_PID", XA_CARDINAL) == std::to_string(getpid()) &&
           Property(display, window, "_NET_WM_NAME", XInternAtom(display, "UTF8_STRING", False)) ==
               top.GetTitle().utf8_string();
}

// Open sets this to true again, so a test without a device clears it in the hub setup or after
// Open, not before.
std::atomic<bool> g_devicePresent{true};
std::atomic<int> g_openCalls{0};

namespace {
// Attempts that find no device are counted too.
std::uint32_t OpenIndex(std::uint32_t, std::uint32_t, std::uint32_t) {
    ++g_openCalls;
    return g_devicePresent.load() ? 1 : 0;
}
std::uint32_t Succeed() { return 1; }
std::uint32_t SucceedWith(std::uint32_t) { return 1; }
// Reports the full length as moved without touching the buffer, so after a read the caller still
// finds its own bytes there.
std::uint32_t Transfer(std::uint8_t *, std::uint32_t length) { return length; }

bool StepOk(Session &) { return true; }
bool WriteImageOk(Session &session) {
    // Reports 0, 33, 66 and 99; the next value, 132, ends the loop and still fits the 8-bit
    // counter.
    for (std::uint8_t percent = 0; percent < 100; percent += 33)
        session.storeStatus(percent);
    return true;
}
void FinishOk(Session &) {}
} // namespace

LinkFunctions FakeLink() {
    LinkFunctions link;
    link.OpenIndex = OpenIndex;
    link.Close = Succeed;
    link.SetSndTimeOut = SucceedWith;
    link.SetRcvTimeOut = SucceedWith;
    link.SndData = Transfer;
    link.RcvData = Transfer;
    link.SetRep = Transfer;
    link.GetRep = Transfer;
    link.GetErrorCode = [] { return std::uint32_t(0); };
    return link;
}

const LinkSteps &SucceedingSteps() {
    // The steps are matched by position, so a change to the order of LinkSteps' members must be
    // repeated here. Being static, they outlive any window that refers to them.
    static const LinkSteps steps{StepOk, StepOk, StepOk, StepOk, StepOk, WriteImageOk, StepOk, FinishOk};
    return steps;
}

// The device state is reset before the window is built, and the station is set before it is shown.
void WindowTest::Open(CKestrelDlg::HubSetup setup, const std::optional<station::StationConfig> &station) {
    g_devicePresent = true;
    g_openCalls = 0;
    dialog = std::make_unique<CKestrelDlg>(std::move(setup));
    if (station)
        dialog->setStation(*station);
    // Installed before the window is shown, so it is in place during initialisation. It captures
    // the fixture, so the window must not outlive it; answerYes is read at each box, so a test can
    // change the answer in between.
    dialog->setMessageBoxResponder(
        [this](const std::u16string &message, const std::u16string &caption, MessageBoxKind kind) {
            messages.push_back({message, caption, kind});
            return answerYes;
        });
    dialog->Show();
    dialog->InitDialog(); // a no-op when showing the window has already initialised it
    PumpFor(std::chrono::milliseconds(20));
}

void WindowTest::CloseAndWait() {
    // Closing may finish only after further events, so closed() is polled while pumping.
    dialog->Close();
    ASSERT_TRUE(PumpUntil([this] { return dialog->closed(); })) << "the close procedure did not complete";
}

// Copes with a test that never opened a window and with one that already closed it.
void WindowTest::TearDown() {
    if (dialog && !dialog->closed())
        CloseAndWait();
    // Members are destroyed in reverse order, so without this reset the window would outlive
    // messages and answerYes, which its responder uses.
    dialog.reset();
    PumpFor(std::chrono::milliseconds(5));
}

std::string WindowTest::text(int id) const { return app::WxFromUtf16(dialog->text(id)).utf8_string(); }

// The event is processed directly, so its handler has run by the time this returns; no pointer or
// focus is involved.
void WindowTest::Click(int buttonId) {
    wxWindow *button = dialog->control(buttonId);
    ASSERT_NE(button, nullptr);
    wxCommandEvent event(wxEVT_BUTTON, buttonId);
    event.SetEventObject(button);
    button->ProcessWindowEvent(event);
}

// SetValue sends no event in wx, so one is sent by hand, after the change, for a handler that
// reads the control. box() is null for a control of another class, which fails the assertion.
void WindowTest::Toggle(int checkBoxId, bool value) {
    wxCheckBox *check = box(checkBoxId);
    ASSERT_NE(check, nullptr);
    check->SetValue(value);
    wxCommandEvent event(wxEVT_CHECKBOX, checkBoxId);
    event.SetEventObject(check);
    event.SetInt(value ? 1 : 0);
    check->ProcessWindowEvent(event);
}

// SetSelection sends no event either; the index goes into both the control and the event.
void WindowTest::Choose(int listId, int index) {
    wxChoice *choice = list(listId);
    ASSERT_NE(choice, nullptr);
    choice->SetSelection(index);
    wxCommandEvent event(wxEVT_CHOICE, listId);
    event.SetEventObject(choice);
    event.SetInt(index);
    choice->ProcessWindowEvent(event);
}

::testing::AssertionResult WindowTest::FocusForTyping(wxWindow *control) {
    if (control == nullptr)
        return ::testing::AssertionFailure() << "no control to type into";
    // Each pass takes one step and lets events run before the next look. Success needs a pass that
    // finds both kinds of focus in place, and losing the server's focus leads back to Raise.
    const bool focused = PumpUntil(
        [&] {
            if (!HoldsServerFocus(*dialog))
                dialog->Raise(); // asks the server for the focus once the window is mapped
            else if (!control->HasFocus())
                control->SetFocus();
            else
                return true;
            return false;
        },
        std::chrono::seconds(20));
    if (!focused)
        return ::testing::AssertionFailure()
               << "the window never held the keyboard focus (server focus " << HoldsServerFocus(*dialog)
               << ", control focus " << control->HasFocus() << ")";
    return ::testing::AssertionSuccess();
}

namespace {
// Counts the key releases the window handles, modifiers left out.
class KeyReleaseCounter : public wxEventFilter {
public:
    // wx keeps a plain pointer to the filter, so the destructor must take it out again.
    KeyReleaseCounter() { wxEvtHandler::AddFilter(this); }
    ~KeyReleaseCounter() override { wxEvtHandler::RemoveFilter(this); }
    int FilterEvent(wxEvent &event) override {
        if (event.GetEventType() == wxEVT_KEY_UP) {
            const int code = static_cast<wxKeyEvent &>(event).GetKeyCode();
            // Typing "A" also presses Shift, whose release would otherwise be taken for that of
            // the letter.
            if (code != WXK_SHIFT && code != WXK_CONTROL && code != WXK_ALT && code != WXK_RAW_CONTROL)
                ++released;
        }
        // Lets the event go on to its normal handlers; the filter only watches.
        return Event_Skip;
    }
    int released = 0;
};
} // namespace

::testing::AssertionResult WindowTest::Type(const std::string &keys) {
    KeyReleaseCounter counter;
    wxUIActionSimulator typist;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        // Read before the key is sent, so a release handled early is not missed.
        const int before = counter.released;
        // Sends one byte at a time, so the text has to be ASCII; a multi-byte character would be
        // cut apart.
        if (!typist.Text(keys.substr(i, 1).c_str()))
            return ::testing::AssertionFailure() << "key " << i << " ('" << keys[i] << "') could not be sent";
        if (!PumpUntil([&] { return counter.released > before; })) {
            // Where the key went instead, for the next look at a failure like this one.
            const wxWindow *focus = wxWindow::FindFocus();
            return ::testing::AssertionFailure()
                   << "the window never took key " << i << " ('" << keys[i] << "'; server focus "
                   << HoldsServerFocus(*dialog) << ", focus on control "
                   << (focus != nullptr ? std::to_string(focus->GetId()) : std::string("none")) << ")";
        }
    }
    return ::testing::AssertionSuccess();
}

} // namespace kestrel::test
