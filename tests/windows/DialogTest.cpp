// The Windows main window in process: every control against the template it was made from,
// the state after start-up, the seam driven from worker threads, the about box from the
// system menu, and a close while a job runs. The simulated production line's comm.dll stands
// in for the scanners.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "kestrel/app/DialogTemplate.h"
#include "kestrel/app/win32/DialogBuilder.h"
#include "kestrel/app/win32/KestrelDlg.h"
#include "kestrel/app/win32/TextFit.h"
#include "kestrel/base/Wide.h"
#include "kestrel/firmware/Catalogue.h"

namespace {

using namespace kestrel;
using namespace kestrel::app;

// Longer than anything here takes; reaching it means the window stopped answering.
constexpr auto kBound = std::chrono::seconds(60);

std::wstring nativePath(const char *path) {
    std::wstring text;
    for (const char *c = path; *c != '\0'; ++c)
        text.push_back(*c == '/' ? L'\\' : static_cast<wchar_t>(*c));
    return text;
}

std::wstring windowText(HWND window) {
    wchar_t text[512] = {};
    GetWindowTextW(window, text, 512);
    return text;
}

std::wstring className(HWND window) {
    wchar_t name[64] = {};
    GetClassNameW(window, name, 64);
    return name;
}

std::wstring wide(std::string_view utf8) { return WideFromUtf8(utf8); }

// Serves the thread's messages, with the dialog manager's keyboard handling, until `done`.
bool pumpUntil(HWND dialog, const std::function<bool()> &done) {
    const auto end = std::chrono::steady_clock::now() + kBound;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        MSG message;
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            if (dialog == nullptr || !IsWindow(dialog) || !IsDialogMessageW(dialog, &message)) {
                TranslateMessage(&message);
                DispatchMessageW(&message);
            }
        }
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 5, QS_ALLINPUT);
    }
    return true;
}

struct ShownBox {
    std::u16string text, caption;
    MessageBoxKind kind;
    DWORD thread; // the thread that showed it
};

class DialogTest : public ::testing::Test {
protected:
    void SetUp() override {
        _putenv_s("KESTREL_SIM_PROFILE", "instant");
        _putenv_s("KESTREL_SIM_SCENARIO", "blank");
        _putenv_s("KESTREL_SIM_ARRIVAL_MS", "0");
        _putenv_s("KESTREL_SIM_REPORT", "");
    }
    void TearDown() override {
        release = true;
        if (dialog && !dialog->closed()) {
            PostMessageW(hwnd, WM_CLOSE, 0, 0);
            pumpUntil(hwnd, [this] { return dialog->closed(); });
        }
        dialog.reset();
    }

    // Opens the window over the simulated line's comm.dll (or `commDll`); `hwnd` stays null
    // when the window closed during its start-up.
    void Open(const char *commDll = KESTREL_SIM_COMM_DLL, std::function<void(Hub &)> more = {}) {
        const std::wstring library = nativePath(commDll);
        dialog = std::make_unique<CKestrelDlg>(GetModuleHandleW(nullptr), [library, more](Hub &hub) {
            std::string narrow(library.begin(), library.end());
            hub.bindLinkLibraryFrom(narrow.c_str());
            if (more)
                more(hub);
        });
        dialog->setMessageBoxResponder(
            [this](const std::u16string &text, const std::u16string &caption, MessageBoxKind kind) {
                boxes.push_back({text, caption, kind, GetCurrentThreadId()});
                return true;
            });
        hwnd = dialog->Create();
        if (hwnd != nullptr)
            ShowWindow(hwnd, SW_SHOW);
    }
    void OpenOnTheLine(std::function<void(Hub &)> more = {}) {
        Open(KESTREL_SIM_COMM_DLL, std::move(more));
        ASSERT_NE(hwnd, nullptr) << GetLastError();
    }
    // The window on the line with a job that stops in its first pause until `release`.
    void OpenWithAHeldJob() {
        OpenOnTheLine([this](Hub &hub) {
            hub.setPauseFunction([this](unsigned) {
                held = true;
                while (!release)
                    Sleep(1);
            });
        });
    }
    std::atomic<bool> held{false}, release{false};

    HWND item(int id) const { return GetDlgItem(hwnd, id); }

    std::unique_ptr<CKestrelDlg> dialog;
    HWND hwnd = nullptr;
    std::vector<ShownBox> boxes;
};

// What the template's flags must become, written out here rather than taken from the builder.
struct ExpectedWindow {
    const wchar_t *className;
    DWORD mustHave;
    DWORD mustNotHave;
};

