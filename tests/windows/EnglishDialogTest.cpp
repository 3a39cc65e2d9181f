// The Windows window in English. Its dialog cannot grow as the GTK one does (only a label or
// check box widens, up to its neighbour), so every English caption, label and list entry must
// fit the rectangle of its control as the dialog manager made it, measured in the control's
// own font.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "kestrel/app/DialogTemplate.h"
#include "kestrel/app/win32/AboutDlg.h"
#include "kestrel/app/win32/DialogBuilder.h"
#include "kestrel/app/win32/KestrelDlg.h"
#include "kestrel/app/win32/TextFit.h"
#include "kestrel/base/Utf.h"
#include "kestrel/base/Wide.h"
#include "kestrel/i18n/Translation.h"

namespace {

using namespace kestrel;
using namespace kestrel::app;

// Builds a Windows path by turning each '/' into a backslash, so "sim/comm.dll" becomes
// "sim\comm.dll". Each char is widened on its own with no code page applied, which suits ASCII
// paths.
std::wstring nativePath(const char *path) {
    std::wstring text;
    for (const char *c = path; *c != '\0'; ++c)
        text.push_back(*c == '/' ? L'\\' : static_cast<wchar_t>(*c));
    return text;
}

// The buffer starts zeroed, so a window with no text gives an empty string. Text past 511
// characters is cut.
std::wstring windowText(HWND window) {
    wchar_t text[512] = {};
    GetWindowTextW(window, text, 512);
    return text;
}

// wchar_t is one UTF-16 unit on Windows, so copying unit by unit keeps surrogate pairs intact.
std::string utf8(const std::wstring &text) { return Utf8FromUtf16(std::u16string(text.begin(), text.end())); }

// The second range matters as much as the first: full-width punctuation such as U+FF0C or U+FF01
// lies outside the ideograph block and would otherwise pass as English.
bool hasChinese(const std::wstring &text) {
    for (wchar_t unit : text)
        if ((unit >= 0x2E80 && unit <= 0x9FFF) || (unit >= 0xFF00 && unit <= 0xFFEF))
            return true;
    return false;
}

// Pixels `text` takes in the font of `control`, '&' mnemonics as the control draws them.
int textWidth(HWND control, const std::wstring &text, bool prefix) {
    // A fresh DC carries the system font, so the control's own font has to be selected before
    // measuring.
    HDC dc = GetDC(control);
    HGDIOBJ old = SelectObject(dc, reinterpret_cast<HGDIOBJ>(SendMessageW(control, WM_GETFONT, 0, 0)));
    RECT r{0, 0, 0, 0};
    // DT_CALCRECT only sizes the rectangle and draws nothing. With `prefix` set, "&Start" measures
    // as "Start"; without it the '&' counts as a visible character.
    DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &r,
              DT_CALCRECT | DT_SINGLELINE | (prefix ? 0u : static_cast<UINT>(DT_NOPREFIX)));
    // The font belongs to the control, so it is taken out of the DC before the DC is released.
    SelectObject(dc, old);
    ReleaseDC(control, dc);
    return r.right - r.left;
}

int widthOf(HWND window) {
    RECT r;
    GetWindowRect(window, &r);
    return r.right - r.left;
}

// Walks the direct children in z-order, which for a fresh dialog is the order its template lists
// them. expectEnglishFits relies on this to pair child i with table row i.
std::vector<HWND> childrenOf(HWND dialog) {
    std::vector<HWND> children;
    for (HWND child = GetWindow(dialog, GW_CHILD); child != nullptr; child = GetWindow(child, GW_HWNDNEXT))
        children.push_back(child);
    return children;
}

// Runs the calling thread's message loop until `done` holds, or returns false after 60 seconds. It
// must be called on the thread that owns the windows, since PeekMessageW sees only that thread's
// messages.
bool pumpUntil(const std::function<bool()> &done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        MSG message;
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
        // The 5 ms limit lets `done` be asked again even when no message arrives, as for a
        // condition on the clock or on a flag set by another thread.
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 5, QS_ALLINPUT);
    }
    return true;
}

