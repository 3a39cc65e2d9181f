// A simulated device's flash and the lock that guards it together with the device's own state:
// the device takes mutex_ around every request it serves; the calls here take it for the set-up
// and the tests. Any thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

#include "kestrel/sim/FlashModel.h"

namespace kestrel::sim {

class GuardedFlash {
public:
    GuardedFlash(std::uint32_t base, std::uint32_t size, std::uint32_t pageBytes) : flash_(base, size, pageBytes) {}

    // Writes raw bytes into the flash at a device address (bounded to the flash).
    void writeFlash(std::uint32_t address, std::span<const std::uint8_t> bytes);
    // The next write that covers `address` is answered as done, but one bit there stays set
    // (FlashModel::keepBitSetOnce).
    void keepBitSetOnce(std::uint32_t address);

    // Copies of what the device holds.
    std::vector<std::uint8_t> flash() const; // the whole flash from its base
    // What changed in it since the last call: FlashModel::takeChanged, offsets from the base.
    std::vector<std::uint8_t> takeFlashChanges(std::uint32_t &offset);
    std::vector<std::uint8_t> read(std::uint32_t address, std::uint32_t count) const; // 0xFF outside flash

protected:
    mutable std::mutex mutex_;
    FlashModel flash_;
};

} // namespace kestrel::sim