ExpectedWindow expectedFor(const ControlTemplate &c) {
    const std::uint32_t f = c.styles;
    auto bit = [f](std::uint32_t flag, DWORD style) { return (f & flag) ? style : 0; };
    auto notBit = [f](std::uint32_t flag, DWORD style) { return (f & flag) ? 0 : style; };
    switch (c.kind) {
    case ControlKind::Edit:
        return {L"Edit",
                WS_TABSTOP | ES_AUTOHSCROLL | bit(kMultiLine, ES_MULTILINE) | bit(kReadOnly, ES_READONLY) |
                    bit(kVerticalScroll, WS_VSCROLL) | notBit(kNoBorder, WS_BORDER) | bit(kDigitsOnly, ES_NUMBER) |
                    bit(kRightAligned, ES_RIGHT),
                notBit(kMultiLine, ES_MULTILINE) | notBit(kReadOnly, ES_READONLY) | bit(kNoBorder, WS_BORDER) |
                    notBit(kDigitsOnly, ES_NUMBER) | notBit(kRightAligned, ES_RIGHT)};
    case ControlKind::DropList:
        // The vertical scroll bar is the drop-down list's: the combo box takes it off its own style.
        return {L"ComboBox", WS_TABSTOP | CBS_DROPDOWNLIST | CBS_SORT, 0};
    case ControlKind::PushButton:
        return {L"Button", WS_TABSTOP | bit(kDefaultButton, BS_DEFPUSHBUTTON),
                notBit(kDefaultButton, BS_DEFPUSHBUTTON)};
    case ControlKind::CheckBox:
        return {L"Button", WS_TABSTOP | BS_AUTOCHECKBOX, 0};
    case ControlKind::GroupBox:
        return {L"Button", BS_GROUPBOX, WS_TABSTOP};
    case ControlKind::Label:
        return {L"Static", bit(kNoPrefix, SS_NOPREFIX), WS_TABSTOP | SS_ICON};
    case ControlKind::Icon:
        return {L"Static", SS_ICON, WS_TABSTOP};
    }
    return {L"", 0, 0};
}

// The children of `dialog` in creation order, which is the template's order.
std::vector<HWND> childrenOf(HWND dialog) {
    std::vector<HWND> children;
    for (HWND child = GetWindow(dialog, GW_CHILD); child != nullptr; child = GetWindow(child, GW_HWNDNEXT))
        children.push_back(child);
    return children;
}

// Each control of `table`, in order: class, identifier, style bits, rectangle (MapDialogRect of
// the template's), and the text of those that carry one in the template.
void expectControlsMatch(HWND dialog, std::span<const ControlTemplate> table) {
    const std::vector<HWND> children = childrenOf(dialog);
    ASSERT_EQ(children.size(), table.size());
    for (std::size_t i = 0; i < table.size(); ++i) {
        const ControlTemplate &c = table[i];
        HWND child = children[i];
        SCOPED_TRACE(testing::Message() << "control " << i << " id " << c.id);
        const ExpectedWindow expected = expectedFor(c);
        EXPECT_EQ(_wcsicmp(className(child).c_str(), expected.className), 0) << "class";
        if (c.id != kNoId) {
            EXPECT_EQ(GetDlgCtrlID(child), c.id);
        }
        DWORD style = static_cast<DWORD>(GetWindowLongW(child, GWL_STYLE));
        // The dialog manager draws an edit's border as a sunken client edge.
        if (GetWindowLongW(child, GWL_EXSTYLE) & WS_EX_CLIENTEDGE)
            style |= WS_BORDER;
        EXPECT_EQ(style & expected.mustHave, expected.mustHave) << std::hex << style;
        EXPECT_EQ(style & expected.mustNotHave, 0u) << std::hex << style;

        // Position and size are converted each on its own, as the dialog manager does.
        RECT position{c.rect.x, c.rect.y, 0, 0};
        RECT size{0, 0, c.rect.width, c.rect.height};
        MapDialogRect(dialog, &position);
        MapDialogRect(dialog, &size);
        RECT got;
        GetWindowRect(child, &got);
        MapWindowPoints(HWND_DESKTOP, dialog, reinterpret_cast<POINT *>(&got), 2);
        EXPECT_EQ(got.left, position.left);
        EXPECT_EQ(got.top, position.top);
        if (c.kind == ControlKind::Label || c.kind == ControlKind::CheckBox) {
            // At least the template's width, wider only as far as its text needs.
            EXPECT_GE(got.right - got.left, size.right);
            EXPECT_GE(got.right - got.left, win32::TextWidthOf(child)) << "text cut off";
            if (got.right - got.left > size.right) {
                EXPECT_LE(got.right - got.left, win32::TextWidthOf(child));
            }
        } else if (c.kind != ControlKind::Icon) { // an icon control takes the icon's size
            EXPECT_EQ(got.right - got.left, size.right);
        }
        if (c.kind != ControlKind::DropList && c.kind != ControlKind::Icon) { // a closed list: its font's height
            EXPECT_EQ(got.bottom - got.top, size.bottom);
        }
        if (c.kind != ControlKind::Edit && c.kind != ControlKind::DropList && c.kind != ControlKind::Icon) {
            EXPECT_EQ(windowText(child), wide(c.text));
        }
    }
}