// Each text of `dialog`, made from `table`, is English and fits its control.
void expectEnglishFits(HWND dialog, std::span<const ControlTemplate> table) {
    const std::vector<HWND> children = childrenOf(dialog);
    // Rows and children are matched by index, so a differing count would compare the wrong pairs.
    // A failure leaves this function only; the calling test goes on.
    ASSERT_EQ(children.size(), table.size());
    // Room a control's frame takes from its text: a button's edges, a list's arrow button, a
    // group box's caption indent.
    const int edge = 2 * GetSystemMetrics(SM_CXEDGE);
    const int arrow = GetSystemMetrics(SM_CXVSCROLL);
    for (std::size_t i = 0; i < table.size(); ++i) {
        const ControlTemplate &c = table[i];
        HWND child = children[i];
        const std::wstring text = windowText(child);
        SCOPED_TRACE(testing::Message() << "control " << i << " id " << c.id << " [" << utf8(text) << "]");
        EXPECT_FALSE(hasChinese(text));
        switch (c.kind) {
        case ControlKind::Label:
        case ControlKind::CheckBox:
            EXPECT_GE(widthOf(child), win32::TextWidthOf(child)) << "text cut off";
            break;
        case ControlKind::PushButton:
            // With an SM_CXEDGE of 2, `edge` is 4 and a button 75 pixels wide takes a caption of
            // up to 67.
            EXPECT_LE(textWidth(child, text, true) + 2 * edge, widthOf(child));
            break;
        case ControlKind::GroupBox:
            EXPECT_LE(textWidth(child, text, true) + 4 * edge, widthOf(child));
            break;
        case ControlKind::DropList: {
            // A list 100 pixels wide with a 17-pixel arrow and an `edge` of 4 leaves 75 for each
            // entry.
            const int room = widthOf(child) - arrow - 2 * edge;
            const auto count = static_cast<int>(SendMessageW(child, CB_GETCOUNT, 0, 0));
            for (int n = 0; n < count; ++n) {
                // CB_GETLBTEXT is given no buffer size, so entries have to stay below 256
                // characters.
                wchar_t entry[256] = {};
                SendMessageW(child, CB_GETLBTEXT, static_cast<WPARAM>(n), reinterpret_cast<LPARAM>(entry));
                EXPECT_FALSE(hasChinese(entry)) << utf8(entry);
                const int width = textWidth(child, entry, false);
                EXPECT_LE(width, room) << "list entry " << utf8(entry);
            }
            break;
        }
        default:
            break;
        }
    }
}

// Gives each test a live, visible main window in English, running on the test's own thread.
// Messages are handled only while a test or the fixture pumps them.
class EnglishDialogTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The language is chosen before the dialog is constructed, so all of its creation runs
        // with English selected.
        ASSERT_TRUE(SelectLanguage(Language::English)) << "the catalogue compiled into the program";
        _putenv_s("KESTREL_SIM_PROFILE", "instant");
        _putenv_s("KESTREL_SIM_SCENARIO", "blank");
        _putenv_s("KESTREL_SIM_ARRIVAL_MS", "0");
        const std::wstring library = nativePath(KESTREL_SIM_COMM_DLL);
        // `library` is captured by value, so the callback does not depend on this function's
        // local.
        dialog = std::make_unique<CKestrelDlg>(GetModuleHandleW(nullptr), [library](Hub &hub) {
            hub.bindLinkLibraryFrom(std::string(library.begin(), library.end()).c_str());
        });
        dialog->setMessageBoxResponder(
            [](const std::u16string &, const std::u16string &, MessageBoxKind) { return true; });
        hwnd = dialog->Create();
        ASSERT_NE(hwnd, nullptr) << "the window closed at start-up (no comm.dll?)";
        ShowWindow(hwnd, SW_SHOW);
        // What the window posted to itself while it opened (a refit after a scale change) is
        // done before anything is measured.
        const auto settled = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
        // The condition looks only at the clock, so this simply dispatches messages for 200 ms.
        pumpUntil([&] { return std::chrono::steady_clock::now() >= settled; });
    }
    void TearDown() override {
        // TearDown also runs after a failed assertion in SetUp, when `dialog` may still be null.
        // An open window is closed through its own WM_CLOSE handling before the object is
        // destroyed.
        if (dialog && !dialog->closed()) {
            PostMessageW(hwnd, WM_CLOSE, 0, 0);
            pumpUntil([this] { return dialog->closed(); });
        }
        dialog.reset();
        // The language outlives the dialog, so it is put back for tests that run later in the same
        // process.
        SelectLanguage(Language::Own);
    }
    std::unique_ptr<CKestrelDlg> dialog;
    HWND hwnd = nullptr;
};

