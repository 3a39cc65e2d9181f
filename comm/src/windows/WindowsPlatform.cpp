#include "comm/windows/WindowsPlatform.h"

#include "comm/comm.h"

#include <windows.h>

#include <setupapi.h>
extern "C" {
#include <hidsdi.h>
}

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <map>
#include <string>

namespace kestrel::comm::windows {
namespace {

// How long a cancelled transfer may take to hand its OVERLAPPED block back. The HID class
// driver completes a cancelled request at once; the bound keeps a misbehaving driver from
// holding the caller for ever.
constexpr DWORD kSettleMs = 1000;
// Reports are at most 65 bytes; the core refuses longer transfers before they get here.
constexpr std::uint32_t kTransferBufferBytes = 256;

HANDLE HandleOf(Handle handle) { return reinterpret_cast<HANDLE>(handle); }
Handle TokenOf(HANDLE handle) { return reinterpret_cast<Handle>(handle); }
bool Usable(Handle handle) { return handle != kInvalidHandle && handle != 0; }

// GetLastError after a failed call; never 0, which the core would read as success.
std::uint32_t LastError() {
    const DWORD error = GetLastError();
    return error != 0 ? error : ERROR_GEN_FAILURE;
}

// The interfaces of one SetupDiGetClassDevsW set.
class InterfaceSet final : public DeviceSet {
public:
    InterfaceSet(HDEVINFO set, const GUID &hidClass) : set_(set), hidClass_(hidClass) {}
    ~InterfaceSet() override { SetupDiDestroyDeviceInfoList(set_); }
    InterfaceSet(const InterfaceSet &) = delete;
    InterfaceSet &operator=(const InterfaceSet &) = delete;

    MemberResult member(std::uint32_t memberIndex, std::u16string &path) override {
        SP_DEVICE_INTERFACE_DATA interfaceData{};
        interfaceData.cbSize = sizeof interfaceData;
        if (!SetupDiEnumDeviceInterfaces(set_, nullptr, &hidClass_, memberIndex, &interfaceData))
            return MemberResult::End;
        // First call: the size of the detail block. It fails by design (the buffer is missing).
        DWORD required = 0;
        SetupDiGetDeviceInterfaceDetailW(set_, &interfaceData, nullptr, 0, &required, nullptr);
        if (required < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W))
            return MemberResult::DetailFailed;
        auto *detail = static_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W *>(std::malloc(required));
        if (detail == nullptr)
            return MemberResult::NoMemory;
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
        const bool fetched = SetupDiGetDeviceInterfaceDetailW(set_, &interfaceData, detail, required, nullptr,
                                                              nullptr) != FALSE;
        if (fetched) {
            const std::size_t capacity = (required - offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath)) /
                                         sizeof(WCHAR);
            std::size_t units = 0;
            while (units < capacity && detail->DevicePath[units] != L'\0')
                ++units;
            path.assign(reinterpret_cast<const char16_t *>(detail->DevicePath), units);
        }
        std::free(detail);
        return fetched ? MemberResult::Found : MemberResult::DetailFailed;
    }

private:
    HDEVINFO set_;
    GUID hidClass_;
};

// The calls inside a transfer or feature request, so that a process that ends while one of them
// runs is not closed under it.
std::atomic<int> g_inFlight{0};

class InFlight {
public:
    InFlight() { g_inFlight.fetch_add(1); }
    ~InFlight() { g_inFlight.fetch_sub(1); }
    InFlight(const InFlight &) = delete;
    InFlight &operator=(const InFlight &) = delete;
};

// The name of the mutex that stands for a claim on the device at `path`: one per device for the
// whole machine. Device paths differ in case between listings, and a name holds no backslash
// and is limited in length, so the name carries a 64-bit FNV-1a hash of the path in lower case.
std::wstring ClaimName(std::u16string_view path) {
    std::uint64_t hash = 0xCBF29CE484222325ull;
    for (const char16_t unit : path) {
        const auto lower = static_cast<std::uint16_t>(std::towlower(static_cast<wint_t>(unit)));
        for (const std::uint8_t byte :
             {static_cast<std::uint8_t>(lower & 0xFFu), static_cast<std::uint8_t>(lower >> 8)}) {
            hash ^= byte;
            hash *= 0x100000001B3ull;
        }
    }
    wchar_t digits[17];
    for (int i = 15; i >= 0; --i) {
        digits[i] = L"0123456789abcdef"[hash & 0xFu];
        hash >>= 4;
    }
    digits[16] = L'\0';
    return std::wstring(L"Global\\Kestrel.DeviceClaim.") + digits;
}

