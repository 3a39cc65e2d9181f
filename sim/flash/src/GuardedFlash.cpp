/*
 * Puts one mutex around each access to the flash, so threads sharing an object never interleave
 * inside a call. Reads return vectors by value, built before the lock is let go, so a caller can
 * use the result without holding anything.
 */
#include "kestrel/sim/GuardedFlash.h"

namespace kestrel::sim {

void GuardedFlash::writeFlash(std::uint32_t address, std::span<const std::uint8_t> bytes) {
    std::lock_guard lock(mutex_);
    flash_.store(address, bytes);
}

void GuardedFlash::keepBitSetOnce(std::uint32_t address) {
    std::lock_guard lock(mutex_);
    flash_.keepBitSetOnce(address);
}

std::vector<std::uint8_t> GuardedFlash::flash() const {
    std::lock_guard lock(mutex_);
    return flash_.cells();
}

std::vector<std::uint8_t> GuardedFlash::takeFlashChanges(std::uint32_t &offset) {
    std::lock_guard lock(mutex_);
    return flash_.takeChanged(offset);
}

std::vector<std::uint8_t> GuardedFlash::read(std::uint32_t address, std::uint32_t count) const {
    std::lock_guard lock(mutex_);
    return flash_.read(address, count);
}

} // namespace kestrel::sim
