// kestrel.exe driven as an operator would, from this separate program: it finds the window
// with FindWindowW / EnumWindows, reads boxes with GetDlgItemTextW, presses buttons with
// BM_CLICK and opens the system menu's entry with WM_SYSCOMMAND. The program runs in a folder
// of its own beside the simulated production line's comm.dll, an incomplete one, or none.
#include <gtest/gtest.h>

#include "ProgramFolder.h"
#include "kestrel/testing/JsonField.h"

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using kestrel::testing::JsonField;

using namespace kestrel::wintest;

// Longer than anything here takes; reaching it means the program hangs.
constexpr auto kBound = std::chrono::seconds(90);
constexpr int kStartButton = 1003;
constexpr int kCountBox = 1013;
constexpr int kAboutCommand = 0x10;
// The title over the simulated line's comm.dll, which every station here has.
const std::wstring kTitle = L"Kestrel升级工具 (模拟产线)";

std::wstring windowText(HWND window) {
    wchar_t text[512] = {};
    GetWindowTextW(window, text, 512);
    return text;
}

bool waitFor(const std::function<bool()> &done) {
    const auto end = std::chrono::steady_clock::now() + kBound;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        Sleep(20);
    }
    return true;
}

// The dialog-class window of `process` with `caption`, null when there is none.
HWND dialogOf(DWORD process, const std::wstring &caption) {
    struct Search {
        DWORD process;
        const std::wstring *caption;
        HWND found;
    } search{process, &caption, nullptr};
    EnumWindows(
        [](HWND window, LPARAM parameter) -> BOOL {
            auto *s = reinterpret_cast<Search *>(parameter);
            DWORD owner = 0;
            GetWindowThreadProcessId(window, &owner);
            wchar_t name[32] = {};
            GetClassNameW(window, name, 32);
            if (owner == s->process && std::wstring(name) == L"#32770" && windowText(window) == *s->caption) {
                s->found = window;
                return FALSE;
            }
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
}

std::vector<std::wstring> childTexts(HWND window) {
    std::vector<std::wstring> texts;
    for (HWND child = GetWindow(window, GW_CHILD); child != nullptr; child = GetWindow(child, GW_HWNDNEXT))
        texts.push_back(windowText(child));
    return texts;
}

// kestrel.exe in a folder of its own, started, and ended for certain when the test is over.
class Station {
public:
    // `commDll` goes beside the program; `workingCommDll` into the working folder it starts in.
    explicit Station(const char *commDll, const char *workingCommDll = nullptr)
        : folder_(KESTREL_PROGRAM, "kestrel.exe", "kestrel-window-", commDll, workingCommDll) {}
    ~Station() {
        if (process_.hProcess != nullptr) {
            if (WaitForSingleObject(process_.hProcess, 0) == WAIT_TIMEOUT) {
                TerminateProcess(process_.hProcess, 99);
                WaitForSingleObject(process_.hProcess, INFINITE);
            }
            CloseHandle(process_.hThread);
            CloseHandle(process_.hProcess);
        }
    }
    Station(const Station &) = delete;
    Station &operator=(const Station &) = delete;

    fs::path file(const char *name) const { return folder_.file(name); }
    // The user's station file the program reads (%APPDATA% is the station's folder).
    fs::path stationFile(const std::string &text) const {
        const fs::path file = folder_.folder() / "Kestrel" / "station.toml";
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << text;
        return file;
    }
    // Its program meets the windows of `other`'s program (the instance folder they share).
    void meetWith(const Station &other) { instances_ = other.folder_.folder(); }

    bool start() {
        // Windows of this test's program only meet each other: tests running at the same time
        // each keep a single window with the plain title.
        _putenv_s("LOCALAPPDATA", (instances_.empty() ? folder_.folder() : instances_).string().c_str());
        // The user's station file is the test's, never the prefix's.
        _putenv_s("APPDATA", folder_.folder().string().c_str());
        const fs::path &program = folder_.program();
        std::wstring commandLine = L"\"" + program.wstring() + L"\"";
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        const std::wstring workingFolder = folder_.working().wstring();
        // Under a busy wine a start now and then fails with ERROR_INTERNAL_ERROR before the
        // program runs at all; that says nothing of the program, so such a start is tried again.
        for (int attempt = 0;; ++attempt) {
            if (CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                               workingFolder.c_str(), &startup, &process_) != FALSE)
                return true;
            if (GetLastError() != ERROR_INTERNAL_ERROR || attempt == 4)
                return false;
            Sleep(100);
        }
    }
    DWORD id() const { return process_.dwProcessId; }
    // The dialog once it is shown (its controls are then complete); null when the program ended
    // or the bound passed first.
    HWND waitForDialog(const std::wstring &caption) const {
        HWND found = nullptr;
        waitFor([&] {
            found = dialogOf(id(), caption);
            return (found != nullptr && IsWindowVisible(found)) || ended();
        });
        return found != nullptr && IsWindowVisible(found) ? found : nullptr;
    }
    bool ended() const { return WaitForSingleObject(process_.hProcess, 0) == WAIT_OBJECT_0; }
    // For a failure's message: running, or ended with its code.
    std::string state() const {
        DWORD code = 0;
        if (!ended() || !GetExitCodeProcess(process_.hProcess, &code))
            return "the program is running";
        return "the program ended with exit code " + std::to_string(code);
    }
    // True when the program ended within the bound; `exitCode` is then its code.
    bool waitForEnd(DWORD &exitCode) const {
        const bool finished = waitFor([this] { return ended(); });
        GetExitCodeProcess(process_.hProcess, &exitCode);
        return finished;
    }

private:
    ProgramFolder folder_;
    fs::path instances_;
    PROCESS_INFORMATION process_{};
};

void setLine(const fs::path &report) {
    _putenv_s("KESTREL_SIM_PROFILE", "instant");
    _putenv_s("KESTREL_SIM_SCENARIO", "blank");
    _putenv_s("KESTREL_SIM_DEVICES", "2");
    _putenv_s("KESTREL_SIM_ARRIVAL_MS", "0");
    _putenv_s("KESTREL_SIM_REPORT", report.string().c_str());
}

std::wstring countOf(HWND window) {
    wchar_t text[32] = {};
    GetDlgItemTextW(window, kCountBox, text, 32);
    return text;
}

void pressEsc(HWND window) {
    PostMessageW(window, WM_KEYDOWN, VK_ESCAPE, 0);
    PostMessageW(window, WM_KEYUP, VK_ESCAPE, 0);
}

TEST(KestrelExe, StartUpdatesTwoScannersAndEscEndsTheProgram) {
    Station station(KESTREL_SIM_COMM_DLL);
    const fs::path report = station.file("line-report.txt");
    setLine(report);
    ASSERT_TRUE(station.start()) << GetLastError();
    HWND window = station.waitForDialog(kTitle);
    ASSERT_NE(window, nullptr) << "no main window";
    EXPECT_EQ(countOf(window), L"0");

    SendMessageW(GetDlgItem(window, kStartButton), BM_CLICK, 0, 0);
    ASSERT_TRUE(waitFor([&] { return countOf(window) == L"2"; })) << "count: " << countOf(window).size();
    wchar_t caption[32] = {};
    GetDlgItemTextW(window, kStartButton, caption, 32);
    EXPECT_STREQ(caption, L"点击停止");

    pressEsc(window); // the close waits for the job, which is still looking for a third scanner
    DWORD exitCode = 1;
    ASSERT_TRUE(station.waitForEnd(exitCode)) << "the program did not end after Esc";
    EXPECT_EQ(exitCode, 0u);

    // Written when the program unloaded comm.dll: both scanners hold what the catalogue says.
    std::istringstream lines(ReadWhole(report));
    std::vector<std::string> scanners;
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("scanner ", 0) == 0)
            scanners.push_back(line);
    ASSERT_EQ(scanners.size(), 2u) << ReadWhole(report);
    for (const std::string &scanner : scanners) {
        SCOPED_TRACE(scanner);
        EXPECT_NE(scanner.find(" finished=yes "), std::string::npos);
        EXPECT_NE(scanner.find(" firmware=7 page=defaults:7 "), std::string::npos);
        EXPECT_NE(scanner.find(" verified=yes"), std::string::npos);
    }
}