class WindowsPlatform final : public Platform {
public:
    Event createEvent(std::uint32_t &systemError) override {
        HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr); // unnamed, manual reset, not signalled
        if (event == nullptr) {
            systemError = LastError();
            return kNoEvent;
        }
        return TokenOf(event);
    }
    void resetEvent(Event event) override { ResetEvent(HandleOf(event)); }
    void setEvent(Event event) override { SetEvent(HandleOf(event)); }
    void closeEvent(Event event) override { CloseHandle(HandleOf(event)); }

    std::unique_ptr<DeviceSet> presentDevices() override {
        GUID hidClass;
        HidD_GetHidGuid(&hidClass);
        HDEVINFO set = SetupDiGetClassDevsW(&hidClass, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
        if (set == INVALID_HANDLE_VALUE)
            return nullptr;
        return std::make_unique<InterfaceSet>(set, hidClass);
    }

    Handle openPath(std::u16string_view path, Access access) override {
        const std::wstring name(path.begin(), path.end()); // CreateFileW wants the terminating NUL
        DWORD rights = 0;
        DWORD flags = FILE_ATTRIBUTE_NORMAL;
        if (access == Access::Read)
            rights = GENERIC_READ;
        if (access == Access::Write)
            rights = GENERIC_WRITE;
        if (access != Access::Query)
            flags |= FILE_FLAG_OVERLAPPED;
        HANDLE handle = CreateFileW(name.c_str(), rights, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                    flags, nullptr);
        return handle == INVALID_HANDLE_VALUE ? kInvalidHandle : TokenOf(handle);
    }
    void closeHandle(Handle handle) override {
        if (const auto held = claims_.find(handle); held != claims_.end()) {
            CloseHandle(held->second);
            claims_.erase(held);
        }
        if (Usable(handle))
            CloseHandle(HandleOf(handle));
    }

    // The claim is the existence of a named mutex: the process that creates it holds the device
    // for as long as the mutex handle lives (the system closes it when the process dies); a
    // process that finds it already there passes the device over. Existence, unlike ownership,
    // does not belong to a thread, so a Close from any thread releases it.
    Claim claim(Handle query, std::u16string_view path) override {
        const std::wstring name = ClaimName(path);
        HANDLE mutex = CreateMutexW(nullptr, FALSE, name.c_str());
        const DWORD error = GetLastError();
        if (mutex == nullptr)
            return error == ERROR_ACCESS_DENIED ? Claim::Elsewhere : Claim::Taken; // another user's claim
        if (error == ERROR_ALREADY_EXISTS) {
            CloseHandle(mutex);
            return Claim::Elsewhere;
        }
        claims_[query] = mutex;
        return Claim::Taken;
    }

    bool attributes(Handle query, Attributes &out) override {
        HIDD_ATTRIBUTES attributes{};
        attributes.Size = sizeof attributes;
        if (!Usable(query) || !HidD_GetAttributes(HandleOf(query), &attributes))
            return false;
        out.vendorId = attributes.VendorID;
        out.productId = attributes.ProductID;
        out.versionNumber = attributes.VersionNumber;
        return true;
    }
    bool productString(Handle query, char16_t *units, std::size_t capacity) override {
        if (!Usable(query) || capacity == 0)
            return false;
        const ULONG bytes = static_cast<ULONG>(capacity * sizeof(char16_t));
        return HidD_GetProductString(HandleOf(query), units, bytes) != FALSE;
    }

    TransferOutcome write(Handle handle, Event wake, const std::uint8_t *data, std::uint32_t length,
                          std::uint32_t timeoutMs) override {
        InFlight inside;
        Direction *direction = nullptr;
        if (const DWORD error = idleDirection(wake, length, direction))
            return failed(error);
        // WriteFile may read the bytes after it returns: they live in the direction's buffer.
        std::memcpy(direction->buffer.data(), data, length);
        DWORD moved = 0;
        direction->start(HandleOf(handle));
        if (WriteFile(HandleOf(handle), direction->buffer.data(), length, &moved, direction->block)) {
            direction->finished();
            return completed(moved);
        }
        return awaitTransfer(*direction, handle, wake, timeoutMs, nullptr, 0);
    }

    TransferOutcome read(Handle handle, Event wake, std::uint8_t *data, std::uint32_t length,
                         std::uint32_t timeoutMs) override {
        InFlight inside;
        Direction *direction = nullptr;
        if (const DWORD error = idleDirection(wake, length, direction))
            return failed(error);
        // A report that arrives after a cancelled read lands in the direction's buffer, never in
        // the caller's, which may be gone by then.
        DWORD moved = 0;
        direction->start(HandleOf(handle));
        if (ReadFile(HandleOf(handle), direction->buffer.data(), length, &moved, direction->block)) {
            direction->finished();
            return delivered(*direction, moved, data, length);
        }
        return awaitTransfer(*direction, handle, wake, timeoutMs, data, length);
    }

    void cancel(Handle handle) override {
        if (!Usable(handle))
            return;
        CancelIo(HandleOf(handle));
        for (Direction *direction : {&read_, &write_})
            if (direction->pendingOn == HandleOf(handle))
                direction->settle(kSettleMs);
    }

    std::uint32_t setFeature(Handle query, const std::uint8_t *data, std::uint32_t length) override {
        InFlight inside;
        if (!Usable(query))
            return ERROR_INVALID_HANDLE;
        // The HID class driver only reads the buffer of a set request.
        return HidD_SetFeature(HandleOf(query), const_cast<std::uint8_t *>(data), length) ? 0 : LastError();
    }
    std::uint32_t getFeature(Handle query, std::uint8_t *data, std::uint32_t length) override {
        InFlight inside;
        if (!Usable(query))
            return ERROR_INVALID_HANDLE;
        return HidD_GetFeature(HandleOf(query), data, length) ? 0 : LastError();
    }

    void sleep(std::uint32_t milliseconds) override { Sleep(milliseconds); }

private:
    // One transfer direction: the record's OVERLAPPED block and the bytes the system may still
    // touch while a request on it is outstanding.
    struct Direction {
        OVERLAPPED *block = nullptr;
        std::array<std::uint8_t, kTransferBufferBytes> buffer{};
        HANDLE pendingOn = nullptr; // the handle of a request not known to be over

        void start(HANDLE handle) { pendingOn = handle; }
        void finished() { pendingOn = nullptr; }
        // True when no earlier request can still write into the block or the buffer.
        bool free() {
            if (pendingOn != nullptr && HasOverlappedIoCompleted(block))
                pendingOn = nullptr;
            return pendingOn == nullptr;
        }
        // Waits, bounded, for a cancelled request to give the block back.
        void settle(DWORD boundMs) {
            const ULONGLONG start = GetTickCount64();
            while (!free() && GetTickCount64() - start < boundMs)
                Sleep(1);
        }
    };

    // Finds the direction `wake` names, free and with room for `length` bytes: 0, or the error
    // the transfer returns.
    DWORD idleDirection(Event wake, std::uint32_t length, Direction *&direction) {
        direction = directionOf(wake);
        if (direction == nullptr || length > kTransferBufferBytes)
            return ERROR_INVALID_PARAMETER;
        if (!direction->free())
            return ERROR_BUSY;
        return 0;
    }

    Direction *directionOf(Event wake) {
        if (wake != kNoEvent && TokenOf(hid.ReadOverlapped.hEvent) == wake) {
            read_.block = &hid.ReadOverlapped;
            return &read_;
        }
        if (wake != kNoEvent && TokenOf(hid.WriteOverlapped.hEvent) == wake) {
            write_.block = &hid.WriteOverlapped;
            return &write_;
        }
        return nullptr;
    }

    static TransferOutcome completed(DWORD bytes) {
        TransferOutcome outcome;
        outcome.kind = TransferOutcome::Kind::Completed;
        outcome.bytes = bytes;
        return outcome;
    }
    static TransferOutcome failed(std::uint32_t systemError) {
        TransferOutcome outcome;
        outcome.kind = TransferOutcome::Kind::Failed;
        outcome.systemError = systemError;
        return outcome;
    }
    static TransferOutcome delivered(const Direction &direction, DWORD moved, std::uint8_t *data,
                                     std::uint32_t length) {
        const std::uint32_t bytes = moved < length ? moved : length;
        std::memcpy(data, direction.buffer.data(), bytes);
        return completed(bytes);
    }

    // Steps 4 and 5 of a transfer whose start did not complete at once. `data` is null for a
    // write. On every failure the core then calls cancel(), which also settles the block.
    TransferOutcome awaitTransfer(Direction &direction, Handle handle, Event wake, std::uint32_t timeoutMs,
                                  std::uint8_t *data, std::uint32_t length) {
        const DWORD startError = GetLastError();
        if (startError != ERROR_IO_PENDING) {
            direction.finished(); // nothing was queued
            return failed(startError != 0 ? startError : ERROR_GEN_FAILURE);
        }
        const DWORD waited = WaitForSingleObject(HandleOf(wake), timeoutMs);
        TransferOutcome outcome;
        if (waited == WAIT_OBJECT_0) {
            DWORD moved = 0;
            if (GetOverlappedResult(HandleOf(handle), direction.block, &moved, FALSE)) {
                direction.finished();
                outcome = data != nullptr ? delivered(direction, moved, data, length) : completed(moved);
            } else {
                const DWORD error = GetLastError();
                // Signalled while the request still runs: Close woke us. The request is
                // cancelled as the handle closes; report it as the system reports a cancelled one.
                if (error == ERROR_IO_INCOMPLETE) {
                    outcome = failed(ERROR_OPERATION_ABORTED);
                } else {
                    direction.finished();
                    outcome = failed(error != 0 ? error : ERROR_GEN_FAILURE);
                }
            }
        } else if (waited == WAIT_TIMEOUT) {
            outcome.kind = TransferOutcome::Kind::TimedOut;
        } else if (waited == WAIT_FAILED) {
            outcome = failed(LastError());
        } else {
            outcome.kind = TransferOutcome::Kind::WaitOther;
        }
        // The read side drops whatever is still pending after every wait, completed or not.
        if (data != nullptr && outcome.kind == TransferOutcome::Kind::Completed)
            CancelIo(HandleOf(handle));
        return outcome;
    }

    Direction read_;
    Direction write_;
    // Claim mutexes by query handle. Touched by opens and Close only, which never overlap.
    std::map<Handle, HANDLE> claims_;
};

} // namespace

std::unique_ptr<Platform> MakeWindowsPlatform() { return std::make_unique<WindowsPlatform>(); }

bool CallInFlight() { return g_inFlight.load() != 0; }

} // namespace kestrel::comm::windows