TEST_F(DialogTest, ControlsMatchTheTemplateAndTabInItsOrder) {
    OpenOnTheLine();
    ASSERT_FALSE(HasFailure());
    expectControlsMatch(hwnd, MainDialogTemplate());

    // Client area of 279 by 229 dialog units; frame styles of the template.
    RECT size{0, 0, kMainDialogSize.width, kMainDialogSize.height};
    MapDialogRect(hwnd, &size);
    RECT client;
    GetClientRect(hwnd, &client);
    EXPECT_EQ(client.right, size.right);
    EXPECT_EQ(client.bottom, size.bottom);
    const DWORD style = static_cast<DWORD>(GetWindowLongW(hwnd, GWL_STYLE));
    for (DWORD bit : {static_cast<DWORD>(WS_POPUP), static_cast<DWORD>(WS_CAPTION), static_cast<DWORD>(WS_SYSMENU),
                      static_cast<DWORD>(WS_MINIMIZEBOX)})
        EXPECT_EQ(style & bit, bit) << std::hex << bit;
    EXPECT_EQ(style & WS_MAXIMIZEBOX, 0u);
    EXPECT_TRUE(GetWindowLongW(hwnd, GWL_EXSTYLE) & WS_EX_APPWINDOW);
    EXPECT_EQ(windowText(hwnd), L"Kestrel升级工具 (模拟产线)") << "the simulated line says so";

    // The dialog font of the template, and the fixed-pitch font on the five boxes.
    LOGFONTW font{};
    GetObjectW(reinterpret_cast<HFONT>(SendMessageW(hwnd, WM_GETFONT, 0, 0)), sizeof font, &font);
    EXPECT_STREQ(font.lfFaceName, L"MS Shell Dlg");
    for (int id : {IDC_FREQ, IDC_BEEP_LEN, IDC_DATE, IDC_VERSION, IDC_MSG_VIEW}) {
        SCOPED_TRACE(id);
        HFONT fixed = reinterpret_cast<HFONT>(SendMessageW(item(id), WM_GETFONT, 0, 0));
        EXPECT_EQ(fixed, dialog->fixedFont());
        GetObjectW(fixed, sizeof font, &font);
        EXPECT_STREQ(font.lfFaceName, L"Courier New");
        EXPECT_EQ(font.lfHeight, 15); // at 96 dpi
        EXPECT_EQ(font.lfWidth, 8);
        EXPECT_EQ(font.lfPitchAndFamily & 3, FIXED_PITCH);
    }

    EXPECT_EQ(GetFocus(), item(IDC_MSG_VIEW)) << "focus on the first tab stop";
    DWORD selStart = 1, selEnd = 0;
    SendMessageW(item(IDC_MSG_VIEW), EM_GETSEL, reinterpret_cast<WPARAM>(&selStart), reinterpret_cast<LPARAM>(&selEnd));
    EXPECT_EQ(selStart, selEnd) << "nothing selected in the message view";
    EXPECT_GT(GetWindowTextLengthW(item(IDC_MSG_VIEW)), 0) << "a selection of an empty view would prove nothing";
    // Tab order, with every control enabled and shown: the template's edits, lists, buttons and
    // check boxes in template order, and round again.
    std::vector<HWND> stops;
    for (const ControlTemplate &c : MainDialogTemplate()) {
        if (c.kind == ControlKind::GroupBox || c.kind == ControlKind::Label || c.kind == ControlKind::Icon)
            continue;
        EnableWindow(item(c.id), TRUE);
        ShowWindow(item(c.id), SW_SHOW);
        stops.push_back(item(c.id));
    }
    ASSERT_EQ(stops.size(), 18u);
    for (std::size_t i = 0; i < stops.size(); ++i)
        EXPECT_EQ(GetDlgCtrlID(GetNextDlgTabItem(hwnd, stops[i], FALSE)), GetDlgCtrlID(stops[(i + 1) % stops.size()]))
            << "after " << GetDlgCtrlID(stops[i]);
    EXPECT_EQ(GetNextDlgTabItem(hwnd, stops.front(), TRUE), stops.back());
}

