/*
 * Implements the main window as a dialog procedure around the hub. DialogProc ties the window
 * handle to the object and OnMessage sends operator events to the hub, to stopClose_ or to
 * record_. In the other direction, the seam methods wrap each access to a control in a closure for
 * OnUiThread, which runs it directly or carries it over as a kRunOnUiThread message. Start-up in
 * OnInitDialog has a fixed order: fonts, setup, record, hub, text fitting, placing; a failure
 * there asks for a close through stopClose_, which ends the window by way of endWindow.
 */
#include "kestrel/app/win32/KestrelDlg.h"

#include <cstdlib>
#include <ctime>
#include <exception>
#include <future>

#include <commctrl.h>

#include "kestrel/Version.h"
#include "kestrel/app/DialogTemplate.h"
#include "kestrel/app/win32/AboutDlg.h"
#include "kestrel/app/win32/DialogBuilder.h"
#include "kestrel/app/win32/Resource.h"
#include "kestrel/app/win32/TextFit.h"
#include "kestrel/base/Utf.h"
#include "kestrel/base/Wide.h"
#include "kestrel/i18n/Translation.h"

#ifndef WM_DPICHANGED
#define WM_DPICHANGED 0x02E0
#endif

using kestrel::MessageBoxKind;
using kestrel::WideFromUtf8;
using namespace kestrel::app;
using namespace kestrel::app::win32;

