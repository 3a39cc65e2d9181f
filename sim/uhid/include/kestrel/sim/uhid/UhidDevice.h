// A simulated HID device on the real kernel: UhidDevice registers itself through /dev/uhid, so
// the kernel's HID core and hidraw serve it exactly as they serve a USB device, and comm's
// hidraw backend can be exercised against the real stack (in a VM whose kernel has uhid).
//
// Every device speaks the one report layout our devices share: unnumbered 64-byte input and
// output reports and an unnumbered 8-byte feature report. The kernel hands uhid what hidraw was
// given, report number included; UhidDevice removes it, as the USB stack would, so handlers only
// ever see the data bytes. A feature read is answered with the report number in front, because
// that is what a USB device's control transfer yields to hidraw.
//
// Threads: a device is driven by one thread (the one calling pump / sendInput / unplug).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace kestrel::sim {

inline constexpr std::size_t kUhidReportBytes = 64; // input and output data bytes
inline constexpr std::size_t kUhidFeatureBytes = 8; // feature data bytes

struct UhidIdentity {
    std::string name; // HID name the kernel shows
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    std::uint32_t version = 0; // HID version number (bcdDevice-like)
};

class UhidDevice;

// What the device does with what the host sends. Called on the pumping thread.
class UhidHandler {
public:
    virtual ~UhidHandler() = default;
    // One output report's 64 data bytes (shorter writes are zero-padded).
    virtual void onOutput(UhidDevice &device, std::span<const std::uint8_t, kUhidReportBytes> data) = 0;
    // A feature report written by the host; false makes the host's call fail (EIO).
    virtual bool onSetFeature(UhidDevice &, std::span<const std::uint8_t, kUhidFeatureBytes>) { return false; }
    // A feature report fetched by the host; false makes the host's call fail (EIO).
    virtual bool onGetFeature(UhidDevice &, std::array<std::uint8_t, kUhidFeatureBytes> &) { return false; }
};

// What the kernel last told the device; counted so tests can see the host's view of it.
struct UhidStats {
    unsigned outputs = 0;
    unsigned setFeatures = 0;
    unsigned getFeatures = 0;
    unsigned opens = 0; // hidraw (or other) opens of the node
    unsigned closes = 0;
    std::size_t lastOutputSize = 0;     // bytes the kernel passed, report number included
    std::size_t lastSetFeatureSize = 0; // likewise
    std::uint8_t lastReportNumber = 0;  // report number the kernel passed with the last request
};

class UhidDevice {
public:
    // Opens /dev/uhid and creates the device; null with `error` filled on failure.
    static std::unique_ptr<UhidDevice> create(const UhidIdentity &identity, std::string &error);
    ~UhidDevice(); // unplugs when still present

    UhidDevice(const UhidDevice &) = delete;
    UhidDevice &operator=(const UhidDevice &) = delete;

    enum class PumpResult { Event, Idle, Error };
    // Waits up to `timeoutMs` (ms, 0 = do not wait) for one kernel event and handles it:
    // Event when one was handled, Idle when none came, Error when the device is gone or broken.
    PumpResult pump(UhidHandler &handler, int timeoutMs);

    // Sends one input report (at most 64 data bytes, zero-padded). False when it failed.
    bool sendInput(std::span<const std::uint8_t> data);

    // Removes the device from the bus, as pulling the cable does. Idempotent.
    void unplug();
    bool present() const { return fd_ >= 0; }

    // True between the kernel's start and stop of the device (the hidraw node exists then).
    bool started() const { return started_; }
    // True while the host holds the node open.
    bool hostOpen() const { return openCount_ > 0; }

    const UhidStats &stats() const { return stats_; }
    int fd() const { return fd_; }

private:
    explicit UhidDevice(int fd) : fd_(fd) {}
    bool writeEvent(const void *event, std::size_t bytes);

    int fd_;
    bool started_ = false;
    int openCount_ = 0;
    UhidStats stats_;
};

// The report descriptor every device here uses (vendor page, unnumbered 64/64/8 bytes).
std::span<const std::uint8_t> UhidReportDescriptor();

} // namespace kestrel::sim
