// comm.dll itself, loaded as Kestrel loads it, on the HID devices the system has. Under wine
// these are Wine's own virtual mouse and keyboard (vendor 0x845E): never a scanner, and a HID
// stack on which enumeration, opening, overlapped time-outs and the wake by Close are real.
#include "comm/comm.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <setupapi.h>
extern "C" {
#include <hidsdi.h>
}

#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <string>
#include <thread>

namespace {

constexpr std::uint32_t kScannerVendor = 0x0483;
constexpr std::uint32_t kScannerProduct = 0x5761;
constexpr std::uint32_t kWineVendor = 0x845E;
constexpr std::uint32_t kWineMouse = 0x0001;
constexpr std::uint32_t kWineKeyboard = 0x0002;

constexpr const char *kExports[] = {"Open",    "OpenIndex", "Close",  "SetSndTimeOut", "SetRcvTimeOut", "SndData",
                                    "RcvData", "SetRep",    "GetRep", "GetErrorCode",  "GetDevPath",    "GetDevItem"};

std::wstring widePath(const char *path) {
    std::wstring wide(path, path + std::strlen(path));
    for (wchar_t &unit : wide)
        if (unit == L'/')
            unit = L'\\';
    return wide;
}

// Wine lists its virtual HID devices once its device services have started, which a fresh
// session does while the first programs already run: wait (bounded) until the HID class shows
// one of them, as the tests that open them need.
bool winesDevicesListed() {
    GUID hidClass;
    HidD_GetHidGuid(&hidClass);
    for (int attempt = 0; attempt < 200; ++attempt) {
        HDEVINFO set = SetupDiGetClassDevsW(&hidClass, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
        if (set != INVALID_HANDLE_VALUE) {
            SP_DEVICE_INTERFACE_DATA member{};
            member.cbSize = sizeof member;
            const bool any = SetupDiEnumDeviceInterfaces(set, nullptr, &hidClass, 0, &member) != FALSE;
            SetupDiDestroyDeviceInfoList(set);
            if (any)
                return true;
        }
        Sleep(100);
    }
    return false;
}

// Is `handle` an open handle of this process?
bool isOpenHandle(HANDLE handle) {
    DWORD flags = 0;
    return handle != nullptr && handle != INVALID_HANDLE_VALUE && GetHandleInformation(handle, &flags) != FALSE;
}

// comm.dll loaded by path, its exports bound by name.
class CommDll : public ::testing::Test {
protected:
    void SetUp() override {
        module = LoadLibraryW(widePath(KESTREL_COMM_DLL).c_str());
        ASSERT_NE(module, nullptr) << "LoadLibraryW failed: " << GetLastError();
        bind(Open, "Open");
        bind(OpenIndex, "OpenIndex");
        bind(Close, "Close");
        bind(SetRcvTimeOut, "SetRcvTimeOut");
        bind(SndData, "SndData");
        bind(RcvData, "RcvData");
        bind(SetRep, "SetRep");
        bind(GetRep, "GetRep");
        bind(GetErrorCode, "GetErrorCode");
        bind(GetDevPath, "GetDevPath");
        bind(GetDevItem, "GetDevItem");
        ASSERT_NE(GetDevItem, nullptr);
        hid = GetDevItem();
    }
    void TearDown() override {
        if (module != nullptr)
            FreeLibrary(module);
    }

    template <typename Function>
    void bind(Function &function, const char *name) {
        function = reinterpret_cast<Function>(reinterpret_cast<void *>(GetProcAddress(module, name)));
        EXPECT_NE(function, nullptr) << name;
    }

    std::wstring devPath() const { return reinterpret_cast<const wchar_t *>(GetDevPath()); }

    HMODULE module = nullptr;
    HidDeviceRecord *hid = nullptr;
    std::uint32_t(__stdcall *Open)(std::uint32_t, std::uint32_t) = nullptr;
    std::uint32_t(__stdcall *OpenIndex)(std::uint32_t, std::uint32_t, std::uint32_t) = nullptr;
    std::uint32_t (*Close)() = nullptr;
    std::uint32_t(__stdcall *SetRcvTimeOut)(std::uint32_t) = nullptr;
    std::uint32_t(__stdcall *SndData)(std::uint8_t *, std::uint32_t) = nullptr;
    std::uint32_t(__stdcall *RcvData)(std::uint8_t *, std::uint32_t) = nullptr;
    std::uint32_t(__stdcall *SetRep)(std::uint8_t *, std::uint32_t) = nullptr;
    std::uint32_t(__stdcall *GetRep)(std::uint8_t *, std::uint32_t) = nullptr;
    std::uint32_t (*GetErrorCode)() = nullptr;
    const comm_char16 *(*GetDevPath)() = nullptr;
    HidDeviceRecord *(*GetDevItem)() = nullptr;
};

TEST_F(CommDll, ExportsTheTwelveFunctionsAndTheRecordByUndecoratedName) {
    for (const char *name : kExports)
        EXPECT_NE(GetProcAddress(module, name), nullptr) << name;
    const FARPROC record = GetProcAddress(module, "hid");
    EXPECT_EQ(reinterpret_cast<void *>(record), static_cast<void *>(hid));
    EXPECT_EQ(GetDevPath(), hid->DevPath);
    // Nothing else: the core's own functions stay inside the library.
    EXPECT_EQ(GetProcAddress(module, "DllMain"), nullptr);
    EXPECT_EQ(GetProcAddress(module, "_ZN7kestrel4comm15installPlatformEPNS0_8PlatformE"), nullptr);
}

TEST_F(CommDll, RecordAsLoadedHoldsNothing) {
    EXPECT_EQ(GetErrorCode(), 0u);
    EXPECT_EQ(hid->Index, 0u);
    EXPECT_EQ(hid->DevPath[0], 0);
    EXPECT_FALSE(isOpenHandle(hid->QueryHandle));
    EXPECT_EQ(hid->ReadOverlapped.hEvent, nullptr);
    EXPECT_EQ(hid->WriteOverlapped.hEvent, nullptr);
    // A Close on the untouched record closes nothing (no null or stray handle).
    EXPECT_EQ(Close(), 1u);
    EXPECT_EQ(hid->Index, 1u);
    EXPECT_EQ(GetErrorCode(), COMM_ERR_NONE);
}

TEST_F(CommDll, NoScannerAmongTheSystemsDevicesIsNotFoundAfterLookingAtThemAll) {
    ASSERT_TRUE(winesDevicesListed()) << "the system lists no HID device";
    for (std::uint32_t vendor : {kScannerVendor, kWineVendor + 0x10000u}) {
        SCOPED_TRACE(vendor);
        EXPECT_EQ(OpenIndex(vendor, kScannerProduct, 1), 0u);
        EXPECT_EQ(GetErrorCode(), COMM_ERR_NOT_FOUND);
        EXPECT_EQ(hid->IsOpen, 0u);
        EXPECT_FALSE(isOpenHandle(hid->QueryHandle));
        EXPECT_FALSE(isOpenHandle(hid->ReadHandle));
        EXPECT_FALSE(isOpenHandle(hid->WriteHandle));
        // The path of the last interface examined: the enumeration went through the HID class.
        EXPECT_NE(devPath().find(L"\\\\?\\hid#"), std::wstring::npos)
            << std::string(devPath().begin(), devPath().end());
        // A failed open keeps the two manual-reset events it made until Close releases them.
        const HANDLE readEvent = hid->ReadOverlapped.hEvent;
        const HANDLE writeEvent = hid->WriteOverlapped.hEvent;
        EXPECT_TRUE(isOpenHandle(readEvent));
        EXPECT_TRUE(isOpenHandle(writeEvent));
        Close();
        EXPECT_EQ(hid->ReadOverlapped.hEvent, nullptr);
        EXPECT_FALSE(isOpenHandle(readEvent));
        EXPECT_FALSE(isOpenHandle(writeEvent));
    }
}

TEST_F(CommDll, RepeatedFailedOpensHoldNoHandleInBetween) {
    DWORD before = 0;
    ASSERT_TRUE(GetProcessHandleCount(GetCurrentProcess(), &before));
    for (int round = 0; round < 20; ++round) {
        EXPECT_EQ(Open(kScannerVendor, kScannerProduct), 0u);
        Close();
    }
    DWORD after = 0;
    ASSERT_TRUE(GetProcessHandleCount(GetCurrentProcess(), &after));
    EXPECT_EQ(after, before);
}

// Only devices that match both identifiers are counted: the other product of the same vendor
// lies in the enumeration too, and the second device of a product does not exist.
TEST_F(CommDll, TheOtherProductOfAVendorDoesNotAdvanceTheCount) {
    ASSERT_TRUE(winesDevicesListed()) << "the system lists no HID device";
    for (std::uint32_t product : {kWineMouse, kWineKeyboard}) {
        SCOPED_TRACE(product);
        ASSERT_EQ(OpenIndex(kWineVendor, product, 1), 1u) << "error " << GetErrorCode();
        EXPECT_EQ(GetErrorCode(), COMM_ERR_NONE);
        const std::wstring path = devPath();
        Close();
        EXPECT_EQ(OpenIndex(kWineVendor, product, 2), 0u);
        EXPECT_EQ(GetErrorCode(), COMM_ERR_NOT_FOUND);
        Close();
        // The opened one is the device of that product.
        wchar_t wanted[16];
        std::swprintf(wanted, 16, L"pid_%04x", static_cast<unsigned>(product));
        EXPECT_NE(path.find(wanted), std::wstring::npos);
    }
}

TEST_F(CommDll, AnOpenDeviceHoldsThreeHandlesAndATransferTimesOutAndStartsAfresh) {
    ASSERT_TRUE(winesDevicesListed()) << "the system lists no HID device";
    ASSERT_EQ(OpenIndex(kWineVendor, kWineMouse, 1), 1u);
    EXPECT_EQ(hid->IsOpen, 1u);
    EXPECT_TRUE(isOpenHandle(hid->QueryHandle));
    EXPECT_TRUE(isOpenHandle(hid->ReadHandle));
    EXPECT_TRUE(isOpenHandle(hid->WriteHandle));
    EXPECT_NE(hid->ReadHandle, hid->WriteHandle);
    EXPECT_EQ(hid->RcvTimeOut, 100u);

    // The mouse sends nothing unless moved: each read ends by its time-out, cancelled.
    ASSERT_EQ(SetRcvTimeOut(20), 1u);
    std::uint8_t report[65] = {};
    for (int attempt = 0; attempt < 3; ++attempt) {
        EXPECT_EQ(RcvData(report, 65), 0u);
        EXPECT_EQ(GetErrorCode(), COMM_ERR_TIMEOUT);
        EXPECT_EQ(hid->BytesRead, 0u);
    }
    // A report the device cannot take fails with the system's code and leaves it open.
    EXPECT_EQ(SndData(report, 65), 0u);
    EXPECT_NE(GetErrorCode(), COMM_ERR_NONE);
    EXPECT_NE(GetErrorCode(), COMM_ERR_TIMEOUT);
    EXPECT_EQ(hid->IsOpen, 1u);
    EXPECT_EQ(RcvData(report, 65), 0u);
    EXPECT_EQ(GetErrorCode(), COMM_ERR_TIMEOUT);
    Close();
    EXPECT_FALSE(isOpenHandle(hid->ReadHandle));
}

TEST_F(CommDll, CloseFromAnotherThreadWakesAWaitingRead) {
    ASSERT_TRUE(winesDevicesListed()) << "the system lists no HID device";
    ASSERT_EQ(OpenIndex(kWineVendor, kWineMouse, 1), 1u);
    constexpr std::uint32_t kLongestTimeOutMs = 65535;
    ASSERT_EQ(SetRcvTimeOut(kLongestTimeOutMs), 1u);
    std::uint8_t report[65] = {};
    // The read clears the byte count once it is inside the library, past its checks; a Close
    // from then on must wake it, whether it is still on its way into the wait or already in it.
    volatile std::uint32_t &bytesRead = hid->BytesRead;
    bytesRead = 0xFFFFFFFFu;
    const auto started = std::chrono::steady_clock::now();
    std::future<std::uint32_t> read = std::async(std::launch::async, [&] { return RcvData(report, 65); });
    const auto inside = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (bytesRead != 0 && std::chrono::steady_clock::now() < inside)
        Sleep(1);
    const bool cameInside = bytesRead == 0;
    if (cameInside)
        Sleep(50); // most often in the wait proper by now; what follows holds either way
    Close();
    EXPECT_TRUE(cameInside) << "the read never came inside the library";
    EXPECT_EQ(read.get(), 0u);
    // Not by its time-out: the wake ended it.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(kLongestTimeOutMs));
    EXPECT_EQ(hid->IsOpen, 0u);
    EXPECT_FALSE(isOpenHandle(hid->ReadHandle));
}

TEST_F(CommDll, FeatureReportsWithoutADeviceFailWithTheInvalidHandleCode) {
    std::uint8_t report[9] = {};
    EXPECT_EQ(SetRep(report, 9), 0u);
    EXPECT_EQ(GetErrorCode(), static_cast<std::uint32_t>(ERROR_INVALID_HANDLE));
    ASSERT_EQ(Open(kScannerVendor, kScannerProduct), 0u);
    EXPECT_EQ(GetRep(report, 9), 0u);
    EXPECT_EQ(GetErrorCode(), static_cast<std::uint32_t>(ERROR_INVALID_HANDLE));
    Close();
}

TEST_F(CommDll, UnloadingWhileADeviceIsOpenReleasesIt) {
    ASSERT_TRUE(winesDevicesListed()) << "the system lists no HID device";
    ASSERT_EQ(OpenIndex(kWineVendor, kWineKeyboard, 1), 1u);
    const HANDLE handles[] = {hid->QueryHandle, hid->ReadHandle, hid->WriteHandle, hid->ReadOverlapped.hEvent,
                              hid->WriteOverlapped.hEvent};
    for (HANDLE handle : handles)
        ASSERT_TRUE(isOpenHandle(handle));
    ASSERT_TRUE(FreeLibrary(module));
    module = nullptr;
    for (HANDLE handle : handles)
        EXPECT_FALSE(isOpenHandle(handle));
}

// windows_claim_holder in a process of its own, holding a device through its own comm.dll.
class Holder {
public:
    Holder(std::uint32_t vendor, std::uint32_t product) {
        SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
        HANDLE childOut = nullptr;
        HANDLE childIn = nullptr;
        CreatePipe(&fromChild_, &childOut, &inherit, 0);
        CreatePipe(&childIn, &toChild_, &inherit, 0);
        SetHandleInformation(fromChild_, HANDLE_FLAG_INHERIT, 0);
        SetHandleInformation(toChild_, HANDLE_FLAG_INHERIT, 0);
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = childIn;
        startup.hStdOutput = childOut;
        startup.hStdError = childOut;
        wchar_t ids[32];
        std::swprintf(ids, 32, L" %x %x", static_cast<unsigned>(vendor), static_cast<unsigned>(product));
        std::wstring commandLine = L"\"" + widePath(KESTREL_CLAIM_HOLDER) + L"\" \"" + widePath(KESTREL_COMM_DLL) +
                                   L"\"" + ids;
        started_ = CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                                  &process_) != FALSE;
        CloseHandle(childOut);
        CloseHandle(childIn);
    }
    ~Holder() {
        CloseHandle(toChild_); // end of input: the holder closes and ends
        if (started_) {
            if (WaitForSingleObject(process_.hProcess, 10000) != WAIT_OBJECT_0)
                kill();
            CloseHandle(process_.hThread);
            CloseHandle(process_.hProcess);
        }
        CloseHandle(fromChild_);
    }
    Holder(const Holder &) = delete;
    Holder &operator=(const Holder &) = delete;

    // The holder's next line, without its line end; empty once it has ended.
    std::string line() {
        std::string text;
        char c = 0;
        DWORD got = 0;
        while (ReadFile(fromChild_, &c, 1, &got, nullptr) && got == 1 && c != '\n')
            if (c != '\r')
                text += c;
        return text;
    }
    void closeDevice() {
        DWORD written = 0;
        WriteFile(toChild_, "close\n", 6, &written, nullptr);
    }
    void kill() {
        TerminateProcess(process_.hProcess, 9);
        WaitForSingleObject(process_.hProcess, INFINITE);
    }
    bool started() const { return started_; }

private:
    HANDLE fromChild_ = nullptr;
    HANDLE toChild_ = nullptr;
    PROCESS_INFORMATION process_{};
    bool started_ = false;
};

// Two processes, one device: the one that opened it first holds it, and the other one's open
// passes it over as if it were not there, until the holder closes it.
TEST_F(CommDll, ADeviceClaimedByAnotherProcessIsPassedOverUntilItIsClosed) {
    ASSERT_TRUE(winesDevicesListed()) << "the system lists no HID device";
    Holder holder(kWineVendor, kWineMouse);
    ASSERT_TRUE(holder.started()) << GetLastError();
    const std::string held = holder.line();
    ASSERT_EQ(held.rfind("open 1", 0), 0u) << held;
    EXPECT_EQ(OpenIndex(kWineVendor, kWineMouse, 1), 0u);
    EXPECT_EQ(GetErrorCode(), COMM_ERR_NOT_FOUND);
    Close();
    EXPECT_EQ(OpenIndex(kWineVendor, kWineKeyboard, 1), 1u) << "another device is not claimed";
    Close();

    holder.closeDevice();
    ASSERT_EQ(holder.line(), "closed");
    ASSERT_EQ(OpenIndex(kWineVendor, kWineMouse, 1), 1u) << "released at Close: " << GetErrorCode();
    Holder second(kWineVendor, kWineMouse);
    ASSERT_TRUE(second.started());
    EXPECT_EQ(second.line().rfind("open 0", 0), 0u) << "now the other process is passed over";
    Close();
}

TEST_F(CommDll, AKilledClaimantsDeviceIsClaimableAtOnce) {
    ASSERT_TRUE(winesDevicesListed()) << "the system lists no HID device";
    Holder holder(kWineVendor, kWineMouse);
    ASSERT_TRUE(holder.started()) << GetLastError();
    const std::string held = holder.line();
    ASSERT_EQ(held.rfind("open 1", 0), 0u) << held;
    EXPECT_EQ(OpenIndex(kWineVendor, kWineMouse, 1), 0u);
    Close();
    holder.kill();
    EXPECT_EQ(OpenIndex(kWineVendor, kWineMouse, 1), 1u) << GetErrorCode();
    Close();
}

// A process that ends while a read waits: the system stops the reading thread first, and
// the library's detach must then not wait for it. A hang is ended by the bound.
TEST(CommDllProcessEnd, EndingTheProcessDuringAWaitingReadDoesNotHang) {
    std::wstring commandLine = L"\"" + widePath(KESTREL_EXIT_DURING_READ) + L"\" \"" + widePath(KESTREL_COMM_DLL) +
                               L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    ASSERT_TRUE(
        CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process))
        << GetLastError();
    constexpr DWORD kHangBoundMs = 60000; // the read's own time-out is 65535 ms
    const bool ended = WaitForSingleObject(process.hProcess, kHangBoundMs) == WAIT_OBJECT_0;
    if (!ended) {
        TerminateProcess(process.hProcess, 99);
        WaitForSingleObject(process.hProcess, INFINITE);
    }
    DWORD exitCode = 99;
    GetExitCodeProcess(process.hProcess, &exitCode);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    EXPECT_TRUE(ended);
    EXPECT_EQ(exitCode, 0u);
}

} // namespace