namespace {

// A seam call carried from a worker to the UI thread: lParam points at it; the worker waits.
constexpr UINT kRunOnUiThread = WM_APP + 1;
// The job thread's last action: complete a close that waits for it.
constexpr UINT kJobEnded = WM_APP + 2;
// After the dialog manager has rescaled the window for a new dpi: fit the texts again.
constexpr UINT kFitTexts = WM_APP + 3;
constexpr UINT_PTR kInstanceTimer = 0x4B49; // the instance's title and place, every second

// The buttons of message boxes speak the window's language, not the system's.
constexpr std::string_view kOkText = kestrel::trNoop("确定");
constexpr std::string_view kYesText = kestrel::trNoop("是");
constexpr std::string_view kNoText = kestrel::trNoop("否");

// After the title of a window whose comm.dll is the simulated production line, so that a
// training station is never taken for a real one.
constexpr std::string_view kSimulatedLineMark = kestrel::trNoop(" (模拟产线)");

// The message view is the first tab stop, and the dialog manager selects the whole text of an
// edit it gives the focus to (at start and whenever the window is activated again): without
// DLGC_HASSETSEL it leaves the selection as it is, so the window opens with nothing selected.
LRESULT CALLBACK KeepSelection(HWND window, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR, DWORD_PTR) {
    // The default answer is computed first and only the one bit of WM_GETDLGCODE is taken out, so
    // the edit still asks for the keys it wants; other messages pass unchanged.
    const LRESULT result = DefSubclassProc(window, message, wParam, lParam);
    return message == WM_GETDLGCODE ? result & ~static_cast<LRESULT>(DLGC_HASSETSEL) : result;
}

// The simulated comm.dll exports KestrelSimulatedLine besides comm's own functions.
bool CommIsTheSimulatedLine() {
    // Finds the module only if it is already loaded, so the question makes sense only after the
    // hub has bound comm.
    const HMODULE comm = GetModuleHandleW(L"comm.dll");
    return comm != nullptr && GetProcAddress(comm, "KestrelSimulatedLine") != nullptr;
}

// Relabels the buttons of the message box this thread is about to show, then unhooks itself.
thread_local HHOOK relabelHook = nullptr;

LRESULT CALLBACK RelabelMessageBox(int code, WPARAM wParam, LPARAM lParam) {
    // Kept in a local because relabelHook is cleared below while the handle is still passed to
    // CallNextHookEx.
    const HHOOK hook = relabelHook;
    if (code == HCBT_ACTIVATE) {
        HWND box = reinterpret_cast<HWND>(wParam);
        wchar_t name[16] = {};
        GetClassNameW(box, name, 16);
        // #32770 is the window class of system dialogs, message boxes among them. Activation of a
        // window of another class leaves the hook in place for the box still to come.
        if (std::wstring_view(name) == L"#32770") {
            // A box has only some of these buttons; GetDlgItem gives null for the rest and they
            // are skipped.
            if (HWND button = GetDlgItem(box, IDOK))
                SetWindowTextW(button, WideFromUtf8(kestrel::tr(kOkText)).c_str());
            if (HWND button = GetDlgItem(box, IDYES))
                SetWindowTextW(button, WideFromUtf8(kestrel::tr(kYesText)).c_str());
            if (HWND button = GetDlgItem(box, IDNO))
                SetWindowTextW(button, WideFromUtf8(kestrel::tr(kNoText)).c_str());
            UnhookWindowsHookEx(hook);
            relabelHook = nullptr;
        }
    }
    return CallNextHookEx(hook, code, wParam, lParam);
}

// Lives on the stack of the waiting caller and borrows its action. `done` reports the end of the
// action or the exception it threw.
struct UiTask {
    const std::function<void()> *action;
    std::promise<void> done;
};

// wchar_t is UTF-16 on Windows: the hub's texts pass as they are.
std::wstring WideFrom(const std::u16string &text) { return std::wstring(text.begin(), text.end()); }
std::u16string Utf16From(const std::wstring &text) { return std::u16string(text.begin(), text.end()); }

std::wstring WindowText(HWND window) {
    const int length = GetWindowTextLengthW(window);
    // One character more than the length, for the terminating null that GetWindowTextW writes; the
    // resize below drops it again. A failed or empty read gives an empty string.
    std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
    const int copied = GetWindowTextW(window, text.data(), length + 1);
    text.resize(static_cast<std::size_t>(copied > 0 ? copied : 0));
    return text;
}

std::wstring ClassOf(HWND window) {
    wchar_t name[32] = {};
    GetClassNameW(window, name, 32);
    return name;
}

// The name is compared without regard to case, as window class names are. Null is accepted, so
// callers can pass the result of control() unchecked.
bool IsComboBox(HWND window) { return window != nullptr && _wcsicmp(ClassOf(window).c_str(), L"ComboBox") == 0; }
bool IsEdit(HWND window) { return window != nullptr && _wcsicmp(ClassOf(window).c_str(), L"Edit") == 0; }

// The pixels per logical inch of the monitor the window is on (96 at 100 %): GetDpiForWindow
// where the system has it (Windows 10 1607 on), else the system's.
int DpiOf(HWND window) {
    using DpiForWindow = UINT(WINAPI *)(HWND);
    // Looked up at run time and once per process: a direct import would keep the program from
    // loading on a Windows without the function.
    static const auto dpiForWindow = reinterpret_cast<DpiForWindow>(
        reinterpret_cast<void *>(GetProcAddress(GetModuleHandleW(L"user32.dll"), "GetDpiForWindow")));
    if (dpiForWindow != nullptr) {
        if (const UINT dpi = dpiForWindow(window); dpi > 0)
            return static_cast<int>(dpi);
    }
    HDC dc = GetDC(window);
    const int dpi = dc != nullptr ? GetDeviceCaps(dc, LOGPIXELSY) : 96;
    if (dc != nullptr)
        ReleaseDC(window, dc);
    return dpi > 0 ? dpi : 96;
}

} // namespace

// The constructing thread is recorded as the UI thread, so the object must be built on the thread
// that will run the dialog; OnUiThread decides by this value alone.
CKestrelDlg::CKestrelDlg(HINSTANCE instance, HubSetup setup)
    : instance_(instance), setup_(std::move(setup)), uiThread_(GetCurrentThreadId()), hub_(*this) {
    // The two sizes are loaded separately so that neither is scaled from the other. They are not
    // shared resources, so the destructor destroys them.
    m_hIcon = static_cast<HICON>(LoadImageW(instance_, MAKEINTRESOURCEW(IDR_MAINFRAME), IMAGE_ICON,
                                            GetSystemMetrics(SM_CXICON), GetSystemMetrics(SM_CYICON), 0));
    smallIcon_ = static_cast<HICON>(LoadImageW(instance_, MAKEINTRESOURCEW(IDR_MAINFRAME), IMAGE_ICON,
                                               GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON), 0));
}