TEST_F(DialogTest, StateAfterStartUpIsTheShippedModelsAndTheSystemMenuHasTheAboutEntry) {
    OpenOnTheLine();
    ASSERT_FALSE(HasFailure());
    struct Expected {
        int id;
        bool enabled, shown;
    };
    const Expected controls[] = {
        {IDC_MODEL, false, true},       {IDC_FREQ, false, true},         {IDC_BEEP_LEN, false, true},
        {IDC_DATE, false, true},        {IDC_VERSION, false, true},      {IDC_IFACE, false, true},
        {IDC_BAUD, false, true},        {IDC_LANG, false, true},         {IDC_INDEX, false, true},
        {IDC_CHANNEL, true, false},     {IDC_FORCE, false, true},        {IDC_LONG_PRESS, false, true},
        {IDC_CONFIG_ONLY, false, true}, {IDC_USE_DEFAULTS, false, true}, {IDC_START, true, true},
        {IDC_CLEAR_COUNT, true, true},  {IDC_MSG_VIEW, true, true},      {IDC_COUNT, true, true},
    };
    for (const Expected &c : controls) {
        SCOPED_TRACE(c.id);
        ASSERT_NE(item(c.id), nullptr);
        EXPECT_EQ(IsWindowEnabled(item(c.id)) != FALSE, c.enabled);
        EXPECT_EQ((GetWindowLongW(item(c.id), GWL_STYLE) & WS_VISIBLE) != 0, c.shown);
    }
    EXPECT_EQ(IsDlgButtonChecked(hwnd, IDC_FORCE), BST_CHECKED);
    EXPECT_EQ(IsDlgButtonChecked(hwnd, IDC_USE_DEFAULTS), BST_CHECKED);
    EXPECT_EQ(IsDlgButtonChecked(hwnd, IDC_CONFIG_ONLY), BST_UNCHECKED);
    EXPECT_EQ(IsDlgButtonChecked(hwnd, IDC_LONG_PRESS), BST_UNCHECKED);
    const std::wstring prompt = wide(ModelTable()[0].selectPrompt);
    EXPECT_TRUE(windowText(item(IDC_MSG_VIEW)) == prompt) << "the select prompt replaced the loading line";
    EXPECT_EQ(windowText(item(IDC_COUNT)), L"0");
    EXPECT_EQ(windowText(item(IDC_BEEP_LEN)), L"100");
    EXPECT_EQ(SendMessageW(item(IDC_BAUD), CB_GETCOUNT, 0, 0), 9);
    EXPECT_EQ(dialog->text(IDC_BAUD), u"9600");
    EXPECT_EQ(SendMessageW(item(IDC_LANG), CB_GETCOUNT, 0, 0), 26);
    EXPECT_EQ(dialog->selection(IDC_LANG), 0);
    EXPECT_EQ(dialog->text(IDC_INDEX), u"第 1 个");
    EXPECT_EQ(SendMessageW(item(IDC_CHANNEL), EM_GETLIMITTEXT, 0, 0), kChannelMaxChars);
    const int channel = _wtoi(windowText(item(IDC_CHANNEL)).c_str());
    EXPECT_GE(channel, 0);
    EXPECT_LE(channel, 80);
    EXPECT_TRUE(boxes.empty()) << "no message box at a normal start";

    EXPECT_NE(SendMessageW(hwnd, WM_GETICON, ICON_BIG, 0), 0);
    EXPECT_NE(SendMessageW(hwnd, WM_GETICON, ICON_SMALL, 0), 0);
    EXPECT_NE(SendMessageW(hwnd, WM_QUERYDRAGICON, 0, 0), 0);

    HMENU menu = GetSystemMenu(hwnd, FALSE);
    const int count = GetMenuItemCount(menu);
    ASSERT_GE(count, 2);
    EXPECT_EQ(GetMenuItemID(menu, count - 1), static_cast<UINT>(kAboutCommandId));
    wchar_t entry[64] = {};
    GetMenuStringW(menu, count - 1, entry, 64, MF_BYPOSITION);
    EXPECT_STREQ(entry, L"关于 Kestrel(&A)...");
    MENUITEMINFOW separator{};
    separator.cbSize = sizeof separator;
    separator.fMask = MIIM_FTYPE;
    GetMenuItemInfoW(menu, count - 2, TRUE, &separator);
    EXPECT_TRUE(separator.fType & MFT_SEPARATOR);
}

