// The flash of a simulated scanner, as its bootloader sees it: `size` bytes from device address
// `base`, erased in pages of `pageBytes` to 0xFF. Programming only clears bits (a cell becomes
// old AND new), as NOR flash does; reads outside the flash give 0xFF. A range is inside when
// every byte of it is; a call on a range that is not inside changes nothing.
//
// Not locked: the scanner that owns it holds its own lock around every call.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace kestrel::sim {

class FlashModel {
public:
    // All erased.
    FlashModel(std::uint32_t base, std::uint32_t size, std::uint32_t pageBytes);

    std::uint32_t base() const { return base_; }
    std::uint32_t size() const { return static_cast<std::uint32_t>(cells_.size()); }
    std::uint64_t end() const { return std::uint64_t(base_) + cells_.size(); } // exclusive
    std::uint32_t pageBytes() const { return pageBytes_; }

    bool contains(std::uint32_t address, std::uint64_t count) const;
    // True when every byte of the range is inside and reads 0xFF.
    bool isErased(std::uint32_t address, std::uint32_t count) const;

    // The page starting at `address` (a page boundary counted from `base`) back to 0xFF.
    // False, nothing erased, for an address that is not a page start inside the flash.
    bool erasePage(std::uint32_t address);
    // Programs `bytes` from `address`: each cell keeps only the bits both it and the new byte
    // have set. False, nothing programmed, when the range is not inside.
    bool program(std::uint32_t address, std::span<const std::uint8_t> bytes);
    // A fault: the next program() that covers `address` succeeds, but the lowest bit its new
    // byte clears there stays set (a new byte of 0xFF leaves the fault for a later one). Once.
    void keepBitSetOnce(std::uint32_t address) { stuckAddress_ = address; }

    // Set-up as a factory programmer would: the bytes as they are (not ANDed), clipped to the
    // flash.
    void store(std::uint32_t address, std::span<const std::uint8_t> bytes);

    std::uint8_t readByte(std::uint64_t address) const; // 0xFF outside
    std::vector<std::uint8_t> read(std::uint32_t address, std::uint32_t count) const;
    const std::vector<std::uint8_t> &cells() const { return cells_; } // from `base`
    // The cells changed since the last call (by an erase, a program or a store), as `offset`
    // from `base` and their bytes; none when nothing changed. Lets a copy kept elsewhere follow
    // each write without copying the whole flash.
    std::vector<std::uint8_t> takeChanged(std::uint32_t &offset);

private:
    void noteChanged(std::size_t offset, std::size_t count);

    std::uint32_t base_;
    std::uint32_t pageBytes_;
    std::vector<std::uint8_t> cells_;
    std::size_t changedBegin_ = 0;
    std::size_t changedEnd_ = 0; // changedBegin_ == changedEnd_: nothing changed
    std::optional<std::uint32_t> stuckAddress_;
};

} // namespace kestrel::sim