TEST(KestrelExe, WithoutACompleteCommDllTheBoxIsShownAndOkEndsTheProgram) {
    struct Case {
        const char *what, *besideTheProgram, *inTheWorkingFolder;
    };
    const Case cases[] = {
        {"no comm.dll", nullptr, nullptr},
        {"an incomplete comm.dll", KESTREL_INCOMPLETE_COMM_DLL, nullptr},
        {"a comm.dll only in the working folder", nullptr, KESTREL_SIM_COMM_DLL},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Station station(c.besideTheProgram, c.inTheWorkingFolder);
        ASSERT_TRUE(station.start()) << GetLastError();
        HWND box = station.waitForDialog(L"kestrel"); // the program's name as caption
        ASSERT_NE(box, nullptr) << "no message box; " << station.state();
        const std::vector<std::wstring> texts = childTexts(box);
        EXPECT_NE(std::find(texts.begin(), texts.end(), L"未发现comm.dll"), texts.end());
        HWND main = dialogOf(station.id(), L"Kestrel升级工具");
        EXPECT_TRUE(main == nullptr || !IsWindowVisible(main)) << "the window is not usable behind the box";

        SendMessageW(GetDlgItem(box, IDOK), BM_CLICK, 0, 0);
        DWORD exitCode = 1;
        ASSERT_TRUE(station.waitForEnd(exitCode)) << "the program did not end after OK";
        EXPECT_EQ(exitCode, 0u);
    }
}