// Over the real comm.dll the title is the program's own, without the simulated line's mark.
TEST_F(DialogTest, OverTheRealCommDllTheTitleIsThePlainOne) {
    Open(KESTREL_COMM_DLL);
    ASSERT_NE(hwnd, nullptr) << GetLastError();
    EXPECT_TRUE(boxes.empty());
    EXPECT_EQ(windowText(hwnd), L"Kestrel升级工具");
}

TEST_F(DialogTest, WithoutACompleteCommDllTheBoxIsShownAndTheWindowCloses) {
    for (const char *library : {"no-such-folder/comm.dll", KESTREL_INCOMPLETE_COMM_DLL}) {
        SCOPED_TRACE(library);
        boxes.clear();
        Open(library);
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].text, u"未发现comm.dll");
        EXPECT_EQ(boxes[0].caption, u""); // the program's name
        EXPECT_EQ(boxes[0].kind, MessageBoxKind::Ok);
        EXPECT_TRUE(dialog->closed());
        EXPECT_TRUE(hwnd == nullptr || !IsWindow(hwnd)) << "closed before it could be used";
        EXPECT_EQ(dialog->window(), nullptr);
        dialog.reset();
    }
    EXPECT_STREQ(CKestrelDlg::ProgramName().c_str(), L"windows_app_dialog_test");
}

// Seam calls from two worker threads reach the controls through the UI thread, which keeps
// serving its messages meanwhile; each caller sees its own change done when its call returns.
TEST_F(DialogTest, SeamCallsFromWorkerThreadsAreCarriedOutOnTheUiThread) {
    OpenOnTheLine();
    ASSERT_FALSE(HasFailure());
    std::atomic<int> finished{0};
    std::u16string readBack, baudRead;
    int selectionRead = -2;
    bool checkedRead = true;
    std::thread job([&] {
        dialog->setListEntries(IDC_INDEX, {u"甲", u"乙", u"丙"});
        dialog->setSelection(IDC_INDEX, 2);
        dialog->setSelection(IDC_BAUD, 99); // out of range: nothing selected
        dialog->setText(IDC_MSG_VIEW, u"第一行\r\n第二行\r\n");
        dialog->scrollToLastLine(IDC_MSG_VIEW);
        dialog->setChecked(IDC_FORCE, false);
        dialog->setEnabled(IDC_START, false);
        readBack = dialog->text(IDC_INDEX);
        selectionRead = dialog->selection(IDC_BAUD);
        checkedRead = dialog->checked(IDC_FORCE);
        dialog->messageBox(u"确认清零？", u"警告!", MessageBoxKind::YesNo);
        ++finished;
    });
    std::thread poller([&] {
        for (int n = 1; n <= 50; ++n) {
            const std::string number = std::to_string(n);
            dialog->setText(IDC_COUNT, std::u16string(number.begin(), number.end()));
        }
        dialog->setVisible(IDC_CHANNEL, true);
        baudRead = dialog->text(IDC_START);
        ++finished;
    });
    const bool served = pumpUntil(hwnd, [&] { return finished == 2; });
    job.join();
    poller.join();
    ASSERT_TRUE(served);

    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].thread, GetCurrentThreadId()) << "a worker's message box is shown by the UI thread";
    EXPECT_EQ(readBack, u"丙");
    EXPECT_EQ(selectionRead, -1);
    EXPECT_FALSE(checkedRead);
    EXPECT_EQ(baudRead, u"开始更新");
    EXPECT_EQ(SendMessageW(item(IDC_INDEX), CB_GETCOUNT, 0, 0), 3);
    EXPECT_EQ(SendMessageW(item(IDC_INDEX), CB_GETCURSEL, 0, 0), 2);
    EXPECT_EQ(SendMessageW(item(IDC_BAUD), CB_GETCURSEL, 0, 0), CB_ERR);
    EXPECT_EQ(windowText(item(IDC_MSG_VIEW)), L"第一行\r\n第二行\r\n");
    EXPECT_EQ(windowText(item(IDC_COUNT)), L"50");
    EXPECT_EQ(IsDlgButtonChecked(hwnd, IDC_FORCE), BST_UNCHECKED);
    EXPECT_FALSE(IsWindowEnabled(item(IDC_START)));
    EXPECT_TRUE(GetWindowLongW(item(IDC_CHANNEL), GWL_STYLE) & WS_VISIBLE);
}

