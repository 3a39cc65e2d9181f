#include "Firmware.h"

#include <stdexcept>
#include <string>

#include "Synthetic.h"

namespace kestrel::imagepack {

namespace {
constexpr std::uint32_t kWiredFirmwareBytes = 0xE400;
}

void CheckFirmware(const RecipeRow &row, const std::vector<std::uint8_t> &plain) {
    if (plain.size() < kInfoBlockOffset + kInfoBlockBytes)
        throw std::runtime_error("firmware is too short to hold an information block");
    if (plain.size() > FlashBytes(row))
        throw std::runtime_error("firmware of " + std::to_string(plain.size()) + " bytes is more than the " +
                                 std::to_string(FlashBytes(row)) + " bytes row " + std::to_string(row.row) +
                                 "'s device can hold");
    // A wired write always streams 0xE400 bytes; a shorter image would be read past its end.
    if (row.wired() && plain.size() <= kWiredFirmwareBytes)
        throw std::runtime_error("a wired image must be longer than 0xE400 bytes");
    // Wireless chunks carry byte pairs, so an odd length cannot be streamed exactly.
    if (!row.wired() && plain.size() % 2 != 0)
        throw std::runtime_error("a wireless image must have an even length");
}

} // namespace kestrel::imagepack
