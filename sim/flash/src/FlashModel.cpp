/*
 * Keeps the flash as a byte vector and turns device addresses into offsets from base_. Erase and
 * program refuse a range that is not wholly inside, while store and the reads go byte by byte and
 * skip or fill what lies outside. Changes are tracked as one span that grows until takeChanged
 * hands it out and empties it.
 */
#include "kestrel/sim/FlashModel.h"

#include <algorithm>

namespace kestrel::sim {

FlashModel::FlashModel(std::uint32_t base, std::uint32_t size, std::uint32_t pageBytes)
    : base_(base), pageBytes_(pageBytes), cells_(size, 0xFF) {}

bool FlashModel::contains(std::uint32_t address, std::uint64_t count) const {
    // Subtracts instead of adding, so nothing wraps near the top of the address space. With base
    // 0x1000 and size 0x100, address 0x10F0 leaves 0x10 bytes, so a count of 0x20 is refused.
    return address >= base_ && address - base_ <= cells_.size() && count <= cells_.size() - (address - base_);
}

bool FlashModel::isErased(std::uint32_t address, std::uint32_t count) const {
    if (!contains(address, count))
        return false;
    const auto first = cells_.begin() + (address - base_);
    return std::all_of(first, first + count, [](std::uint8_t cell) { return cell == 0xFF; });
}

bool FlashModel::erasePage(std::uint32_t address) {
    // The zero test must come first, as it guards the modulo.
    if (pageBytes_ == 0 || !contains(address, pageBytes_) || (address - base_) % pageBytes_ != 0)
        return false;
    std::fill_n(cells_.begin() + (address - base_), pageBytes_, std::uint8_t{0xFF});
    noteChanged(address - base_, pageBytes_);
    return true;
}

bool FlashModel::program(std::uint32_t address, std::span<const std::uint8_t> bytes) {
    if (!contains(address, bytes.size()))
        return false;
    std::uint8_t *cells = cells_.data() + (address - base_);
    for (std::size_t i = 0; i < bytes.size(); ++i)
        cells[i] &= bytes[i];
    if (stuckAddress_ && *stuckAddress_ >= address && *stuckAddress_ - address < bytes.size()) {
        const std::size_t at = *stuckAddress_ - address;
        const auto cleared = static_cast<std::uint8_t>(~bytes[at]);
        if (cleared != 0) {
            // Isolates the lowest cleared bit: a new byte of 0xF6 clears 0x09, so 0x01 is set
            // again.
            cells[at] |= static_cast<std::uint8_t>(cleared & -cleared);
            stuckAddress_.reset();
        }
    }
    noteChanged(address - base_, bytes.size());
    return true;
}

void FlashModel::store(std::uint32_t address, std::span<const std::uint8_t> bytes) {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // 64 bits, so an address near the 32-bit limit does not wrap round to low addresses.
        const std::uint64_t at = std::uint64_t(address) + i;
        if (at >= base_ && at < end()) {
            cells_[static_cast<std::size_t>(at - base_)] = bytes[i];
            noteChanged(static_cast<std::size_t>(at - base_), 1);
        }
    }
}

void FlashModel::noteChanged(std::size_t offset, std::size_t count) {
    if (count == 0)
        return;
    // An empty span is replaced, not widened, or it would always start at 0.
    if (changedBegin_ == changedEnd_) {
        changedBegin_ = offset;
        changedEnd_ = offset + count;
        return;
    }
    // One span covers both changes: bytes 0 to 3 and 100 to 103 give 0 to 103, unchanged cells
    // included.
    changedBegin_ = std::min(changedBegin_, offset);
    changedEnd_ = std::max(changedEnd_, offset + count);
}

std::vector<std::uint8_t> FlashModel::takeChanged(std::uint32_t &offset) {
    offset = static_cast<std::uint32_t>(changedBegin_);
    std::vector<std::uint8_t> bytes(cells_.begin() + std::ptrdiff_t(changedBegin_),
                                    cells_.begin() + std::ptrdiff_t(changedEnd_));
    changedBegin_ = changedEnd_ = 0;
    return bytes;
}

std::uint8_t FlashModel::readByte(std::uint64_t address) const {
    return address >= base_ && address < end() ? cells_[static_cast<std::size_t>(address - base_)] : 0xFF;
}

std::vector<std::uint8_t> FlashModel::read(std::uint32_t address, std::uint32_t count) const {
    std::vector<std::uint8_t> bytes(count);
    for (std::uint32_t i = 0; i < count; ++i)
        bytes[i] = readByte(std::uint64_t(address) + i);
    return bytes;
}

} // namespace kestrel::sim