// The system menu's entry opens the about box of template 100 (its modal loop runs on this
// thread; a worker reads it and presses OK).
TEST_F(DialogTest, AboutBoxOpensFromTheSystemMenu) {
    OpenOnTheLine();
    ASSERT_FALSE(HasFailure());
    std::atomic<bool> done{false};
    HWND about = nullptr;
    std::vector<std::wstring> texts;
    LONG okStyle = 0;
    std::thread look([&] {
        const auto end = std::chrono::steady_clock::now() + kBound;
        while (about == nullptr && std::chrono::steady_clock::now() < end) {
            HWND found = FindWindowW(L"#32770", L"关于 Kestrel");
            // Shown once its initialisation, and so its controls, are complete.
            if (found != nullptr && GetWindow(found, GW_OWNER) == hwnd && IsWindowVisible(found))
                about = found;
            else
                Sleep(10);
        }
        if (about != nullptr) {
            expectControlsMatch(about, AboutDialogTemplate());
            for (HWND child : childrenOf(about))
                texts.push_back(windowText(child));
            okStyle = GetWindowLongW(GetDlgItem(about, IDOK), GWL_STYLE);
            SendMessageW(GetDlgItem(about, IDOK), BM_CLICK, 0, 0);
        }
        done = true;
    });
    PostMessageW(hwnd, WM_SYSCOMMAND, kAboutCommandId, 0);
    const bool ended = pumpUntil(hwnd, [&] { return done && (about == nullptr || !IsWindow(about)); });
    look.join();
    ASSERT_TRUE(ended);
    ASSERT_NE(about, nullptr) << "no about box";
    ASSERT_EQ(texts.size(), AboutDialogTemplate().size());
    EXPECT_EQ(texts[1], L"Kestrel Tool  V:1601261320");
    EXPECT_EQ(texts[2], L"Copyright (C) 2016");
    EXPECT_EQ(texts[3], L"确定");
    EXPECT_EQ(okStyle & 0xF, BS_DEFPUSHBUTTON);
    EXPECT_TRUE(IsWindowEnabled(hwnd)) << "the main window is usable again";
}

// A close while the job runs does not block the window: it keeps serving the job's requests,
// the job ends after its current device, and the window closes when the job reports its end.
TEST_F(DialogTest, CloseWhileAJobRunsWaitsWithoutBlockingTheWindow) {
    OpenOnTheLine();
    ASSERT_FALSE(HasFailure());
    SendMessageW(item(IDC_START), BM_CLICK, 0, 0);
    ASSERT_TRUE(dialog->hub().jobRunning());
    ASSERT_TRUE(pumpUntil(hwnd, [&] { return _wtoi(windowText(item(IDC_COUNT)).c_str()) >= 1; }));
    EXPECT_EQ(windowText(item(IDC_START)), L"点击停止");

    PostMessageW(hwnd, WM_KEYDOWN, VK_ESCAPE, 0); // Esc takes the close procedure too
    ASSERT_TRUE(pumpUntil(hwnd, [&] { return dialog->closePending() || dialog->closed(); }));
    // Start is refused while the close waits.
    if (!dialog->closed())
        SendMessageW(item(IDC_START), BM_CLICK, 0, 0);
    ASSERT_TRUE(pumpUntil(nullptr, [&] { return dialog->closed(); }));
    EXPECT_FALSE(dialog->hub().jobRunning());
    EXPECT_FALSE(IsWindow(hwnd));
}

} // namespace

