// The operating-system services comm's open, transfer and close algorithms run on.
//
// comm's algorithms (comm/src/core.cpp) are written once against this interface. Each library
// that hosts them installs one implementation: libcomm.so the hidraw backend, the simulated
// libcomm.so and in-process tests a simulated bus (sim/bus), the Windows comm.dll a backend on
// SetupAPI/HID. The interface uses no system types: handles and events are integer tokens that
// the core stores in the device record, and every system error is a 32-bit code (errno on
// Linux, GetLastError on Windows).
//
// Threads: the core calls one operation at a time from the caller's thread, except that Close,
// from any thread, may call setEvent and then close handles while a read or write waits; a
// waiting read or write must then return at once (Failed).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace kestrel::comm {

// A device handle (file descriptor, HANDLE); kInvalidHandle when none.
using Handle = std::intptr_t;
inline constexpr Handle kInvalidHandle = -1;

// A wake event (eventfd, event HANDLE); kNoEvent when none.
using Event = std::intptr_t;
inline constexpr Event kNoEvent = -1;

// What a device path is opened for.
enum class Access { Query, Read, Write };

// A device's identity as the HID class reports it.
struct Attributes {
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    std::uint16_t versionNumber = 0;
};

// The end of a bounded transfer.
struct TransferOutcome {
    enum class Kind {
        Completed, // `bytes` moved
        TimedOut,  // nothing finished within the time-out
        Failed,    // the transfer or its wait failed (also: woken by the event): `systemError`
        WaitOther  // the wait ended in some other way (abandoned)
    };
    Kind kind = Kind::Failed;
    std::uint32_t bytes = 0;
    std::uint32_t systemError = 0;
};

// The result of asking for one member of a device set.
enum class MemberResult {
    Found,        // `path` holds the interface's device path
    DetailFailed, // this member exists but its path could not be fetched: skip it
    NoMemory,     // the detail block could not be allocated
    End           // no member with this index: the list is exhausted
};

// Whether a device is this process's to use.
enum class Claim {
    Taken,    // claimed for this process until its query handle is closed
    Elsewhere // another process holds the device: the enumeration passes it over
};

// The present HID interfaces, taken once per open.
class DeviceSet {
public:
    virtual ~DeviceSet() = default;
    // Member `memberIndex` (from 0) in enumeration order. Caller's thread.
    virtual MemberResult member(std::uint32_t memberIndex, std::u16string &path) = 0;
};

class Platform {
public:
    virtual ~Platform() = default;

    // Events: created not signalled. createEvent gives kNoEvent and sets `systemError` on
    // failure. resetEvent makes a fresh transfer wait again; setEvent wakes a waiting transfer.
    virtual Event createEvent(std::uint32_t &systemError) = 0;
    virtual void resetEvent(Event event) = 0;
    virtual void setEvent(Event event) = 0;
    virtual void closeEvent(Event event) = 0;

    // The set of present HID interfaces; null when none can be listed.
    virtual std::unique_ptr<DeviceSet> presentDevices() = 0;

    // Opens a device path (UTF-16, without the terminating NUL). kInvalidHandle on failure.
    virtual Handle openPath(std::u16string_view path, Access access) = 0;
    virtual void closeHandle(Handle handle) = 0;

    // Identity of the device behind a query handle; false when it cannot be read.
    virtual bool attributes(Handle query, Attributes &out) = 0;
    // The product string as UTF-16 into `units` (at most `capacity` units, NUL-terminated when
    // it fits); false when it cannot be read.
    virtual bool productString(Handle query, char16_t *units, std::size_t capacity) = 0;

    // Claims the device behind `query` (opened from `path`) for this process, exclusively and
    // without waiting, so that several processes each update a device of their own. The claim
    // lasts until closeHandle(query) and ends with the process, however it ends. A claim that
    // cannot be asked for (no such service) is Taken: with one process nothing changes. The
    // default claims nothing. Caller's thread.
    virtual Claim claim(Handle query, std::u16string_view path) {
        (void)query;
        (void)path;
        return Claim::Taken;
    }

    // One output report of `length` bytes (report number first), waiting at most `timeoutMs`
    // milliseconds, or until `wake` is set.
    virtual TransferOutcome write(Handle handle, Event wake, const std::uint8_t *data, std::uint32_t length,
                                  std::uint32_t timeoutMs) = 0;
    // One input report into `data` (at most `length` bytes; byte 0 is always the report number),
    // waiting at most `timeoutMs` milliseconds, or until `wake` is set.
    virtual TransferOutcome read(Handle handle, Event wake, std::uint8_t *data, std::uint32_t length,
                                 std::uint32_t timeoutMs) = 0;
    // Drops whatever transfer is still pending on `handle`.
    virtual void cancel(Handle handle) = 0;

    // Feature reports on a query handle, report number in byte 0; `length` bytes in and out.
    // 0 on success, else the system's error code (also for an invalid handle).
    virtual std::uint32_t setFeature(Handle query, const std::uint8_t *data, std::uint32_t length) = 0;
    virtual std::uint32_t getFeature(Handle query, std::uint8_t *data, std::uint32_t length) = 0;

    // Sleeps `milliseconds`. Caller's thread.
    virtual void sleep(std::uint32_t milliseconds) = 0;
};

// Makes `platform` the one the twelve exports use (null: none; every open then fails with
// COMM_ERR_NOT_FOUND). The platform must outlive its use; install it while no call runs.
void InstallPlatform(Platform *platform);
Platform *InstalledPlatform();

// True while a call is inside the installed platform or a Close is under way. A library that is
// unloaded as its process ends (its other threads already stopped) closes only when this is
// false: a thread stopped inside would keep Close waiting for ever. Any thread.
bool CallUnderWay();

// As OpenIndex, with the record's two optional filters armed after the reset that starts the
// open: `versionNumber` (-1 any) must equal the device's HID version, and the device's product
// string must begin with `productString` (null any; each 8-bit character is compared with the
// low byte of the UTF-16 unit; the text is read up to its NUL). `productString` stays in the
// record afterwards, so it must outlive its use there. Not exported from libcomm.so. 1 or 0.
std::uint32_t OpenFiltered(std::uint32_t vendorId, std::uint32_t productId, std::uint32_t index,
                           std::int32_t versionNumber, const char *productString);

} // namespace kestrel::comm