TEST_F(EnglishDialogTest, EveryTextIsEnglishAndFitsItsControl) {
    EXPECT_EQ(windowText(hwnd), L"Kestrel Update Tool (simulated line)");
    EXPECT_EQ(windowText(GetDlgItem(hwnd, IDC_START)), L"Start");
    expectEnglishFits(hwnd, MainDialogTemplate());
    // The caption of a running job fits the button too.
    SetWindowTextW(GetDlgItem(hwnd, IDC_START), WideFromUtf8(tr("点击停止")).c_str());
    expectEnglishFits(hwnd, MainDialogTemplate());
}

// The message view does not wrap: a line wider than it is cut at its right edge. Every line the
// view can show in English (the prompts and each message of the catalogue) fits it, or is no
// wider than the widest line of the Chinese text it replaces, which the view cuts as well.
TEST_F(EnglishDialogTest, MessageViewLinesFitAsTheChineseOnesDo) {
    HWND view = GetDlgItem(hwnd, IDC_MSG_VIEW);
    RECT client;
    GetClientRect(view, &client);
    const auto margins = static_cast<DWORD>(SendMessageW(view, EM_GETMARGINS, 0, 0));
    // EM_GETMARGINS packs the left margin in the low word and the right one in the high word. A
    // client width of 300 with margins of 4 and 4 leaves 292.
    const int room = client.right - LOWORD(margins) - HIWORD(margins);
    // Measures each line by itself and returns the largest width. For "a\r\nbc" it measures "a",
    // then "bc" from offset 3, and stops once `from` is 6. A closing line break only adds an empty
    // line of width 0.
    auto widest = [&](std::string_view text) {
        int width = 0;
        std::size_t from = 0;
        while (from <= text.size()) {
            const std::size_t end = std::min(text.find('\n', from), text.size());
            std::string_view line = text.substr(from, end - from);
            if (!line.empty() && line.back() == '\r')
                line.remove_suffix(1);
            width = std::max(width, textWidth(view, WideFromUtf8(line), false));
            from = end + 1;
        }
        return width;
    };
    std::vector<std::string_view> texts;
    for (const ModelRecord &row : ModelTable()) {
        texts.push_back(row.selectPrompt);
        texts.push_back(row.jobPrompt);
    }
    // These are the lookup keys for tr, so they must match the catalogue exactly, including
    // punctuation and the trailing "\r\n". Format specifiers are measured as written, not with
    // values filled in.
    for (const char *id : {"加载完成\r\n",
                           "发现设备\r\n",
                           "设备无应答",
                           "本程序已损坏!",
                           "请先连接dongle到电脑",
                           "当前进度 %u%%",
                           "共更新%u个设备\r\n",
                           "验证信息失败[1]\r\n",
                           "验证信息失败[2]\r\n",
                           "目标版本过旧, 请与我司联系\r\n",
                           "或者您勾选强制升级！！\r\n",
                           "请升级本软件后使用\r\n",
                           "此芯片不支持升级此版本\r\n",
                           "目标不合法, 请与我司联系[2]",
                           "目标不合法, 请与我司联系[3]",
                           "型号不匹配，无法升级[2]\r\n",
                           "错误码：%04X\r\n",
                           "本Kestrel与目标配置不兼容%08X\r\n",
                           "目标已是最新固件\r\n",
                           "版本是: \r\n",
                           "当前版本是: ",
                           "读取版本号失败\r\n",
                           "接收器版本不兼容\r\n",
                           "获取接收器信息失败\r\n",
                           "配置接收器失败\r\n",
                           "正在搜索设备...\r\n",
                           "dongle已断开\r\n",
                           "设备地址无效,重新搜索\r\n",
                           "配置接收器超时失败\r\n",
                           "配置接收器信道失败\r\n",
                           "重同步失败\r\n",
                           "HPD1固件变为GXN3HB固件\r\n",
                           "升级失败，请重试",
                           "型号不匹配，无法升级\r\n",
                           "读信息失败，请重试"})
        texts.push_back(id);
    for (std::string_view own : texts) {
        const std::string_view english = tr(own);
        SCOPED_TRACE(std::string(english));
        EXPECT_NE(english, own) << "untranslated";
        // With a room of 292, an original 310 wide allows English up to 310, while one 200 wide
        // still allows 292.
        EXPECT_LE(widest(english), std::max(room, widest(own))) << "the view is " << room << " pixels wide";
    }
}