void CKestrelDlg::setStation(const kestrel::station::StationConfig &station) {
    // The hub takes the verify setting at once, but the rest is read only when OnInitDialog opens
    // the record; a call after the window exists would not reach the record.
    station_ = station;
    hub_.setVerify(station.verify);
}

// The order matters: the job ends first, since it can still call into the window, then the hub is
// closed, then the window goes, and only then the font and icons it displays.
CKestrelDlg::~CKestrelDlg() {
    if (!closed() && hub_.jobRunning()) {
        // Only reached when the window goes without its close procedure (a failed test). The
        // job thread may be waiting for this thread, so keep serving it until it has ended.
        hub_.requestClose();
        while (hub_.jobRunning()) {
            MSG message;
            while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
                TranslateMessage(&message);
                DispatchMessageW(&message);
            }
            // Wakes on new input or after 2 ms at the latest, because the end of the job is polled
            // and need not come with a message.
            MsgWaitForMultipleObjects(0, nullptr, FALSE, 2, QS_ALLINPUT);
        }
    }
    if (!closed())
        hub_.finishClose();
    // A modal window is taken down by DialogBoxIndirectParamW after EndDialog, so only a modeless
    // one is destroyed here.
    if (hwnd_ != nullptr && !modal_)
        DestroyWindow(hwnd_);
    if (m_font != nullptr)
        DeleteObject(m_font);
    if (m_hIcon != nullptr)
        DestroyIcon(m_hIcon);
    if (smallIcon_ != nullptr)
        DestroyIcon(smallIcon_);
}

std::wstring CKestrelDlg::ProgramName() {
    wchar_t path[MAX_PATH] = {};
    const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring name(path, length);
    // Cuts the path down to the bare name: C:\Tools\kestrel.exe becomes kestrel.exe and then
    // kestrel. Only the last dot counts, so kestrel.v2.exe gives kestrel.v2; a name without a dot
    // stays whole.
    if (const std::size_t slash = name.find_last_of(L"\\/"); slash != std::wstring::npos)
        name.erase(0, slash + 1);
    if (const std::size_t dot = name.rfind(L'.'); dot != std::wstring::npos)
        name.erase(dot);
    return name;
}

INT_PTR CKestrelDlg::DoModal() {
    // Set before the dialog is created, because start-up can already ask for a close and endWindow
    // chooses between EndDialog and DestroyWindow by this flag.
    modal_ = true;
    const std::vector<DWORD> dialog = BuildDialogTemplate(MainDialogFrame(), MainDialogTemplate());
    return DialogBoxIndirectParamW(instance_, reinterpret_cast<const DLGTEMPLATE *>(dialog.data()), nullptr,
                                   &CKestrelDlg::DialogProc, reinterpret_cast<LPARAM>(this));
}

HWND CKestrelDlg::Create() {
    modal_ = false;
    const std::vector<DWORD> dialog = BuildDialogTemplate(MainDialogFrame(), MainDialogTemplate());
    return CreateDialogIndirectParamW(instance_, reinterpret_cast<const DLGTEMPLATE *>(dialog.data()), nullptr,
                                      &CKestrelDlg::DialogProc, reinterpret_cast<LPARAM>(this));
}

INT_PTR CALLBACK CKestrelDlg::DialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    // Null until WM_INITDIALOG has stored the pointer that DoModal or Create passed along.
    // Messages such as WM_SETFONT arrive earlier and are left to the dialog manager.
    auto *self = reinterpret_cast<CKestrelDlg *>(GetWindowLongPtrW(hwnd, DWLP_USER));
    if (message == WM_INITDIALOG) {
        self = reinterpret_cast<CKestrelDlg *>(lParam);
        SetWindowLongPtrW(hwnd, DWLP_USER, lParam);
        // Needed before OnMessage runs, since OnInitDialog and control() work on hwnd_.
        self->hwnd_ = hwnd;
    }
    if (self == nullptr)
        return FALSE;
    const INT_PTR result = self->OnMessage(message, wParam, lParam);
    // The last message a window receives. Clearing both links afterwards lets jobEnded and
    // OnUiThread see that there is no window to post to.
    if (message == WM_NCDESTROY) {
        SetWindowLongPtrW(hwnd, DWLP_USER, 0);
        self->hwnd_ = nullptr;
    }
    return result;
}

