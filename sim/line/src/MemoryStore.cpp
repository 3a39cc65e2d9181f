/*
 * Keeps the bench, the scanners and the port claims of a line in ordinary members, so they last no
 * longer than the store object. Scanners are filed by number: writeScanner creates or replaces a
 * whole entry, and updateScanner changes one that must already exist.
 */
#include "kestrel/sim/line/MemoryStore.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace kestrel::sim {

Bench MemoryStore::join(const Bench &fresh) {
    bench_ = fresh;
    scanners_.clear();
    return bench_;
}

bool MemoryStore::readScanner(unsigned number, std::size_t flashBytes, ScannerRecord &record,
                              std::vector<std::uint8_t> &flash) {
    const auto found = scanners_.find(number);
    // A stored flash shorter than the caller asks for counts as not found, and the outputs stay
    // untouched.
    if (found == scanners_.end() || found->second.flash.size() < flashBytes)
        return false;
    record = found->second.record;
    flash.assign(found->second.flash.begin(), found->second.flash.begin() + std::ptrdiff_t(flashBytes));
    return true;
}

void MemoryStore::writeScanner(unsigned number, const ScannerRecord &record, std::span<const std::uint8_t> flash) {
    Stored &stored = scanners_[number];
    stored.record = record;
    stored.flash.assign(flash.begin(), flash.end());
}

void MemoryStore::updateScanner(unsigned number, const std::function<void(ScannerRecord &)> &change,
                                std::span<const std::uint8_t> changed, std::uint32_t offset) {
    const auto found = scanners_.find(number);
    // Checked before `change` runs, so an unknown number alters nothing.
    if (found == scanners_.end())
        throw std::runtime_error("simulated comm: scanner " + std::to_string(number) + " is not on the line");
    Stored &stored = found->second;
    change(stored.record);
    // Grows the flash to fit: 4 bytes stored and 2 written at offset 6 give 8, with bytes 4 and 5
    // left 0xFF.
    if (stored.flash.size() < offset + changed.size())
        stored.flash.resize(offset + changed.size(), 0xFF);
    std::copy(changed.begin(), changed.end(), stored.flash.begin() + offset);
}

PortClaim MemoryStore::claimPort(unsigned port) {
    // A second claim fails until releasePort, whoever makes it.
    if (claimed_[port])
        return PortClaim::Elsewhere;
    claimed_[port] = true;
    return PortClaim::Held;
}

void MemoryStore::releasePort(unsigned port) { claimed_[port] = false; }

bool MemoryStore::portFree(unsigned port) { return !claimed_[port]; }

} // namespace kestrel::sim
