// The production line behind the simulated libcomm.so, over a store that keeps its bench
// (LineStore.h): a line of this process alone (MemoryStore) or one that several processes
// share (FileStore), so that several Kestrel instances each update scanners of their own from
// one bench.
//
// The bench has `ports` positions. Each holds at most one scanner (or, in the wireless
// scenario, one radio receiver that stays plugged in, with at most one scanner in its range).
// The scanners come in the settings' mix, repeated in order.
//
// Each process mirrors the positions on a bus of its own (the same SimBus comm's core runs on
// everywhere else). A scanner's state is read from the store when a process claims its position
// (as comm claims a device node), stored after every transfer as it happens, and stored whole
// when the process lets go of it; only the claimant talks to the scanner in between, so every
// process sees what the last one left.
//
// The operator: a position that has been empty for the arrival delay gets the next scanner,
// but never sooner than `plugInterval` after the last plug anywhere on the bench; a refused
// scanner nobody holds is taken away the patience time after its first refusal (other instances
// trying it again in the meantime do not keep it there); an updated scanner leaves by itself
// (it reboots). Nothing runs in the background: the line moves when some process looks for
// devices (every open enumerates), which is when a real operator's hand would have mattered.
//
// Threads: every member may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kestrel/sim/BusPlatform.h"
#include "kestrel/sim/RadioReceiver.h"
#include "kestrel/sim/ScannerDevice.h"
#include "kestrel/sim/WirelessScanner.h"
#include "kestrel/sim/line/LineScanners.h"
#include "kestrel/sim/line/LineSettings.h"
#include "kestrel/sim/line/LineStore.h"

namespace kestrel::sim {

class ProductionLine final : public BusPlatform {
public:
    // Joins (or starts) the line `store` keeps; a line that other processes have already
    // started keeps its own settings. Throws std::runtime_error when the store cannot be read.
    ProductionLine(LineSettings settings, std::unique_ptr<LineStore> store);
    ~ProductionLine() override;

    // What every scanner of the line holds now, one line per scanner (see sim/README.md); and
    // the same written to KESTREL_SIM_REPORT.
    std::string report();
    void writeReport();

    // comm::Platform: the line moves on every enumeration (and, wireless, as the receiver is
    // read); positions are claimed as device nodes.
    std::unique_ptr<comm::DeviceSet> presentDevices() override;
    void closeHandle(comm::Handle handle) override;
    comm::Claim claim(comm::Handle query, std::u16string_view path) override;
    // A scanner keeps what was written into it as it happens, as a real one does: every
    // transfer with a scanner held here is followed by storing it, so a process killed in the
    // middle of an update leaves the scanner as far as it got.
    comm::TransferOutcome write(comm::Handle handle, comm::Event wake, const std::uint8_t *data, std::uint32_t length,
                                std::uint32_t timeoutMs) override;
    comm::TransferOutcome read(comm::Handle handle, comm::Event wake, std::uint8_t *data, std::uint32_t length,
                               std::uint32_t timeoutMs) override;
    std::uint32_t getFeature(comm::Handle query, std::uint8_t *data, std::uint32_t length) override;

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
        bool claimed = false;
        unsigned baselineRequests = 0;
        bool leftSaved = false; // the scanner left the bus and was saved since it was loaded
    };

    // Moves the line and brings the mirrors up to date. `mutex_` held.
    void synchronise();
    void mirror(unsigned port, unsigned number);
    void loadScanner(Mirror &mirror);
    void saveScanner(Mirror &mirror);
    void storeHeldScanners();
    void storeScanner(Mirror &mirror);
    void release(Mirror &mirror);
    int portOf(std::u16string_view path) const;
    std::string reportOf(unsigned arrived);

    LineSettings settings_;
    std::unique_ptr<LineStore> store_;
    std::mutex mutex_;
    std::vector<Mirror> mirrors_;
    std::chrono::steady_clock::time_point lastSynchronised_{};
};

} // namespace kestrel::sim