INT_PTR CKestrelDlg::OnMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_INITDIALOG:
        OnInitDialog();
        return TRUE; // focus to the first tab stop
    case WM_SYSCOMMAND:
        OnSysCommand(wParam, lParam);
        // Windows uses the low four bits of the command itself, so they are masked off. Only the
        // about entry counts as handled; move, minimise, close and the like go on to the default
        // handling.
        return (wParam & 0xFFF0) == static_cast<WPARAM>(kAboutCommandId);
    case WM_PAINT:
        return OnPaint();
    case WM_QUERYDRAGICON:
        return reinterpret_cast<INT_PTR>(m_hIcon);
    case WM_COMMAND:
        OnCommand(LOWORD(wParam), HIWORD(wParam));
        return TRUE;
    case WM_CLOSE:
        stopClose_.closeRequested();
        return TRUE;
    case WM_DPICHANGED:
        ApplyFixedFont(HIWORD(wParam));
        // Posted rather than called: the rescaling happens after this message returns, and texts
        // fitted now would be measured against the old rectangles.
        PostMessageW(hwnd_, kFitTexts, 0, 0);
        return FALSE; // the dialog manager rescales the dialog itself
    case kFitTexts:
        FitTextsOfDialog(hwnd_);
        return TRUE;
    case WM_TIMER:
        if (wParam != kInstanceTimer)
            return FALSE;
        RefreshInstance();
        return TRUE;
    case kRunOnUiThread: {
        auto *task = reinterpret_cast<UiTask *>(lParam);
        // Whatever the action throws must not leave the window procedure; it is handed to the
        // waiting thread, where done.get() throws it again.
        try {
            (*task->action)();
            // From here on the waiting thread may return and take the task with it, so nothing
            // after this may touch `task`.
            task->done.set_value();
        } catch (...) {
            task->done.set_exception(std::current_exception());
        }
        return TRUE;
    }
    case kJobEnded: {
        // The record takes the job's outcome before stopClose_ can complete a pending close. The
        // box comes last, so that close does not wait for the operator to answer.
        const std::optional<std::u16string> box = record_.jobEnded(hub_);
        stopClose_.jobEnded();
        if (box)
            messageBox(*box, u"", MessageBoxKind::Ok);
        return TRUE;
    }
    case WM_SETCURSOR:
        if (!stopClose_.busy())
            return FALSE;
        SetCursor(LoadCursorW(nullptr, IDC_WAIT));
        // For a dialog the return value only says that the message was handled; its result goes
        // through DWLP_MSGRESULT. TRUE stops further processing, which would put the normal cursor
        // back.
        SetWindowLongPtrW(hwnd_, DWLP_MSGRESULT, TRUE);
        return TRUE;
    default:
        return FALSE;
    }
}

