// A production line that several processes share, so that several Kestrel instances on one
// machine each update scanners of their own from one bench.
//
// The bench has `ports` positions. Each holds at most one scanner (or, in the wireless
// scenario, one radio receiver that stays plugged in, with at most one scanner in its range).
// Every process that loads the simulated libcomm.so with the same KESTREL_SIM_LINE sees the
// same positions: the line's state lives in a folder of the user's runtime directory
// (`$XDG_RUNTIME_DIR/kestrel-sim-line-<name>`, else `/tmp/kestrel-sim-line-<uid>-<name>`):
//
//   bench        the positions, which scanner each holds, the operator's times; taken with
//                flock(LOCK_EX) around every change, so only short sections wait on it
//   members      every process holds LOCK_SH on it while it has the line loaded; the first one
//                to load it (nobody else holds the lock) starts a fresh line
//   port-<i>     the stand-in for a device node: a process claims position i exactly as comm
//                claims a hidraw node, flock(LOCK_EX | LOCK_NB) on a descriptor of its own, so
//                a killed process frees its position at once
//   scanner-<n>  what scanner n holds (flash, bootloader version, requests, finished)
//
// Each process mirrors the positions on a bus of its own (the same SimBus comm's core runs on
// everywhere else). A scanner's state is read from its file when a process claims its position
// and written back when the process lets go of it; only the claimant talks to the scanner in
// between, so every process sees what the last one left.
//
// The operator: a position that has been empty for the arrival delay gets the next scanner,
// but never sooner than `plugInterval` after the last plug anywhere on the bench; a refused
// scanner nobody holds is taken away the patience time after its first refusal (other instances
// trying it again in the meantime do not keep it there).
// Nothing runs in the background: the line moves when some process looks for devices.
//
// Threads: every member may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ProductionLine.h"
#include "kestrel/sim/RadioReceiver.h"
#include "kestrel/sim/ScannerDevice.h"
#include "kestrel/sim/SimBus.h"
#include "kestrel/sim/WirelessScanner.h"

namespace kestrel::sim {

// The folder of the line called `name`; empty (and `error` set) when the name is not one of
// letters, digits, '.', '_' and '-' (at most 64, not starting with '.').
std::string sharedLineFolder(const std::string &name, std::string &error);

class SharedLine final : public comm::Platform {
public:
    // Joins (or starts) the line `settings.sharedName`. Throws std::runtime_error, naming the
    // folder and the system's reason, when the line's files cannot be made or opened.
    explicit SharedLine(LineSettings settings);
    ~SharedLine() override;

    // What every scanner of the line holds now, one line per scanner (the form of
    // ProductionLine::report); and the same written to KESTREL_SIM_REPORT.
    std::string report();
    void writeReport();

    comm::Event createEvent(std::uint32_t &systemError) override { return bus_.createEvent(systemError); }
    void resetEvent(comm::Event event) override { bus_.resetEvent(event); }
    void setEvent(comm::Event event) override { bus_.setEvent(event); }
    void closeEvent(comm::Event event) override { bus_.closeEvent(event); }
    std::unique_ptr<comm::DeviceSet> presentDevices() override;
    comm::Handle openPath(std::u16string_view path, comm::Access access) override {
        return bus_.openPath(path, access);
    }
    void closeHandle(comm::Handle handle) override;
    bool attributes(comm::Handle query, comm::Attributes &out) override { return bus_.attributes(query, out); }
    bool productString(comm::Handle query, char16_t *units, std::size_t capacity) override {
        return bus_.productString(query, units, capacity);
    }
    comm::Claim claim(comm::Handle query, std::u16string_view path) override;
    // A scanner keeps what was written into it as it happens, as a real one does: every
    // transfer with a scanner held here is followed by storing it, so a process killed in the
    // middle of an update leaves the scanner as far as it got.
    comm::TransferOutcome write(comm::Handle handle, comm::Event wake, const std::uint8_t *data, std::uint32_t length,
                                std::uint32_t timeoutMs) override;
    comm::TransferOutcome read(comm::Handle handle, comm::Event wake, std::uint8_t *data, std::uint32_t length,
                               std::uint32_t timeoutMs) override;
    void cancel(comm::Handle handle) override { bus_.cancel(handle); }
    std::uint32_t setFeature(comm::Handle query, const std::uint8_t *data, std::uint32_t length) override {
        return bus_.setFeature(query, data, length);
    }
    std::uint32_t getFeature(comm::Handle query, std::uint8_t *data, std::uint32_t length) override;
    void sleep(std::uint32_t milliseconds) override { bus_.sleep(milliseconds); }

    const std::string &folder() const { return folder_; }

private:
    struct Mirror {
        unsigned number = 0; // the scanner mirrored here; 0: none
        ScannerKind kind = ScannerKind::Fresh;
        std::shared_ptr<ScannerDevice> scanner;           // wired
        std::shared_ptr<RadioReceiver> receiver;          // wireless: plugged in for good
        std::shared_ptr<WirelessScanner> wirelessScanner; // wireless: the scanner in range
        std::u16string path;                              // on bus_
        // While this process claims the position:
        comm::Handle claimQuery = comm::kInvalidHandle;
        int claimFd = -1;
        unsigned baselineRequests = 0;
        bool leftSaved = false; // the scanner left the bus and was saved since it was loaded
    };
    class BenchLock;

    // Moves the line and brings the mirrors up to date. `mutex_` held.
    void synchronise();
    void mirror(unsigned port, unsigned number);
    void loadScanner(Mirror &mirror);
    void saveScanner(Mirror &mirror);
    void storeHeldScanners();
    void storeScanner(Mirror &mirror);
    int portOf(std::u16string_view path) const;
    std::string reportOf(unsigned arrived) const;

    LineSettings settings_;
    std::string folder_;
    SimBus bus_;
    std::mutex mutex_;
    int benchFd_ = -1;
    int membersFd_ = -1;
    std::vector<Mirror> mirrors_;
    std::chrono::steady_clock::time_point lastSynchronised_{};
};

} // namespace kestrel::sim
