// The store of a line of this process alone: the bench and the scanners in memory.
// Threads: any (see LineStore.h).
#pragma once

#include <map>
#include <mutex>

#include "kestrel/sim/line/LineStore.h"

namespace kestrel::sim {

class MemoryStore final : public LineStore {
public:
    // This is the bench lock itself, so the caller must hold it, normally through StoreLock,
    // around the calls that need it. The mutex is not recursive: taking it again on the same
    // thread would deadlock.
    void lock() override { mutex_.lock(); }
    void unlock() override { mutex_.unlock(); }

    Bench join(const Bench &fresh) override;
    // Returns a copy and takes no lock; a change reaches the line only through writeBench, with
    // the bench lock held across both calls.
    Bench readBench() override { return bench_; }
    void writeBench(const Bench &bench) override { bench_ = bench; }

    bool readScanner(unsigned number, std::size_t flashBytes, ScannerRecord &record,
                     std::vector<std::uint8_t> &flash) override;
    void writeScanner(unsigned number, const ScannerRecord &record, std::span<const std::uint8_t> flash) override;
    void updateScanner(unsigned number, const std::function<void(ScannerRecord &)> &change,
                       std::span<const std::uint8_t> changed, std::uint32_t offset) override;

    PortClaim claimPort(unsigned port) override;
    void releasePort(unsigned port) override;
    bool portFree(unsigned port) override;
    bool shared() const override { return false; }

private:
    struct Stored {
        ScannerRecord record;
        std::vector<std::uint8_t> flash;
    };

    std::mutex mutex_;
    Bench bench_{};
    std::map<unsigned, Stored> scanners_;
    // Indexed by position, so a port must stay below kMaxLinePorts.
    bool claimed_[kMaxLinePorts] = {};
};

} // namespace kestrel::sim
