// comm's twelve exports and its one device record, over the installed Platform.
//
// Everything exported lives in this one object file, so a host library that references
// InstallPlatform (as each host does at load) carries every export.

#include "comm/Platform.h"
#include "comm/comm.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#if defined(_WIN32)
#define COMM_EXPORT
#else
#define COMM_EXPORT __attribute__((visibility("default")))
#endif

// At load every handle and event is "none": on Linux that is -1, never descriptor 0.
extern "C" {
#if defined(_WIN32)
COMM_EXPORT HidDeviceRecord hid = {};
#else
COMM_EXPORT HidDeviceRecord hid = {.VendorId = 0,
                                   .ProductId = 0,
                                   .VersionNumber = 0,
                                   .RcvTimeOut = 0,
                                   .SndTimeOut = 0,
                                   .BytesWritten = 0,
                                   .BytesRead = 0,
                                   .Index = 0,
                                   .ProductString = nullptr,
                                   .DevPath = {},
                                   .ErrorCode = 0,
                                   .IsOpen = 0,
                                   .QueryHandle = -1,
                                   .ReadHandle = -1,
                                   .WriteHandle = -1,
                                   .ReadOverlapped = {0, -1},
                                   .WriteOverlapped = {0, -1}};
#endif
}

namespace kestrel::comm {
namespace {

std::atomic<Platform *> g_platform{nullptr};

// Close may run on another thread while a transfer waits. It announces itself by making the
// generation odd, wakes the events and then waits until no call is inside the platform before
// it closes anything, so no call ever uses a handle (or a reused descriptor number) that Close
// released. A call that sees the generation odd leaves the record alone and fails at once.
std::atomic<std::uint32_t> g_closeGeneration{0};
std::atomic<int> g_callsInside{0};

// One Close at a time, and never during an open: a Close from another thread (which comm.h
// allows at any moment) waits for an open under way and then closes what it opened. A Close
// that had to wait for another one finds `g_closesDone` moved and returns: the device it was
// asked to release is released.
std::mutex g_closeMutex;
std::atomic<std::uint32_t> g_closesDone{0};
std::atomic<bool> g_closeHeld{false};

// The reason of this thread's last failed call when a Close on another thread cut it short.
// Close resets the record's ErrorCode, so the thread it woke reads its own reason here, from
// GetErrorCode, until it makes its next call.
struct CutShort {
    bool held = false;
    std::uint32_t code = 0;
};
thread_local CutShort t_cutShort;

// Every export that acts starts here: an earlier call's cut-short reason no longer applies.
void BeginCall() { t_cutShort.held = false; }

constexpr std::uint32_t kDefaultTimeOutMs = 100;
constexpr std::uint32_t kMaxTimeOutMs = 65535;
constexpr std::uint32_t kMaxReportLength = 65;
constexpr std::size_t kProductStringUnits = 512 / sizeof(char16_t);

#if defined(_WIN32)
constexpr std::uint32_t kCancelledError = 995;   // ERROR_OPERATION_ABORTED
constexpr std::uint32_t kInvalidHandleError = 6; // ERROR_INVALID_HANDLE
#else
constexpr std::uint32_t kCancelledError = ECANCELED;
constexpr std::uint32_t kInvalidHandleError = EBADF;
#endif

#if defined(_WIN32)
Handle ToToken(comm_handle handle) { return reinterpret_cast<Handle>(handle); }
comm_handle ToRecord(Handle handle) { return reinterpret_cast<comm_handle>(handle); }
Event EventOf(const comm_overlapped &block) { return block.hEvent ? reinterpret_cast<Event>(block.hEvent) : kNoEvent; }
void SetEventOf(comm_overlapped &block, Event event) {
    block.hEvent = event == kNoEvent ? nullptr : reinterpret_cast<HANDLE>(event);
}
void ClearOffsets(comm_overlapped &block) {
    block.Offset = 0;
    block.OffsetHigh = 0;
}
#else
Handle ToToken(comm_handle handle) { return handle; }
comm_handle ToRecord(Handle handle) { return static_cast<comm_handle>(handle); }
Event EventOf(const comm_overlapped &block) { return block.WakeFd; }
void SetEventOf(comm_overlapped &block, Event event) { block.WakeFd = static_cast<int>(event); }
void ClearOffsets(comm_overlapped &block) { block.Offset = 0; }
#endif

#if defined(_WIN32)
// A record that was never opened holds null handles; neither null nor INVALID_HANDLE_VALUE is open.
bool Valid(comm_handle handle) { return ToToken(handle) != kInvalidHandle && handle != nullptr; }
#else
bool Valid(comm_handle handle) { return ToToken(handle) != kInvalidHandle; }
#endif

// Holds a call's place inside the platform; refused while a Close is under way.
class CallGuard {
public:
    // Counted inside first, then the generation read: a Close that saw no call inside has
    // already moved the generation this guard reads.
    CallGuard() {
        g_callsInside.fetch_add(1);
        generation_ = g_closeGeneration.load();
    }
    ~CallGuard() { g_callsInside.fetch_sub(1); }
    CallGuard(const CallGuard &) = delete;
    CallGuard &operator=(const CallGuard &) = delete;
    // False when a Close was under way as the call came in: the call must not touch the record,
    // which that Close is about to release and reset. When true, a Close that begins later
    // waits for this call to leave before it changes anything.
    bool admitted() const { return (generation_ & 1u) == 0; }
    // True when no Close began since the guard was taken. Checked after resetting the event:
    // a wake that Close sends later is then not lost.
    bool undisturbed() const { return admitted() && g_closeGeneration.load() == generation_; }
    // Ends a failed call with `code`: in the record while the call may write it, and as this
    // thread's own reason when a Close began meanwhile. Returns 0, the exports' failure.
    std::uint32_t fail(std::uint32_t code) const {
        if (admitted())
            hid.ErrorCode = code;
        if (!undisturbed())
            t_cutShort = {true, code};
        return 0;
    }

private:
    std::uint32_t generation_ = 0;
};

void CloseEventIfAny(Platform *platform, comm_overlapped &block) {
    const Event event = EventOf(block);
    if (event != kNoEvent && platform) {
        try {
            platform->closeEvent(event);
        } catch (...) {
        }
    }
    SetEventOf(block, kNoEvent);
}

// The identity part of the reset that every open starts with and Close ends with.
void ResetIdentity() {
    hid.VendorId = 0;
    hid.ProductId = 0;
    hid.BytesWritten = 0;
    hid.IsOpen = 0;
    hid.VersionNumber = -1;
    hid.Index = 1;
    hid.ErrorCode = COMM_ERR_NONE;
}

bool ProductStringMatches(Platform &platform, Handle query, const char *wanted) {
    char16_t units[kProductStringUnits] = {};
    if (!platform.productString(query, units, kProductStringUnits))
        return false;
    for (std::size_t i = 0; wanted[i] != '\0'; ++i) {
        if (i >= kProductStringUnits)
            return false;
        if ((units[i] & 0xFFu) != static_cast<unsigned char>(wanted[i]))
            return false;
    }
    return true;
}

bool FiltersPass(Platform &platform, Handle query, const Attributes &attributes) {
    if (hid.VersionNumber != -1 && hid.VersionNumber != attributes.versionNumber)
        return false;
    if (hid.ProductString && !ProductStringMatches(platform, query, hid.ProductString))
        return false;
    return true;
}

void StoreDevPath(const std::u16string &path) {
    const std::size_t units = path.size() < COMM_DEVPATH_UNITS - 1 ? path.size() : COMM_DEVPATH_UNITS - 1;
    for (std::size_t i = 0; i < units; ++i)
        hid.DevPath[i] = static_cast<comm_char16>(path[i]);
    hid.DevPath[units] = 0;
}

std::u16string_view DevPathView() {
    static_assert(sizeof(comm_char16) == sizeof(char16_t));
    std::size_t units = 0;
    while (units < COMM_DEVPATH_UNITS && hid.DevPath[units] != 0)
        ++units;
    return {reinterpret_cast<const char16_t *>(hid.DevPath), units};
}

std::uint32_t SearchAndOpen(std::uint32_t vendorId, std::uint32_t productId, std::uint8_t index,
                            std::int32_t versionFilter, const char *productFilter) {
    Platform *platform = g_platform.load();
    if (hid.IsOpen || Valid(hid.QueryHandle) || Valid(hid.ReadHandle) || Valid(hid.WriteHandle)) {
        // The open device stays open and usable; Kestrel always closes before it opens.
        hid.ErrorCode = COMM_ERR_ALREADY_OPEN;
        return 0;
    }
    // A failed open without its Close still holds its events: release them rather than leak.
    CloseEventIfAny(platform, hid.ReadOverlapped);
    CloseEventIfAny(platform, hid.WriteOverlapped);

    ResetIdentity();
    hid.RcvTimeOut = kDefaultTimeOutMs;
    hid.SndTimeOut = kDefaultTimeOutMs;
    hid.BytesRead = 0;
    hid.ProductString = nullptr;
    hid.QueryHandle = ToRecord(kInvalidHandle);
    hid.VendorId = vendorId;
    hid.ProductId = productId;
    hid.Index = index;
    hid.VersionNumber = versionFilter;
    hid.ProductString = productFilter;

    hid.ReadHandle = ToRecord(kInvalidHandle);
    hid.WriteHandle = ToRecord(kInvalidHandle);
    ClearOffsets(hid.ReadOverlapped);
    ClearOffsets(hid.WriteOverlapped);
    if (!platform) {
        hid.ErrorCode = COMM_ERR_NOT_FOUND;
        return 0;
    }
    std::uint32_t systemError = 0;
    const Event writeEvent = platform->createEvent(systemError);
    if (writeEvent == kNoEvent) {
        hid.ErrorCode = systemError;
        return 0;
    }
    SetEventOf(hid.WriteOverlapped, writeEvent);
    const Event readEvent = platform->createEvent(systemError);
    if (readEvent == kNoEvent) {
        hid.ErrorCode = systemError;
        return 0;
    }
    SetEventOf(hid.ReadOverlapped, readEvent);

    std::unique_ptr<DeviceSet> devices = platform->presentDevices();
    if (!devices) {
        hid.ErrorCode = COMM_ERR_NOT_FOUND;
        return 0;
    }
    std::uint8_t matchCounter = 1;
    std::u16string path;
    for (std::uint32_t member = 0;; ++member) {
        path.clear();
        const MemberResult found = devices->member(member, path);
        if (found == MemberResult::End) {
            hid.ErrorCode = COMM_ERR_NOT_FOUND;
            break;
        }
        if (found == MemberResult::NoMemory) {
            hid.ErrorCode = COMM_ERR_NO_MEMORY;
            return 0;
        }
        if (found == MemberResult::DetailFailed)
            continue;
        StoreDevPath(path);
        const Handle query = platform->openPath(DevPathView(), Access::Query);
        if (query == kInvalidHandle)
            continue;
        hid.QueryHandle = ToRecord(query);
        Attributes attributes;
        // A device another process has claimed is passed over as if it were not there, so it
        // does not count towards the index either.
        const bool matches = platform->attributes(query, attributes) && attributes.vendorId == hid.VendorId &&
                             attributes.productId == hid.ProductId && FiltersPass(*platform, query, attributes) &&
                             platform->claim(query, DevPathView()) == Claim::Taken;
        if (matches && matchCounter == hid.Index) {
            hid.VersionNumber = attributes.versionNumber;
            hid.IsOpen = 1;
            hid.ReadHandle = ToRecord(platform->openPath(DevPathView(), Access::Read));
            hid.WriteHandle = ToRecord(platform->openPath(DevPathView(), Access::Write));
            break;
        }
        if (matches)
            ++matchCounter;
        platform->closeHandle(query);
        hid.QueryHandle = ToRecord(kInvalidHandle);
    }
    return hid.IsOpen ? 1 : 0;
}

// Runs `call`, dropping whatever it throws: for the releases on the way out of a failed call.
template <typename Call>
void Quietly(Call call) noexcept {
    try {
        call();
    } catch (...) {
    }
}

// No exception leaves an export. An open that runs out of memory part way gives back the
// handles it took (it began with none) and keeps its events for Close, as a failed open does.
std::uint32_t OpenDevice(std::uint32_t vendorId, std::uint32_t productId, std::uint8_t index,
                         std::int32_t versionFilter, const char *productFilter) {
    BeginCall();
    std::unique_lock lock(g_closeMutex, std::defer_lock);
    try {
        lock.lock();
    } catch (...) {
        hid.ErrorCode = COMM_ERR_NO_MEMORY; // cannot happen with a plain mutex
        return 0;
    }
    try {
        return SearchAndOpen(vendorId, productId, index, versionFilter, productFilter);
    } catch (...) {
        Platform *platform = g_platform.load();
        for (comm_handle *field : {&hid.QueryHandle, &hid.ReadHandle, &hid.WriteHandle}) {
            if (platform && Valid(*field))
                Quietly([&] { platform->closeHandle(ToToken(*field)); });
            *field = ToRecord(kInvalidHandle);
        }
        hid.IsOpen = 0;
        hid.ErrorCode = COMM_ERR_NO_MEMORY;
        return 0;
    }
}

// Step 1 of SndData and RcvData: state and argument checks. 0 when the transfer may start.
std::uint32_t TransferRefusal(comm_handle handle, std::uint32_t missingHandleCode, const std::uint8_t *buffer,
                              std::uint32_t length) {
    if (!hid.IsOpen)
        return COMM_ERR_NOT_OPEN;
    if (!Valid(handle))
        return missingHandleCode;
    if (length == 0 || length > kMaxReportLength || buffer == nullptr)
        return COMM_ERR_PARAM;
    return 0;
}

std::uint32_t FinishTransfer(const CallGuard &guard, Platform &platform, Handle handle, const TransferOutcome &outcome,
                             std::uint32_t &byteCount) {
    if (outcome.kind == TransferOutcome::Kind::Completed) {
        byteCount = outcome.bytes;
        return 1;
    }
    platform.cancel(handle);
    switch (outcome.kind) {
    case TransferOutcome::Kind::TimedOut:
        return guard.fail(COMM_ERR_TIMEOUT);
    case TransferOutcome::Kind::Failed:
        return guard.fail(outcome.systemError);
    default:
        return guard.fail(COMM_ERR_WAIT);
    }
}

std::uint32_t SetTimeOut(std::uint32_t milliseconds, std::uint32_t &field) {
    BeginCall();
    if (milliseconds < 1 || milliseconds > kMaxTimeOutMs) {
        hid.ErrorCode = COMM_ERR_PARAM;
        return 0;
    }
    field = milliseconds;
    return 1;
}

// What SndData and RcvData differ by: the record's fields of one direction, the code for its
// missing handle and the platform call that moves the report. With `clearCountFirst` (the read
// side) the byte count reads 0 once the checks have passed.
struct Direction {
    comm_handle HidDeviceRecord::*handle;
    comm_overlapped HidDeviceRecord::*overlapped;
    std::uint32_t HidDeviceRecord::*timeOut;
    std::uint32_t HidDeviceRecord::*byteCount;
    std::uint32_t missingHandleCode;
    bool clearCountFirst;
    TransferOutcome (*start)(Platform &platform, Handle handle, Event wake, std::uint8_t *buffer, std::uint32_t length,
                             std::uint32_t timeOutMs);
};

constexpr Direction kWriteDirection{
    &HidDeviceRecord::WriteHandle,
    &HidDeviceRecord::WriteOverlapped,
    &HidDeviceRecord::SndTimeOut,
    &HidDeviceRecord::BytesWritten,
    COMM_ERR_NO_WRITE,
    false,
    [](Platform &platform, Handle handle, Event wake, std::uint8_t *buffer, std::uint32_t length,
       std::uint32_t timeOutMs) { return platform.write(handle, wake, buffer, length, timeOutMs); }};

constexpr Direction kReadDirection{
    &HidDeviceRecord::ReadHandle,
    &HidDeviceRecord::ReadOverlapped,
    &HidDeviceRecord::RcvTimeOut,
    &HidDeviceRecord::BytesRead,
    COMM_ERR_NO_READ,
    true,
    [](Platform &platform, Handle handle, Event wake, std::uint8_t *buffer, std::uint32_t length,
       std::uint32_t timeOutMs) { return platform.read(handle, wake, buffer, length, timeOutMs); }};

// SndData and RcvData: one report in one direction, bounded by that direction's time-out and
// woken early by Close through that direction's event.
// The record's fields are read only once the call is inside, so a Close racing with it is seen.
std::uint32_t Transfer(std::uint8_t *buffer, std::uint32_t length, const Direction &direction) {
    BeginCall();
    length &= 0xFFu;
    CallGuard guard;
    if (!guard.admitted())
        return guard.fail(kCancelledError);
    const comm_handle handle = hid.*direction.handle;
    const Event event = EventOf(hid.*direction.overlapped);
    const std::uint32_t timeOut = hid.*direction.timeOut;
    Platform *platform = g_platform.load();
    if (const std::uint32_t refusal = TransferRefusal(handle, direction.missingHandleCode, buffer, length))
        return guard.fail(refusal);
    if (!platform || event == kNoEvent)
        return guard.fail(direction.missingHandleCode);
    if (direction.clearCountFirst)
        hid.*direction.byteCount = 0;
    try {
        platform->resetEvent(event);
        if (!guard.undisturbed())
            return guard.fail(kCancelledError);
        const TransferOutcome outcome = direction.start(*platform, ToToken(handle), event, buffer, length, timeOut);
        return FinishTransfer(guard, *platform, ToToken(handle), outcome, hid.*direction.byteCount);
    } catch (...) {
        Quietly([&] { platform->cancel(ToToken(handle)); });
        return guard.fail(COMM_ERR_NO_MEMORY);
    }
}

// SetRep and GetRep: the feature report on the query handle, whatever the open state; the
// platform's own code is the failure reason.
template <typename Call>
uint32_t FeatureReport(uint8_t *buffer, uint32_t length, Call call) {
    BeginCall();
    CallGuard guard;
    if (!guard.admitted())
        return guard.fail(kCancelledError);
    if (buffer == nullptr && length != 0)
        return guard.fail(COMM_ERR_PARAM);
    const comm_handle query = hid.QueryHandle;
    Platform *platform = g_platform.load();
    try {
        const std::uint32_t error = platform ? call(*platform, ToToken(query)) : kInvalidHandleError;
        if (error != 0)
            return guard.fail(error);
        return 1;
    } catch (...) {
        return guard.fail(COMM_ERR_NO_MEMORY);
    }
}

} // namespace

void InstallPlatform(Platform *platform) { g_platform.store(platform); }
Platform *InstalledPlatform() { return g_platform.load(); }

bool CallUnderWay() { return g_callsInside.load() != 0 || g_closeHeld.load(); }

std::uint32_t OpenFiltered(std::uint32_t vendorId, std::uint32_t productId, std::uint32_t index,
                           std::int32_t versionNumber, const char *productString) {
    return OpenDevice(vendorId, productId, static_cast<std::uint8_t>(index & 0xFFu), versionNumber, productString);
}

} // namespace kestrel::comm

