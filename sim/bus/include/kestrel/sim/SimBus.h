// A simulated HID bus: comm's Platform with simulated devices plugged into it.
//
// Tests, the simulated libcomm.so and benchmarks create a SimBus, attach devices (a scanner
// bootloader, a radio receiver, filler HID devices) and install the bus as comm's platform, so
// comm's own open/transfer/close code runs unchanged on it. A device is written from its own
// side by deriving from SimDevice: it receives output reports and set-feature reports, answers
// get-feature reports and sends input reports that become readable at a time it states. It can
// be unplugged at any moment from any thread; waiting transfers on it then fail at once.
//
// Time is the machine's steady clock. A TimingProfile says what the bus itself costs
// (`instant`: nothing; `usb-fs`: one report per 1 ms frame in each direction and 1 ms per
// feature report); devices add their own costs with charge(). The bus keeps a running sum of
// everything charged, which is the lower bound of the wall time of a serial exchange. A timed
// wait ends a timer wake-up late (tens of microseconds, more on a busy or virtual machine);
// a profile with a `wakeAhead` stops sleeping that long before the moment and yields until it,
// so that a transfer ends on time, as a real device's reply wakes the host by its interrupt.
//
// Threads: every member may be called from any thread. Device callbacks run on the host's
// calling thread with no bus lock held, so they may call sendInput, charge and unplug.
#pragma once

#include "comm/Platform.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrel::sim {

using Duration = std::chrono::nanoseconds;
using TimePoint = std::chrono::steady_clock::time_point;

// What the bus charges for its own transfers.
struct TimingProfile {
    std::string_view name;
    Duration outputReport{};      // one output report, host to device
    Duration inputReport{};       // one input report, device to host
    Duration featureReport{};     // one feature report (a control transfer)
    bool devicesTakeTime = false; // device charges delay what the device does next (else only summed)
    Duration wakeAhead{};         // waits end this long early and yield the rest (0: sleep to the end)

    static TimingProfile instant();
    static TimingProfile usbFullSpeed();
    // "instant" or "usb-fs"; nothing for any other name.
    static std::optional<TimingProfile> named(std::string_view name);
};

// The bus's time and the running sum of every charge (bus frames and device work).
class BusClock {
public:
    TimePoint now() const { return std::chrono::steady_clock::now(); }
    void charge(Duration cost);
    Duration charged() const;
    void resetCharged();

private:
    mutable std::mutex mutex_;
    Duration charged_{};
};

struct DeviceIdentity {
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    std::uint16_t versionNumber = 0;
    std::u16string productString;
    bool hasProductString = true;
    std::uint32_t openError = 0; // non-zero: opening the device's path fails (as without access rights)
};

// Whether a device took an output report. NotTaken: the host's write waits out its time-out.
enum class OutputAcceptance { Taken, NotTaken };

// When an input report becomes readable.
enum class InputTiming {
    Prompt,           // once the bus has carried it
    AfterHostTimeOut, // only after a read of the host on the device has timed out waiting for it:
                      // a reply that misses the host's receive time-out however late that read
                      // started, and that the next read then takes
};

class SimDevice;

// Where a device is plugged in: the SimBus, or a bridge that carries the device elsewhere
// (for instance to the kernel through uhid). Called by SimDevice only.
class DeviceHost {
public:
    virtual ~DeviceHost() = default;
    virtual void deliverInput(SimDevice &device, std::span<const std::uint8_t> report, InputTiming timing) = 0;
    virtual void chargeWork(SimDevice &device, Duration cost) = 0;
    virtual void detach(SimDevice &device) = 0;
    virtual TimePoint now() const = 0;

protected:
    // Plugs `device` into `host` (null: unplugged). Returns false if it was plugged elsewhere.
    static bool bind(SimDevice &device, DeviceHost *host, DeviceHost *expected);
};

// A simulated HID device. Derive and override the callbacks; all of them run on the host's
// thread that made the transfer, never two at once for the same host handle.
class SimDevice {
public:
    explicit SimDevice(DeviceIdentity identity);
    virtual ~SimDevice();
    SimDevice(const SimDevice &) = delete;
    SimDevice &operator=(const SimDevice &) = delete;

    const DeviceIdentity &identity() const { return identity_; }

    // One output report as the host wrote it (report number first, 1..65 bytes).
    virtual OutputAcceptance onOutputReport(std::span<const std::uint8_t> report);
    // A set-feature report (report number first). 0 or the system error the host sees.
    virtual std::uint32_t onSetFeature(std::span<const std::uint8_t> report);
    // A get-feature request: `report` holds the host's buffer with the report number in byte 0;
    // fill it. 0 or the system error the host sees. The default stalls (EPIPE), as a device
    // without feature reports does.
    virtual std::uint32_t onGetFeature(std::span<std::uint8_t> report);

    // Queues an input report (report number first) that the host can read as `timing` says.
    // Dropped (false) when unplugged or when no host has it open for reading, as the kernel
    // drops input nobody reads. Any thread.
    bool sendInput(std::span<const std::uint8_t> report, InputTiming timing = InputTiming::Prompt);
    // Adds `cost` of device work (an erase, programming) to the bus's charges; under usb-fs the
    // device's next input report or feature answer comes no earlier. Any thread.
    void charge(Duration cost);
    // Leaves the bus: open handles fail from now on, waiting transfers at once. Any thread.
    void unplug();
    bool plugged() const;
    TimePoint now() const;

private:
    friend class DeviceHost;
    DeviceIdentity identity_;
    mutable std::mutex hostMutex_; // taken before the host's own lock, never after
    DeviceHost *host_ = nullptr;
};