namespace {

// Serves the thread's messages until none is left: what was posted before has been handled.
void drain(HWND dialog) {
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        if (!IsDialogMessageW(dialog, &message)) {
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
    }
}

void pressKey(HWND window, WPARAM key) {
    PostMessageW(window, WM_KEYDOWN, key, 0);
    PostMessageW(window, WM_KEYUP, key, 0);
}

// Enter in an edit box closes nothing and keeps what was typed; Enter on a focused button
// presses it.
TEST_F(DialogTest, EnterInAnEditBoxKeepsTheWindowAndOnAButtonPressesIt) {
    OpenOnTheLine();
    ASSERT_FALSE(HasFailure());
    EnableWindow(item(IDC_FREQ), TRUE);
    // Focus moves as Tab moves it (the dialog manager keeps the default button in step).
    SendMessageW(hwnd, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(item(IDC_FREQ)), TRUE);
    SetWindowTextW(item(IDC_FREQ), L"3000");
    pressKey(item(IDC_FREQ), VK_RETURN);
    drain(hwnd);
    EXPECT_FALSE(dialog->closed());
    EXPECT_TRUE(IsWindow(hwnd));
    EXPECT_EQ(windowText(item(IDC_FREQ)), L"3000");

    SendMessageW(hwnd, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(item(IDC_CLEAR_COUNT)), TRUE);
    pressKey(item(IDC_CLEAR_COUNT), VK_RETURN);
    drain(hwnd);
    ASSERT_EQ(boxes.size(), 1u) << "the clear-count button was pressed";
    EXPECT_EQ(boxes[0].text, u"确认清零？");
    EXPECT_FALSE(dialog->closed());
}

// A stop that waits for the device under way disables start/stop (caption kept) and shows the
// busy cursor; a second press does nothing; the job's end restores both.
TEST_F(DialogTest, PendingStopIsShownUntilTheJobEnds) {
    OpenWithAHeldJob();
    ASSERT_FALSE(HasFailure());
    SendMessageW(item(IDC_START), BM_CLICK, 0, 0);
    ASSERT_TRUE(pumpUntil(hwnd, [&] { return held.load(); }));
    ASSERT_TRUE(dialog->hub().jobRunning());

    SendMessageW(item(IDC_START), BM_CLICK, 0, 0); // stop
    EXPECT_TRUE(dialog->pending());
    EXPECT_FALSE(IsWindowEnabled(item(IDC_START)));
    EXPECT_EQ(windowText(item(IDC_START)), L"点击停止");
    EXPECT_TRUE(SendMessageW(hwnd, WM_SETCURSOR, reinterpret_cast<WPARAM>(hwnd), MAKELPARAM(HTCLIENT, WM_MOUSEMOVE)));
    EXPECT_EQ(GetCursor(), LoadCursorW(nullptr, IDC_WAIT));
    // A press already queued: ignored, no new job, no second stop.
    SendMessageW(hwnd, WM_COMMAND, MAKEWPARAM(IDC_START, BN_CLICKED), reinterpret_cast<LPARAM>(item(IDC_START)));
    EXPECT_TRUE(dialog->pending());

    release = true;
    ASSERT_TRUE(pumpUntil(hwnd, [&] { return !dialog->pending(); }));
    EXPECT_FALSE(dialog->hub().jobRunning());
    EXPECT_TRUE(IsWindowEnabled(item(IDC_START)));
    EXPECT_EQ(windowText(item(IDC_START)), L"开始更新");
    EXPECT_FALSE(SendMessageW(hwnd, WM_SETCURSOR, reinterpret_cast<WPARAM>(hwnd), MAKELPARAM(HTCLIENT, WM_MOUSEMOVE)));
    EXPECT_FALSE(dialog->closed());
}

// A close while the device is under way shows as pending too; a second close request does
// nothing more; the window closes at the job's end.
TEST_F(DialogTest, PendingCloseIsShownAndASecondRequestChangesNothing) {
    OpenWithAHeldJob();
    ASSERT_FALSE(HasFailure());
    SendMessageW(item(IDC_START), BM_CLICK, 0, 0);
    ASSERT_TRUE(pumpUntil(hwnd, [&] { return held.load(); }));

    SendMessageW(hwnd, WM_CLOSE, 0, 0);
    EXPECT_TRUE(dialog->closePending());
    EXPECT_TRUE(dialog->pending());
    EXPECT_FALSE(IsWindowEnabled(item(IDC_START)));
    SendMessageW(hwnd, WM_SYSCOMMAND, SC_CLOSE, 0); // Alt+F4 / the close box
    EXPECT_TRUE(IsWindow(hwnd));
    EXPECT_FALSE(dialog->closed());

    release = true;
    ASSERT_TRUE(pumpUntil(nullptr, [&] { return dialog->closed(); }));
    EXPECT_FALSE(IsWindow(hwnd));
    EXPECT_FALSE(dialog->hub().jobRunning());
}

// Real message boxes: the program's name or the given caption, and buttons in the window's
// language whatever the system's is.
TEST_F(DialogTest, MessageBoxesSpeakTheWindowsLanguage) {
    OpenOnTheLine();
    ASSERT_FALSE(HasFailure());
    dialog->setMessageBoxResponder({});
    struct Case {
        std::u16string caption;
        MessageBoxKind kind;
        std::wstring shownCaption;
        std::vector<std::pair<int, std::wstring>> buttons;
        int press;
        bool answer;
    };
    const Case cases[] = {
        {u"", MessageBoxKind::Ok, L"windows_app_dialog_test", {{IDOK, L"确定"}}, IDOK, true},
        {u"警告!", MessageBoxKind::YesNo, L"警告!", {{IDYES, L"是"}, {IDNO, L"否"}}, IDNO, false},
        {u"警告!", MessageBoxKind::YesNo, L"警告!", {{IDYES, L"是"}, {IDNO, L"否"}}, IDYES, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << static_cast<int>(c.press));
        std::vector<std::wstring> labels;
        std::thread look([&] {
            HWND box = nullptr;
            const auto end = std::chrono::steady_clock::now() + kBound;
            while (std::chrono::steady_clock::now() < end) {
                box = FindWindowW(L"#32770", c.shownCaption.c_str());
                if (box != nullptr && IsWindowVisible(box))
                    break;
                box = nullptr;
                Sleep(10);
            }
            if (box == nullptr)
                return;
            for (const auto &[id, label] : c.buttons) {
                (void)label;
                labels.push_back(windowText(GetDlgItem(box, id)));
            }
            SendMessageW(GetDlgItem(box, c.press), BM_CLICK, 0, 0);
        });
        const bool answer = dialog->messageBox(u"确认清零？", c.caption, c.kind);
        look.join();
        ASSERT_EQ(labels.size(), c.buttons.size()) << "no box seen";
        for (std::size_t i = 0; i < labels.size(); ++i)
            EXPECT_EQ(labels[i], c.buttons[i].second);
        EXPECT_EQ(answer, c.answer);
    }
}

} // namespace