// Runs inside the creation of the dialog, before it is shown. Whatever the hub or the record needs
// from the controls must be ready by the time they are called here.
void CKestrelDlg::OnInitDialog() {
    // The about entry of the system menu, only when string 101 holds a text.
    wchar_t entry[128] = {};
    if (const int length = LoadStringW(instance_, IDS_ABOUTBOX, entry, 128); length > 0) {
        if (HMENU menu = GetSystemMenu(hwnd_, FALSE)) {
            // Goes through UTF-8 because that is the form in which tr looks up a text; the
            // resource string itself is the key.
            const std::string own = kestrel::Utf8FromUtf16(std::u16string(entry, entry + length));
            AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
            AppendMenuW(menu, MF_STRING, kAboutCommandId, WideFromUtf8(kestrel::tr(own)).c_str());
        }
    }
    SendMessageW(hwnd_, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(m_hIcon));
    SendMessageW(hwnd_, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(smallIcon_ ? smallIcon_ : m_hIcon));

    // Comes before FitTextsOfDialog below, which measures each text in the font its control has by
    // then.
    ApplyFixedFont(DpiOf(hwnd_));
    SetWindowSubclass(control(kestrel::IDC_MSG_VIEW), KeepSelection, 0, 0);
    // The random generator belongs to the process, so a second window must not restart its
    // sequence.
    static bool seeded = false;
    if (!seeded) {
        std::srand(static_cast<unsigned>(std::time(nullptr)));
        seeded = true;
    }
    // Runs before the record is opened and comm is bound, so that a hub prepared by the caller is
    // the one both of them see.
    if (setup_)
        setup_(hub_);
    SetWindowTextW(hwnd_, WideFromUtf8(kestrel::tr(kMainTitle)).c_str()); // before a binding failure's message box
    // A record that cannot be kept ends the window before comm is bound or a device touched.
    if (std::u16string box;
        !record_.open(hub_, kestrel::record::StationRecordSettings(station_, "kestrel", KESTREL_VERSION), box)) {
        messageBox(box, u"", MessageBoxKind::Ok);
        stopClose_.closeRequested();
        return;
    }
    const bool bound = hub_.initialiseControls(static_cast<unsigned>(std::rand()));
    // Asked only after a successful binding, when the module is loaded. The flag must be set
    // before MainTitle is called, as it decides whether the mark is added.
    if (bound && CommIsTheSimulatedLine()) {
        simulatedLine_ = true;
        SetWindowTextW(hwnd_, WideFromUtf8(MainTitle()).c_str());
    }
    SendMessageW(control(kestrel::IDC_CHANNEL), EM_SETLIMITTEXT, kChannelMaxChars, 0);
    // Follows initialiseControls so that texts the hub has set are measured too.
    FitTextsOfDialog(hwnd_);
    PlaceAmongInstances();
    if (!bound) // the hub has shown "未发现comm.dll": close at once, before the window shows
        stopClose_.closeRequested();
}