TEST(KestrelExe, ABadStationFileIsShownInABoxBeforeTheWindowAndOkEndsTheProgramWith2) {
    Station station(KESTREL_SIM_COMM_DLL);
    const fs::path report = station.file("line-report.txt");
    setLine(report);
    const fs::path file = station.stationFile("[station]\nname = \"bench\"\n[job]\nverify = \"yes\"\n");
    ASSERT_TRUE(station.start()) << GetLastError();
    HWND box = station.waitForDialog(L"kestrel");
    ASSERT_NE(box, nullptr) << "no message box";
    const std::vector<std::wstring> texts = childTexts(box);
    const std::wstring expected = L"工位配置文件有误, 程序将退出:\n" + file.wstring() +
                                  L":4: job.verify: takes true or false, not a string";
    EXPECT_NE(std::find(texts.begin(), texts.end(), expected), texts.end()) << texts.size();
    EXPECT_EQ(dialogOf(station.id(), kTitle), nullptr) << "the window was built behind the box";

    SendMessageW(GetDlgItem(box, IDOK), BM_CLICK, 0, 0);
    DWORD exitCode = 0;
    ASSERT_TRUE(station.waitForEnd(exitCode)) << "the program did not end after OK";
    EXPECT_EQ(exitCode, 2u);
    EXPECT_FALSE(fs::exists(report)) << "comm.dll was loaded: " << ReadWhole(report);
}

// The requests the simulated line's first scanner saw in a job of the window that updates two.
long requestsOfAWindowsJob(const char *stationText) {
    Station station(KESTREL_SIM_COMM_DLL);
    const fs::path report = station.file("line-report.txt");
    setLine(report);
    if (stationText != nullptr)
        station.stationFile(stationText);
    if (!station.start())
        return -1;
    HWND window = station.waitForDialog(kTitle);
    if (window == nullptr)
        return -1;
    SendMessageW(GetDlgItem(window, kStartButton), BM_CLICK, 0, 0);
    const bool counted = waitFor([&] { return countOf(window) == L"2"; });
    pressEsc(window);
    DWORD exitCode = 1;
    if (!counted || !station.waitForEnd(exitCode) || exitCode != 0)
        return -1;
    const std::string text = ReadWhole(report);
    const std::size_t at = text.find("scanner 1 ");
    const std::size_t requests = text.find(" requests=", at);
    if (at == std::string::npos || requests == std::string::npos)
        return -1;
    return std::atol(text.c_str() + requests + 10);
}

TEST(KestrelExe, TheStationFilesVerifyReadsBackTheWindowsSessions) {
    const long plain = requestsOfAWindowsJob(nullptr);
    const long verified = requestsOfAWindowsJob("[job]\nverify = true\n");
    ASSERT_GT(plain, 0);
    // The read-back reads the whole image again: many more requests than the write alone.
    EXPECT_GT(verified, plain + plain / 4) << plain << " without, " << verified << " with verify";
}

TEST(KestrelExe, TheSystemMenuEntryOpensTheAboutBox) {
    Station station(KESTREL_SIM_COMM_DLL);
    setLine(station.file("line-report.txt"));
    ASSERT_TRUE(station.start()) << GetLastError();
    HWND window = station.waitForDialog(kTitle);
    ASSERT_NE(window, nullptr);

    PostMessageW(window, WM_SYSCOMMAND, kAboutCommand, 0);
    HWND about = station.waitForDialog(L"关于 Kestrel");
    ASSERT_NE(about, nullptr) << "no about box";
    EXPECT_EQ(GetWindow(about, GW_OWNER), window);
    const std::vector<std::wstring> texts = childTexts(about);
    EXPECT_NE(std::find(texts.begin(), texts.end(), L"Kestrel Tool  V:1601261320"), texts.end());
    SendMessageW(GetDlgItem(about, IDOK), BM_CLICK, 0, 0);
    EXPECT_TRUE(waitFor([&] { return !IsWindow(about); }));

    pressEsc(window);
    DWORD exitCode = 1;
    ASSERT_TRUE(station.waitForEnd(exitCode));
    EXPECT_EQ(exitCode, 0u);
}

} // namespace