using namespace kestrel::comm;

extern "C" {

COMM_EXPORT uint32_t COMM_API Open(uint32_t vendorId, uint32_t productId) {
    return OpenDevice(vendorId, productId, 1, -1, nullptr);
}

COMM_EXPORT uint32_t COMM_API OpenIndex(uint32_t vendorId, uint32_t productId, uint32_t index) {
    return OpenDevice(vendorId, productId, static_cast<std::uint8_t>(index & 0xFFu), -1, nullptr);
}

// Returns 1 always: callers give the result no meaning, and there is nothing left to fail.
COMM_EXPORT uint32_t Close(void) {
    BeginCall();
    const std::uint32_t closesSeen = g_closesDone.load();
    std::unique_lock lock(g_closeMutex, std::defer_lock);
    try {
        lock.lock();
    } catch (...) {
        return 1; // cannot happen with a plain mutex; a Close that cannot take it releases nothing
    }
    if (g_closesDone.load() != closesSeen)
        return 1; // another thread's Close ran meanwhile and released the device
    g_closeHeld.store(true);
    Platform *platform = g_platform.load();
    g_closeGeneration.fetch_add(1); // odd: closing
    if (platform) {
        const Event readEvent = EventOf(hid.ReadOverlapped);
        const Event writeEvent = EventOf(hid.WriteOverlapped);
        if (Valid(hid.ReadHandle) && readEvent != kNoEvent)
            Quietly([&] { platform->setEvent(readEvent); });
        if (Valid(hid.WriteHandle) && writeEvent != kNoEvent)
            Quietly([&] { platform->setEvent(writeEvent); });
        // A woken transfer returns within a millisecond or so; every wait is bounded anyway.
        while (g_callsInside.load() != 0)
            Quietly([&] { platform->sleep(1); });
        for (const comm_handle handle : {hid.ReadHandle, hid.WriteHandle, hid.QueryHandle})
            if (Valid(handle))
                Quietly([&] { platform->closeHandle(ToToken(handle)); });
    }
    hid.ReadHandle = ToRecord(kInvalidHandle);
    hid.WriteHandle = ToRecord(kInvalidHandle);
    hid.QueryHandle = ToRecord(kInvalidHandle);
    CloseEventIfAny(platform, hid.ReadOverlapped);
    CloseEventIfAny(platform, hid.WriteOverlapped);
    ResetIdentity();
    g_closeGeneration.fetch_add(1); // even: settled
    g_closesDone.fetch_add(1);
    g_closeHeld.store(false);
    return 1;
}

COMM_EXPORT uint32_t COMM_API SetSndTimeOut(uint32_t milliseconds) { return SetTimeOut(milliseconds, hid.SndTimeOut); }

COMM_EXPORT uint32_t COMM_API SetRcvTimeOut(uint32_t milliseconds) { return SetTimeOut(milliseconds, hid.RcvTimeOut); }

COMM_EXPORT uint32_t COMM_API SndData(uint8_t *buffer, uint32_t length) {
    return Transfer(buffer, length, kWriteDirection);
}

COMM_EXPORT uint32_t COMM_API RcvData(uint8_t *buffer, uint32_t length) {
    return Transfer(buffer, length, kReadDirection);
}

COMM_EXPORT uint32_t COMM_API SetRep(uint8_t *buffer, uint32_t length) {
    return FeatureReport(buffer, length,
                         [&](Platform &platform, Handle query) { return platform.setFeature(query, buffer, length); });
}

COMM_EXPORT uint32_t COMM_API GetRep(uint8_t *buffer, uint32_t length) {
    return FeatureReport(buffer, length,
                         [&](Platform &platform, Handle query) { return platform.getFeature(query, buffer, length); });
}

COMM_EXPORT uint32_t GetErrorCode(void) { return t_cutShort.held ? t_cutShort.code : hid.ErrorCode; }

COMM_EXPORT const comm_char16 *GetDevPath(void) { return hid.DevPath; }

COMM_EXPORT HidDeviceRecord *GetDevItem(void) { return &hid; }

} // extern "C"