// A HID device that takes every output report and says nothing: the other HID devices of a
// machine (keyboards, mice) between the ones a test looks for.
class PassiveDevice final : public SimDevice {
public:
    using SimDevice::SimDevice;
};

class SimBus final : public comm::Platform, public DeviceHost {
public:
    explicit SimBus(TimingProfile profile = TimingProfile::instant());
    ~SimBus() override;

    // Plugs `device` in at the end of the enumeration order; returns its path. A device is
    // on at most one bus at a time (attaching it elsewhere first unplugs nothing: it fails
    // with an empty path).
    std::u16string attach(std::shared_ptr<SimDevice> device);
    // The device paths in enumeration order.
    std::vector<std::u16string> paths() const;

    const TimingProfile &profile() const { return profile_; }
    BusClock &clock() { return clock_; }
    // Handles and events that comm holds on this bus now (for leak checks).
    std::size_t openHandleCount() const;
    std::size_t eventCount() const;

    // Claims (comm::Platform::claim): another process taking or letting go of the device at
    // `path` (false if no such device); and whether anyone holds it now.
    bool claimElsewhere(std::u16string_view path, bool held);
    bool claimed(std::u16string_view path) const;

    // comm::Platform
    comm::Event createEvent(std::uint32_t &systemError) override;
    void resetEvent(comm::Event event) override;
    void setEvent(comm::Event event) override;
    void closeEvent(comm::Event event) override;
    std::unique_ptr<comm::DeviceSet> presentDevices() override;
    comm::Handle openPath(std::u16string_view path, comm::Access access) override;
    void closeHandle(comm::Handle handle) override;
    bool attributes(comm::Handle query, comm::Attributes &out) override;
    bool productString(comm::Handle query, char16_t *units, std::size_t capacity) override;
    comm::Claim claim(comm::Handle query, std::u16string_view path) override;
    comm::TransferOutcome write(comm::Handle handle, comm::Event wake, const std::uint8_t *data, std::uint32_t length,
                                std::uint32_t timeoutMs) override;
    comm::TransferOutcome read(comm::Handle handle, comm::Event wake, std::uint8_t *data, std::uint32_t length,
                               std::uint32_t timeoutMs) override;
    void cancel(comm::Handle handle) override;
    std::uint32_t setFeature(comm::Handle query, const std::uint8_t *data, std::uint32_t length) override;
    std::uint32_t getFeature(comm::Handle query, std::uint8_t *data, std::uint32_t length) override;
    void sleep(std::uint32_t milliseconds) override;

    // DeviceHost
    void deliverInput(SimDevice &device, std::span<const std::uint8_t> report, InputTiming timing) override;
    void chargeWork(SimDevice &device, Duration cost) override;
    void detach(SimDevice &device) override;
    TimePoint now() const override { return clock_.now(); }

    // Longest feature report the bus carries; longer ones fail with EINVAL.
    static constexpr std::uint32_t kMaxFeatureLength = 4096;

private:
    struct PendingInput {
        std::vector<std::uint8_t> report;
        TimePoint readyAt;
        bool heldForTimeOut = false; // InputTiming::AfterHostTimeOut, until a read timed out
    };
    struct Attachment {
        std::shared_ptr<SimDevice> device;
        std::u16string path;
        bool present = true;
        int readers = 0; // open read handles
        std::deque<PendingInput> input;
        TimePoint busyUntil{};
        TimePoint lastInputReady{};
        TimePoint outputFree{};
        comm::Handle claimedBy = comm::kInvalidHandle; // the query handle holding the claim
        bool claimedElsewhere = false;                 // held by another (modelled) process
    };
    struct HandleEntry {
        std::shared_ptr<Attachment> attachment;
        comm::Access access;
    };
    enum class WaitEnd { Reached, Woken, Gone };

    std::shared_ptr<Attachment> attachmentOf(comm::Handle handle) const;
    // None unless `handle` was opened for `wanted`.
    std::shared_ptr<Attachment> attachmentOf(comm::Handle handle, comm::Access wanted) const;
    // One step of a wait on changed_ towards `until` (mutex_ held in `lock`); the caller looks
    // again at what it waits for. The last `wakeAhead` of it is yielded, not slept.
    void waitTowards(std::unique_lock<std::mutex> &lock, TimePoint until);
    // Sleeps (no lock held) until `until`, as waitTowards ends it.
    void sleepUntil(TimePoint until) const;
    // Waits (mutex_ held in `lock`) until `until`, a set `wake` or the device leaving.
    WaitEnd waitUntil(std::unique_lock<std::mutex> &lock, TimePoint until, comm::Event wake,
                      const Attachment &attachment);
    bool eventSet(comm::Event event) const;
    std::uint32_t featureStart(comm::Handle query, std::uint32_t length, std::shared_ptr<SimDevice> &device);
    void featureFinish(comm::Handle query);
    // One feature report: featureStart, `exchange` with the device, featureFinish.
    template <typename Exchange>
    std::uint32_t feature(comm::Handle query, std::uint32_t length, Exchange exchange);

    TimingProfile profile_;
    BusClock clock_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::shared_ptr<Attachment>> present_; // enumeration order
    std::map<comm::Handle, HandleEntry> handles_;
    std::map<comm::Event, bool> events_; // event -> set
    comm::Handle nextHandle_ = 100;
    comm::Event nextEvent_ = 1;
    unsigned nextPathNumber_ = 0;
};

} // namespace kestrel::sim