namespace {

// A resource of kestrel.exe as bytes; empty when it is missing.
std::string resourceOf(HMODULE program, LPCWSTR type, LPCWSTR name) {
    HRSRC found = FindResourceW(program, name, type);
    if (found == nullptr)
        return {};
    HGLOBAL loaded = LoadResource(program, found);
    const auto *bytes = static_cast<const char *>(LockResource(loaded));
    return bytes == nullptr ? std::string() : std::string(bytes, SizeofResource(program, found));
}

// What the program carries besides its code: icon 128 in 16, 32, 48 and 256 pixels, string 101,
// the project's version, and the manifest for common controls 6 and per-monitor DPI.
TEST(KestrelExe, CarriesItsIconStringVersionAndManifest) {
    const std::wstring path = NativePath(KESTREL_PROGRAM).wstring();
    HMODULE program = LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_NE(program, nullptr) << GetLastError();

    // GRPICONDIR: reserved, type 1, count, then 14-byte entries whose first byte is the width
    // (0 for 256).
    const std::string group = resourceOf(program, MAKEINTRESOURCEW(14), MAKEINTRESOURCEW(128));
    ASSERT_GE(group.size(), 6u);
    const int count = static_cast<unsigned char>(group[4]) | static_cast<unsigned char>(group[5]) << 8;
    ASSERT_EQ(group.size(), 6u + 14u * static_cast<unsigned>(count));
    std::vector<int> widths;
    for (int i = 0; i < count; ++i) {
        const int width = static_cast<unsigned char>(group[6 + 14 * i]);
        widths.push_back(width == 0 ? 256 : width);
    }
    std::sort(widths.begin(), widths.end());
    EXPECT_EQ(widths, (std::vector<int>{16, 32, 48, 256}));

    wchar_t entry[64] = {};
    EXPECT_GT(LoadStringW(program, 101, entry, 64), 0);
    EXPECT_STREQ(entry, L"关于 Kestrel(&A)...");

    const std::string manifest = resourceOf(program, MAKEINTRESOURCEW(24), MAKEINTRESOURCEW(1));
    EXPECT_NE(manifest.find("Microsoft.Windows.Common-Controls"), std::string::npos);
    EXPECT_NE(manifest.find("version=\"6.0.0.0\""), std::string::npos);
    EXPECT_NE(manifest.find("PerMonitorV2"), std::string::npos);
    EXPECT_NE(manifest.find("level=\"asInvoker\""), std::string::npos);
    FreeLibrary(program);

    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
    ASSERT_GT(size, 0u);
    std::vector<char> info(size);
    ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, size, info.data()));
    wchar_t *version = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueW(info.data(), L"\\StringFileInfo\\080404B0\\ProductVersion",
                               reinterpret_cast<void **>(&version), &length));
    EXPECT_STREQ(version, KESTREL_VERSION);
    VS_FIXEDFILEINFO *fixed = nullptr;
    ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", reinterpret_cast<void **>(&fixed), &length));
    EXPECT_EQ(HIWORD(fixed->dwProductVersionMS), KESTREL_VERSION_MAJOR);
    EXPECT_EQ(LOWORD(fixed->dwProductVersionMS), KESTREL_VERSION_MINOR);
}

// Two windows at once: the second steps off the first, both say which instance they are, and
// once the second is gone the first has the plain title again.
TEST(KestrelExe, ASecondWindowStepsOffTheFirstAndBothSayWhichTheyAre) {
    Station first(KESTREL_SIM_COMM_DLL);
    Station second(KESTREL_SIM_COMM_DLL);
    second.meetWith(first);
    setLine(first.file("line-report.txt"));
    ASSERT_TRUE(first.start()) << GetLastError();
    HWND one = first.waitForDialog(kTitle);
    ASSERT_NE(one, nullptr) << "a single window keeps the plain title";
    RECT alone{};
    GetWindowRect(one, &alone);

    ASSERT_TRUE(second.start()) << GetLastError();
    HWND two = second.waitForDialog(kTitle + L" [2]");
    ASSERT_NE(two, nullptr);
    EXPECT_TRUE(waitFor([&] { return windowText(one) == kTitle + L" [1]"; }));
    RECT stepped{};
    GetWindowRect(two, &stepped);
    EXPECT_TRUE(stepped.left != alone.left && stepped.top != alone.top)
        << "the second does not cover the first: " << stepped.left << "," << stepped.top;

    const HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, second.id());
    ASSERT_NE(process, nullptr);
    TerminateProcess(process, 99);
    WaitForSingleObject(process, INFINITE);
    CloseHandle(process);
    EXPECT_TRUE(waitFor([&] { return windowText(one) == kTitle; })) << "a killed window frees its number";
}

} // namespace