void CKestrelDlg::PlaceAmongInstances() {
    // Without a claim neither the title nor the place is touched and no timer starts, so
    // RefreshInstance is never reached with a null claim.
    if (instanceClaim_ == nullptr)
        return;
    // With no other instance's place to step off, the window stays where the centred template put
    // it.
    if (const std::optional<kestrel::app::WindowPlace> last = instanceClaim_->lastOthersPlace()) {
        RECT window{};
        GetWindowRect(hwnd_, &window);
        MONITORINFO monitor{};
        monitor.cbSize = sizeof monitor;
        GetMonitorInfoW(MonitorFromWindow(hwnd_, MONITOR_DEFAULTTONEAREST), &monitor);
        // The work area leaves out the task bar. It is passed on as x, y, width and height, hence
        // the subtractions.
        const RECT &work = monitor.rcWork;
        const kestrel::app::WindowPlace place = kestrel::app::OffsetPlace(
            *last, window.right - window.left, window.bottom - window.top,
            {work.left, work.top, work.right - work.left, work.bottom - work.top});
        SetWindowPos(hwnd_, nullptr, place.x, place.y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    }
    // Called once directly, so the title and place are current without waiting for the first tick.
    RefreshInstance();
    SetTimer(hwnd_, kInstanceTimer, 1000, nullptr);
}

void CKestrelDlg::RefreshInstance() {
    const std::wstring title = WideFromUtf8(
        kestrel::app::InstanceTitle(MainTitle(), instanceClaim_->number(), instanceClaim_->running()));
    wchar_t shown[128] = {};
    GetWindowTextW(hwnd_, shown, 128);
    // Compared first, so that the title bar is not redrawn every second for an unchanged title.
    if (title != shown)
        SetWindowTextW(hwnd_, title.c_str());
    RECT window{};
    GetWindowRect(hwnd_, &window);
    instanceClaim_->recordPlace({window.left, window.top});
}

std::string CKestrelDlg::MainTitle() const {
    std::string title(kestrel::tr(kMainTitle));
    if (simulatedLine_)
        title += kestrel::tr(kSimulatedLineMark);
    return title;
}

// Fonts are sized in whole pixels, rounded by MulDiv: at 144 dpi the height is 15 * 144 / 96 =
// 22.5, taken as 23, and the width 12.
void CKestrelDlg::ApplyFixedFont(int dpi) {
    // Courier New, 8 by 15 pixels at 96 dpi, scaled with the window's dpi.
    HFONT font = CreateFontW(MulDiv(15, dpi, 96), MulDiv(8, dpi, 96), 0, 0, FW_DONTCARE, FALSE, FALSE, FALSE,
                             DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, FIXED_PITCH,
                             L"Courier New");
    // On failure the controls keep the font they have, and m_font still owns it.
    if (font == nullptr)
        return;
    for (int id :
         {kestrel::IDC_FREQ, kestrel::IDC_BEEP_LEN, kestrel::IDC_DATE, kestrel::IDC_VERSION, kestrel::IDC_MSG_VIEW})
        SendMessageW(control(id), WM_SETFONT, reinterpret_cast<WPARAM>(font), TRUE);
    // The old font may go only now that every control using it has been given the new one;
    // WM_SETFONT does not pass ownership to the control.
    if (m_font != nullptr)
        DeleteObject(m_font);
    m_font = font;
}

// The identifier alone is not enough: a control sends several notifications under it, so each case
// also checks for the one code that means a press or a choice.
void CKestrelDlg::OnCommand(int id, int code) {
    switch (id) {
    case kestrel::IDC_START:
        if (code == BN_CLICKED)
            OnStartStop();
        break;
    case kestrel::IDC_CLEAR_COUNT:
        if (code == BN_CLICKED)
            hub_.OnClearCount();
        break;
    // CBN_SELCHANGE is sent for the operator's choice, not for CB_SETCURSEL, so setSelection does
    // not come back here as a model change.
    case kestrel::IDC_MODEL:
        if (code == CBN_SELCHANGE)
            hub_.OnModelChange();
        break;
    case kestrel::IDC_USE_DEFAULTS:
        if (code == BN_CLICKED)
            hub_.OnUseDefaults();
        break;
    case IDCANCEL: // Esc: the close procedure, never the dialog's own end under a running job
        stopClose_.closeRequested();
        break;
    case IDOK: // Enter in an edit box stays there: it neither closes nor loses the values typed
        break;
    default:
        break;
    }
}

void CKestrelDlg::OnSysCommand(WPARAM command, LPARAM) {
    if ((command & 0xFFF0) == static_cast<WPARAM>(kAboutCommandId))
        CAboutDlg::DoModal(instance_, hwnd_);
}

bool CKestrelDlg::OnPaint() {
    // An open window is painted by the dialog manager, which takes over on false. Only the
    // minimised state draws the icon here.
    if (!IsIconic(hwnd_))
        return false;
    PAINTSTRUCT paint;
    HDC dc = BeginPaint(hwnd_, &paint);
    SendMessageW(hwnd_, WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(dc), 0);
    const int iconWidth = GetSystemMetrics(SM_CXICON);
    const int iconHeight = GetSystemMetrics(SM_CYICON);
    RECT client;
    GetClientRect(hwnd_, &client);
    // Centres the icon, with the added 1 rounding an odd remainder up: a client 37 wide and an
    // icon 32 wide give (37 - 32 + 1) / 2 = 3.
    const int x = (client.right - client.left - iconWidth + 1) / 2;
    const int y = (client.bottom - client.top - iconHeight + 1) / 2;
    DrawIcon(dc, x, y, m_hIcon);
    EndPaint(hwnd_, &paint);
    return true;
}

void CKestrelDlg::showBusy() {
    // The device under way is finished first (seconds): the cursor is busy over the window
    // (WM_SETCURSOR) until StopAndClose ends it.
    EnableWindow(control(kestrel::IDC_START), FALSE);
    // Set directly as well, because WM_SETCURSOR arrives only when the mouse moves.
    SetCursor(LoadCursorW(nullptr, IDC_WAIT));
}

void CKestrelDlg::endBusy() {
    EnableWindow(control(kestrel::IDC_START), TRUE);
    POINT cursor;
    GetCursorPos(&cursor);
    SetCursorPos(cursor.x, cursor.y); // the window sets its cursor again at once
}

void CKestrelDlg::endWindow() {
    // The timer was started only with a claim, so only then is there one to stop.
    if (instanceClaim_ != nullptr)
        KillTimer(hwnd_, kInstanceTimer);
    // A modal dialog must end through EndDialog, otherwise the loop inside DoModal would not
    // return; IDCANCEL becomes its result.
    if (modal_)
        EndDialog(hwnd_, IDCANCEL);
    else
        DestroyWindow(hwnd_);
}

void CKestrelDlg::OnStartStop() {
    // A text returned here refuses the press: it is shown, and neither stopClose_ nor afterPress
    // hears of it.
    if (const std::optional<std::u16string> box = record_.beforePress(hub_)) {
        messageBox(*box, u"", MessageBoxKind::Ok);
        return;
    }
    stopClose_.startStopPressed();
    record_.afterPress(hub_);
}

// Posted without waiting, unlike the other seam calls, so the job thread can run to its end while
// the UI thread handles the message in its own time.
void CKestrelDlg::jobEnded() {
    if (hwnd_ != nullptr)
        PostMessageW(hwnd_, kJobEnded, 0, 0);
}

void CKestrelDlg::OnUiThread(const std::function<void()> &action) {
    if (GetCurrentThreadId() == uiThread_) {
        // Must be direct: posting and then waiting here would block the one thread that could
        // handle the message.
        action();
        return;
    }
    // The window outlives every job thread (the close waits for the job), so the posted task
    // is always handled while this caller's stack, which it refers to, is still there.
    UiTask task{&action, {}};
    std::future<void> done = task.done.get_future();
    // With no window, or when posting fails, the action is not run and the caller keeps its preset
    // result: an empty text, -1 or false.
    if (hwnd_ == nullptr || !PostMessageW(hwnd_, kRunOnUiThread, 0, reinterpret_cast<LPARAM>(&task)))
        return;
    // Blocks until the UI thread has finished, which is what makes it valid for the seam methods
    // to capture their locals by reference. An exception from the action is thrown again on this
    // thread.
    done.get();
}

// --- WindowSeam ------------------------------------------------------------------------

std::u16string CKestrelDlg::text(int id) {
    std::u16string result;
    OnUiThread([&] {
        HWND window = control(id);
        if (IsComboBox(window)) {
            // For a list the text is that of the selected entry, fetched by index. With nothing
            // selected, or if the length cannot be read, the result stays empty.
            const LRESULT index = SendMessageW(window, CB_GETCURSEL, 0, 0);
            if (index == CB_ERR)
                return;
            const LRESULT length = SendMessageW(window, CB_GETLBTEXTLEN, static_cast<WPARAM>(index), 0);
            if (length == CB_ERR)
                return;
            // CB_GETLBTEXTLEN does not count the terminating null that CB_GETLBTEXT writes, hence
            // one more character that is cut off afterwards.
            std::wstring entry(static_cast<std::size_t>(length) + 1, L'\0');
            SendMessageW(window, CB_GETLBTEXT, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(entry.data()));
            entry.resize(static_cast<std::size_t>(length));
            result = Utf16From(entry);
        } else if (window != nullptr) {
            result = Utf16From(WindowText(window));
        }
    });
    return result;
}

int CKestrelDlg::selection(int id) {
    int result = -1;
    OnUiThread([&] {
        HWND window = control(id);
        if (IsComboBox(window)) {
            const LRESULT index = SendMessageW(window, CB_GETCURSEL, 0, 0);
            // CB_ERR stands for no selection. A control that is missing or not a combo box also
            // gives -1, from the initial value.
            result = index == CB_ERR ? -1 : static_cast<int>(index);
        }
    });
    return result;
}

bool CKestrelDlg::checked(int id) {
    bool result = false;
    OnUiThread([&] { result = IsDlgButtonChecked(hwnd_, id) == BST_CHECKED; });
    return result;
}

void CKestrelDlg::setText(int id, const std::u16string &value) {
    OnUiThread([&] {
        if (HWND window = control(id))
            SetWindowTextW(window, WideFrom(value).c_str());
        // stopClose_ is told after the caption is in place, still within the same action on the UI
        // thread, so a worker goes on only when both are done.
        if (id == kestrel::IDC_START)
            stopClose_.startCaptionSet();
    });
}

void CKestrelDlg::setEnabled(int id, bool enabled) {
    OnUiThread([&] {
        if (HWND window = control(id))
            EnableWindow(window, enabled);
    });
}

void CKestrelDlg::setVisible(int id, bool visible) {
    OnUiThread([&] {
        if (HWND window = control(id))
            ShowWindow(window, visible ? SW_SHOW : SW_HIDE);
    });
}

void CKestrelDlg::setChecked(int id, bool value) {
    OnUiThread([&] {
        if (control(id) != nullptr)
            CheckDlgButton(hwnd_, id, value ? BST_CHECKED : BST_UNCHECKED);
    });
}

void CKestrelDlg::setListEntries(int id, const std::vector<std::u16string> &entries) {
    OnUiThread([&] {
        HWND window = control(id);
        if (!IsComboBox(window))
            return;
        // Empties the list and with it the selection, so a caller that wants an entry selected has
        // to set it after this call.
        SendMessageW(window, CB_RESETCONTENT, 0, 0);
        for (std::size_t position = 0; position < entries.size(); ++position) {
            const std::wstring entry = WideFrom(entries[position]);
            // Inserted at its own index, each entry keeps the position it has in `entries`, and
            // the indexes used by selection and setSelection match the caller's.
            SendMessageW(window, CB_INSERTSTRING, position, reinterpret_cast<LPARAM>(entry.c_str()));
        }
    });
}

void CKestrelDlg::setSelection(int id, int index) {
    OnUiThread([&] {
        HWND window = control(id);
        if (!IsComboBox(window))
            return;
        const LRESULT count = SendMessageW(window, CB_GETCOUNT, 0, 0);
        // An index outside the list clears the selection: with three entries 0 to 2 select, while
        // 3 or -1 are sent as -1.
        const bool inRange = index >= 0 && index < count;
        SendMessageW(window, CB_SETCURSEL, inRange ? static_cast<WPARAM>(index) : static_cast<WPARAM>(-1), 0);
    });
}

void CKestrelDlg::scrollToLastLine(int id) {
    OnUiThread([&] {
        HWND window = control(id);
        if (!IsEdit(window))
            return;
        const LRESULT lines = SendMessageW(window, EM_GETLINECOUNT, 0, 0);
        // Scrolls down by the full number of lines, which reaches the end from any position; the
        // edit control stops at its last line by itself.
        SendMessageW(window, EM_LINESCROLL, 0, lines);
    });
}

bool CKestrelDlg::messageBox(const std::u16string &message, const std::u16string &caption, MessageBoxKind kind) {
    bool result = false;
    OnUiThread([&] {
        // The responder takes the place of the box but still runs on the UI thread, and its answer
        // goes back to the asking thread in the same way.
        if (responder_) {
            result = responder_(message, caption, kind);
            return;
        }
        result = ShowMessageBox(hwnd_, message, caption, kind);
    });
    return result;
}

bool CKestrelDlg::ShowMessageBox(HWND owner, const std::u16string &message, const std::u16string &caption,
                                 MessageBoxKind kind) {
    const std::wstring title = caption.empty() ? ProgramName() : WideFrom(caption);
    const UINT buttons = kind == MessageBoxKind::YesNo ? MB_YESNO : MB_OK;
    // MessageBoxW offers no way to name its buttons, so a hook limited to this thread changes them
    // when the box is activated. It has to be in place before the call, which returns only after
    // the answer.
    relabelHook = SetWindowsHookExW(WH_CBT, RelabelMessageBox, nullptr, GetCurrentThreadId());
    const int answer = MessageBoxW(owner, WideFrom(message).c_str(), title.c_str(), buttons);
    // Still set only if no box was activated, for instance because it could not be created; the
    // hook must not stay behind and relabel a later dialog.
    if (relabelHook != nullptr) {
        UnhookWindowsHookEx(relabelHook);
        relabelHook = nullptr;
    }
    // A failed MessageBoxW returns 0 and so counts as a refusal, the same as No.
    return answer == IDOK || answer == IDYES;
}