TEST_F(EnglishDialogTest, TheSystemMenuEntryIsEnglish) {
    // FALSE returns the window's own copy of the menu, with its added entries; TRUE would reset it
    // to the default.
    HMENU menu = GetSystemMenu(hwnd, FALSE);
    ASSERT_NE(menu, nullptr);
    wchar_t entry[128] = {};
    ASSERT_GT(GetMenuStringW(menu, static_cast<UINT>(kAboutCommandId), entry, 128, MF_BYCOMMAND), 0);
    EXPECT_EQ(std::wstring(entry), L"&About Kestrel...");
}

TEST_F(EnglishDialogTest, TheAboutBoxIsEnglishAndFits) {
    std::atomic<bool> done{false};
    HWND about = nullptr;
    // The window's thread has to keep dispatching while the box is open, so a second thread finds
    // the box, checks it and presses OK. The messages it sends are answered by the pump below.
    std::thread look([&] {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (about == nullptr && std::chrono::steady_clock::now() < end) {
            HWND found = FindWindowW(L"#32770", L"About Kestrel");
            // Class and title could match a box of another program, so the owner must be this
            // test's window. Waiting for visibility avoids measuring a box that is still being set
            // up.
            if (found != nullptr && GetWindow(found, GW_OWNER) == hwnd && IsWindowVisible(found))
                about = found;
            else
                Sleep(10);
        }
        if (about != nullptr) {
            expectEnglishFits(about, AboutDialogTemplate());
            EXPECT_EQ(windowText(GetDlgItem(about, IDOK)), L"OK");
            // Reached even when the checks above fail, so the box does not stay open and hold up
            // the test.
            SendMessageW(GetDlgItem(about, IDOK), BM_CLICK, 0, 0);
        }
        done = true;
    });
    // Posted rather than sent, so the command is handled inside pumpUntil and this thread reaches
    // the wait first.
    PostMessageW(hwnd, WM_SYSCOMMAND, kAboutCommandId, 0);
    // `done` is read first: `about` is a plain variable written by the other thread, and may be
    // read here only once the atomic flag is set.
    const bool ended = pumpUntil([&] { return done && (about == nullptr || !IsWindow(about)); });
    // Joined before the assertion, because ASSERT_TRUE returns on failure and destroying a
    // joinable std::thread ends the program.
    look.join();
    ASSERT_TRUE(ended);
    EXPECT_NE(about, nullptr) << "no about box titled \"About Kestrel\"";
}

} // namespace
