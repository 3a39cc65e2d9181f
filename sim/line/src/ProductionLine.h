// The production line behind the simulated libcomm.so: one scanner on the bench at a time,
// the next one arriving a moment after the last one left, in a realistic mix. Nothing runs
// in the background: the line moves when the host looks for devices (every open enumerates),
// which is when a real operator's hand would have mattered.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "comm/Platform.h"
#include "kestrel/sim/ScannerDevice.h"
#include "kestrel/sim/SimBus.h"
#include "kestrel/sim/WirelessLine.h"

namespace kestrel::sim {

enum class ScannerKind {
    Fresh,         // blank application area: gets the firmware and the page
    UpToDate,      // already holds the shipped firmware and page: told so and sent away
    WrongModel,    // holds another family's firmware: refused
    OldBootloader, // bootloader 0x10: refused unless force-upgrade is ticked
    OlderRelease,  // the shipped family's previous firmware: updated
    PulledOut,     // a fresh scanner pulled out in the middle of its firmware write
};

const char *kindName(ScannerKind kind);

// The most positions a shared line's bench has.
inline constexpr unsigned kMaxLinePorts = 16;

struct LineSettings {
    TimingProfile profile = TimingProfile::usbFullSpeed();
    std::vector<ScannerKind> mix;                 // repeated in order
    unsigned devices = 0;                         // how many scanners arrive in all; 0: no end
    std::chrono::milliseconds arrivalDelay{1500}; // from one scanner leaving to the next arriving
    // A scanner the host has left alone this long after talking to it was refused: the
    // operator takes it away. Longer than any gap inside a session, shorter than the host's
    // 1.2 s between a refusal and its next try.
    std::chrono::milliseconds operatorPatience{400};
    std::string reportPath; // empty: no report
    bool wireless = false;  // scenario "wireless": scanners behind a radio receiver
    // A line several processes share (SharedLine.h): its name, empty for a line of this
    // process alone; its positions; the operator's least time between two plugs anywhere.
    std::string sharedName;
    unsigned ports = 1;
    std::chrono::milliseconds plugInterval{0};

    // From KESTREL_SIM_PROFILE, KESTREL_SIM_SCENARIO, KESTREL_SIM_DEVICES, KESTREL_SIM_ARRIVAL_MS
    // KESTREL_SIM_REPORT, KESTREL_SIM_LINE, KESTREL_SIM_PORTS and KESTREL_SIM_PLUG_MS; unknown
    // values fall back to the defaults (with a note on stderr).
    static LineSettings fromEnvironment();
};

// One report line per scanner (see sim/README.md), from what it holds and what it went through.
struct ScannerSummary {
    unsigned number;
    ScannerKind kind;
    const ScannerBootloader *scanner;
    unsigned requests;
    bool finished;
    bool present;
};
std::string describeScanners(const std::vector<ScannerSummary> &scanners);

struct LineDevice {
    unsigned number;
    ScannerKind kind;
    std::shared_ptr<ScannerDevice> device;
    std::optional<std::chrono::steady_clock::time_point> leftAt;
};

// comm's platform for the simulated library: the bus, with the line moved on every enumeration.
class ProductionLine final : public comm::Platform {
public:
    explicit ProductionLine(LineSettings settings);
    ~ProductionLine() override;

    // What each scanner holds now, one line per scanner (see sim/README.md).
    std::string report() const;
    void writeReport() const;

    // comm::Platform, forwarded to the bus.
    comm::Event createEvent(std::uint32_t &systemError) override { return bus_.createEvent(systemError); }
    void resetEvent(comm::Event event) override { bus_.resetEvent(event); }
    void setEvent(comm::Event event) override { bus_.setEvent(event); }
    void closeEvent(comm::Event event) override { bus_.closeEvent(event); }
    std::unique_ptr<comm::DeviceSet> presentDevices() override;
    comm::Handle openPath(std::u16string_view path, comm::Access access) override {
        return bus_.openPath(path, access);
    }
    void closeHandle(comm::Handle handle) override { bus_.closeHandle(handle); }
    bool attributes(comm::Handle query, comm::Attributes &out) override { return bus_.attributes(query, out); }
    bool productString(comm::Handle query, char16_t *units, std::size_t capacity) override {
        return bus_.productString(query, units, capacity);
    }
    comm::TransferOutcome write(comm::Handle handle, comm::Event wake, const std::uint8_t *data, std::uint32_t length,
                                std::uint32_t timeoutMs) override {
        return bus_.write(handle, wake, data, length, timeoutMs);
    }
    comm::TransferOutcome read(comm::Handle handle, comm::Event wake, std::uint8_t *data, std::uint32_t length,
                               std::uint32_t timeoutMs) override {
        return bus_.read(handle, wake, data, length, timeoutMs);
    }
    void cancel(comm::Handle handle) override { bus_.cancel(handle); }
    std::uint32_t setFeature(comm::Handle query, const std::uint8_t *data, std::uint32_t length) override {
        return bus_.setFeature(query, data, length);
    }
    std::uint32_t getFeature(comm::Handle query, std::uint8_t *data, std::uint32_t length) override {
        if (wireless_)
            wireless_->advance(); // an idle wireless job reads the receiver in its device search
        return bus_.getFeature(query, data, length);
    }
    void sleep(std::uint32_t milliseconds) override { bus_.sleep(milliseconds); }

    SimBus &bus() { return bus_; }
    const std::vector<LineDevice> &devices() const { return devices_; }
    // Moves the line: the operator takes a refused scanner away, the next one arrives.
    void advance();

    // A scanner of `kind` as it arrives on the bench.
    static std::shared_ptr<ScannerDevice> makeScanner(ScannerKind kind);

private:
    LineSettings settings_;
    SimBus bus_;
    mutable std::mutex mutex_;
    std::vector<LineDevice> devices_;
    std::chrono::steady_clock::time_point emptySince_;
    std::unique_ptr<WirelessLine> wireless_;
};

} // namespace kestrel::sim
