// Where a simulated line keeps its bench and what each of its scanners holds, so that the line's
// rules (ProductionLine) are written once whether the line is one process's own (MemoryStore)
// or one that several processes share through files (FileStore).
//
// The line takes the store's lock around every look at or change of the bench and of a
// scanner's record; the records hold what a scanner keeps when nobody talks to it.
//
// Threads: every member may be called from any thread; the line calls them with its own mutex
// held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "kestrel/sim/line/LineSettings.h"

namespace kestrel::sim {

// The most scanner kinds a line's mix repeats.
inline constexpr std::size_t kMaxMix = 16;

// Times are the machine's steady clock in nanoseconds: one clock for every process.
struct BenchPort {
    std::uint32_t scanner; // 0: empty
    std::uint32_t reserved;
    std::int64_t emptySince;  // when the last scanner left (ns)
    std::int64_t lastRequest; // when a host first let go of the scanner here after talking to it (ns), 0: not yet
};

struct Bench {
    std::uint32_t magic;
    std::uint32_t ports;
    std::uint32_t devices; // 0: no end
    std::uint32_t arrived; // scanners that came so far; scanner numbers run 1..arrived
    std::uint32_t arrivalMs;
    std::uint32_t plugMs;
    std::uint32_t patienceMs;
    std::uint32_t wireless;
    std::uint32_t mixSize;
    std::uint8_t mix[kMaxMix];
    std::int64_t lastPlug;
    BenchPort port[kMaxLinePorts];
};

// What a scanner went through; its flash is kept beside it.
struct ScannerRecord {
    std::uint32_t magic;
    std::uint32_t kind;
    std::uint32_t requests;
    std::uint8_t bootVersion;
    std::uint8_t finished;
    std::uint8_t present;
    std::uint8_t dataChannel; // wireless
    std::int64_t lastRequest;
};

// What claiming a position came to.
enum class PortClaim {
    Held,      // this process holds the position until releasePort
    Elsewhere, // another process holds it
    NoLock,    // the position cannot be locked at all: taken without a claim, as comm takes a
               // node without locks
};

class LineStore {
public:
    virtual ~LineStore() = default;

    // The bench lock, around every call below but claimPort's and releasePort's.
    virtual void lock() = 0;
    virtual void unlock() = 0;

    // Joins the line: when no other process has it, `fresh` becomes its bench and the scanners
    // of an earlier line are forgotten. Then returns the line's bench as it is.
    virtual Bench join(const Bench &fresh) = 0;
    virtual Bench readBench() = 0;
    virtual void writeBench(const Bench &bench) = 0;

    // Scanner `number`'s record and its whole flash of `flashBytes`; false when there is none.
    virtual bool readScanner(unsigned number, std::size_t flashBytes, ScannerRecord &record,
                             std::vector<std::uint8_t> &flash) = 0;
    virtual void writeScanner(unsigned number, const ScannerRecord &record, std::span<const std::uint8_t> flash) = 0;
    // Changes scanner `number`'s record with `change` and stores the flash bytes `changed` from
    // `offset` on, leaving the rest of its flash as it is. Throws std::runtime_error when the
    // scanner has no record or it cannot be stored.
    virtual void updateScanner(unsigned number, const std::function<void(ScannerRecord &)> &change,
                               std::span<const std::uint8_t> changed, std::uint32_t offset) = 0;

    // Position `port` as a device node: claimed by one holder at a time, freed at once when
    // the holder ends. With the bench lock held.
    virtual PortClaim claimPort(unsigned port) = 0;
    virtual void releasePort(unsigned port) = 0;
    // True when nobody, this process included, holds `port` now.
    virtual bool portFree(unsigned port) = 0;

    // True when other processes may have the line too (and write its report).
    virtual bool shared() const = 0;
};

// Holds a store's bench lock for a scope.
class StoreLock {
public:
    explicit StoreLock(LineStore &store) : store_(store) { store_.lock(); }
    ~StoreLock() { store_.unlock(); }
    StoreLock(const StoreLock &) = delete;
    StoreLock &operator=(const StoreLock &) = delete;

private:
    LineStore &store_;
};

} // namespace kestrel::sim