namespace {

INT_PTR CALLBACK PlainDialog(HWND, UINT message, WPARAM, LPARAM) { return message == WM_INITDIALOG; }

// A label too narrow for its text grows to the right: to its text's width when nothing is
// beside it, else up to the control beside it in its row or the frame around it.
TEST(TextFit, LabelsGrowAsFarAsTheirRowAllows) {
    using K = ControlKind;
    // Long enough not to fit in 40 dialog units in whichever font wine picks for the dialog.
    const std::string_view longText = "一二三四五六七八九十一二三四五六七八九十";
    const ControlTemplate controls[] = {
        {10, K::Label, {10, 10, 10, 8}, kStyleNone, longText}, // an edit box beside it
        {11, K::Edit, {40, 8, 40, 12}, kStyleNone, ""},
        {12, K::Label, {10, 30, 10, 8}, kStyleNone, "一二三"}, // free to its right
        {13, K::GroupBox, {5, 45, 40, 24}, kStyleNone, "框"},
        {14, K::Label, {10, 55, 10, 8}, kStyleNone, longText},     // inside a frame
        {15, K::CheckBox, {10, 75, 12, 10}, kStyleNone, longText}, // free to its right
        {16, K::Label, {10, 90, 60, 8}, kStyleNone, "一"},         // wide enough already
    };
    const std::vector<DWORD> dialogTemplate = win32::BuildDialogTemplate(
        {{0, 0, 200, 110}, WS_POPUP | WS_CAPTION, 0, "fit"}, controls);
    HWND dialog = CreateDialogIndirectParamW(GetModuleHandleW(nullptr),
                                             reinterpret_cast<const DLGTEMPLATE *>(dialogTemplate.data()), nullptr,
                                             PlainDialog, 0);
    ASSERT_NE(dialog, nullptr);
    auto rectOf = [dialog](int id) {
        RECT r;
        GetWindowRect(GetDlgItem(dialog, id), &r);
        MapWindowPoints(HWND_DESKTOP, dialog, reinterpret_cast<POINT *>(&r), 2);
        return r;
    };
    auto pixels = [dialog](int dialogUnits) {
        RECT r{0, 0, dialogUnits, 0};
        MapDialogRect(dialog, &r);
        return static_cast<int>(r.right);
    };
    ASSERT_GT(win32::TextWidthOf(GetDlgItem(dialog, 10)), pixels(40)) << "the fixture's text must not fit";
    win32::FitTextsOfDialog(dialog);

    const RECT beside = rectOf(10);
    EXPECT_GT(beside.right, pixels(20));
    EXPECT_LT(beside.right, rectOf(11).left) << "stops before the edit box";
    EXPECT_GE(beside.right, rectOf(11).left - pixels(4));

    const RECT free = rectOf(12);
    EXPECT_EQ(free.right - free.left, win32::TextWidthOf(GetDlgItem(dialog, 12)));

    const RECT framed = rectOf(14);
    EXPECT_LT(framed.right, rectOf(13).right) << "stays inside its frame";
    EXPECT_GT(framed.right, pixels(20));

    const RECT check = rectOf(15);
    EXPECT_EQ(check.right - check.left, win32::TextWidthOf(GetDlgItem(dialog, 15)));

    EXPECT_EQ(rectOf(16).right - rectOf(16).left, pixels(60)) << "a wide enough label keeps its width";
    EXPECT_EQ(rectOf(11).left, pixels(40)) << "nothing else moves";
    DestroyWindow(dialog);
}

} // namespace
