// The information block a scanner firmware carries (16 bytes, at 0x1C into the firmware): four
// little-endian words, the build date, the family tag, the variant and the configuration stamp.
// The bootloaders' version checks read it; the simulated scanners store it. Pure; any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "kestrel/base/LittleEndian.h"

namespace kestrel::sim {

inline constexpr std::size_t kInformationBlockBytes = 16;

struct InformationBlock {
    std::uint32_t buildDate = 0;
    std::uint32_t tag = 0;
    std::uint32_t variant = 0;
    std::uint32_t configStamp = 0;
};

constexpr std::array<std::uint8_t, kInformationBlockBytes> EncodeInformationBlock(const InformationBlock &block) {
    std::array<std::uint8_t, kInformationBlockBytes> bytes{};
    StoreLe32(bytes.data() + 0, block.buildDate);
    StoreLe32(bytes.data() + 4, block.tag);
    StoreLe32(bytes.data() + 8, block.variant);
    StoreLe32(bytes.data() + 12, block.configStamp);
    return bytes;
}

constexpr InformationBlock DecodeInformationBlock(const std::uint8_t *bytes16) {
    return {LoadLe32(bytes16 + 0), LoadLe32(bytes16 + 4), LoadLe32(bytes16 + 8), LoadLe32(bytes16 + 12)};
}

} // namespace kestrel::sim