namespace {

// The window keeps its record in %LOCALAPPDATA%\Kestrel\records.jsonl (the station's folder
// here): one whole line per session, with the station, the window's job and the session.
TEST(KestrelExe, TheWindowKeepsItsRecordAsJsonLinesInLocalAppData) {
    Station station(KESTREL_SIM_COMM_DLL);
    setLine(station.file("line-report.txt"));
    ASSERT_TRUE(station.start()) << GetLastError();
    HWND window = station.waitForDialog(kTitle);
    ASSERT_NE(window, nullptr) << "no main window";
    SendMessageW(GetDlgItem(window, kStartButton), BM_CLICK, 0, 0);
    ASSERT_TRUE(waitFor([&] { return countOf(window) == L"2"; }));
    pressEsc(window);
    DWORD exitCode = 1;
    ASSERT_TRUE(station.waitForEnd(exitCode));
    EXPECT_EQ(exitCode, 0u);

    const std::string record = ReadWhole(station.file("Kestrel") / "records.jsonl");
    ASSERT_TRUE(record.ends_with("}\n")) << record;
    EXPECT_EQ(record.find('\r'), std::string::npos) << "JSON Lines end in \\n alone";
    const std::vector<std::string> lines = LinesOf(record);
    ASSERT_EQ(lines.size(), 2u) << record;
    std::vector<std::string> counts, sessions;
    for (const std::string &line : lines) {
        SCOPED_TRACE(line);
        EXPECT_TRUE(line.starts_with("{\"event\":\"device\",")) << line;
        EXPECT_FALSE(JsonField(line, "station").empty());
        EXPECT_NE(JsonField(line, "station"), "<absent>");
        EXPECT_EQ(JsonField(line, "job").size(), 32u);
        EXPECT_EQ(JsonField(line, "job"), JsonField(lines[0], "job")) << "one job";
        EXPECT_EQ(JsonField(line, "result"), "updated");
        EXPECT_EQ(JsonField(line, "counted"), "true");
        sessions.push_back(JsonField(line, "session"));
        counts.push_back(JsonField(line, "count"));
    }
    EXPECT_NE(sessions[0], sessions[1]);
    EXPECT_EQ(counts, (std::vector<std::string>{"1", "2"}));
}

// A record another program holds unshared: the box says so, OK ends the program, and neither
// comm.dll nor the record was touched.
TEST(KestrelExe, ARecordThatCannotBeOpenedIsABoxAndOkEndsTheProgram) {
    Station station(KESTREL_SIM_COMM_DLL);
    const fs::path report = station.file("line-report.txt");
    setLine(report);
    const fs::path record = station.file("Kestrel") / "records.jsonl";
    fs::create_directories(record.parent_path());
    const std::string kept = "{\"event\":\"device\",\"session\":1}\n";
    std::ofstream(record, std::ios::binary) << kept;
    HANDLE held = CreateFileW(record.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(station.start()) << GetLastError();
    HWND box = station.waitForDialog(L"kestrel");
    ASSERT_NE(box, nullptr) << "no message box";
    bool named = false;
    for (const std::wstring &text : childTexts(box))
        named = named ||
                (text.starts_with(L"记录无法打开, 程序将退出") && text.find(record.wstring()) != std::wstring::npos);
    EXPECT_TRUE(named) << "the box names the record";
    SendMessageW(GetDlgItem(box, IDOK), BM_CLICK, 0, 0);
    DWORD exitCode = 0;
    const bool ended = station.waitForEnd(exitCode);
    CloseHandle(held);
    ASSERT_TRUE(ended) << "the program did not end after OK";
    EXPECT_EQ(ReadWhole(record), kept) << "the record is left as it was";
    EXPECT_FALSE(fs::exists(report)) << "comm.dll was loaded: " << ReadWhole(report);
}

} // namespace
