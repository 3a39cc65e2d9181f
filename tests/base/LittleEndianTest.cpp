/*
 * Checks little-endian loads, stores and in-place XOR on byte arrays against one shared pattern.
 * The bytes next to a write are compared too, so an access of the wrong width shows up.
 */
#include "kestrel/base/LittleEndian.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>

namespace kestrel {
namespace {

// All bytes differ, so any swap in order changes the loaded value.
constexpr std::array<std::uint8_t, 8> kBytes = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};

TEST(LittleEndian, LoadsTheLeastSignificantByteFirst) {
    EXPECT_EQ(LoadLe16(kBytes.data()), 0x2301u);
    EXPECT_EQ(LoadLe32(kBytes.data()), 0x67452301u);
    EXPECT_EQ(LoadLe64(kBytes.data()), 0xEFCDAB8967452301u);
    // The top bit of the last byte reaches the top of the value (no sign extension).
    static_assert(LoadLe16(kBytes.data() + 6) == 0xEFCD);
}

TEST(LittleEndian, StoresTouchExactlyTheirWidth) {
    std::array<std::uint8_t, 10> buffer{};
    // 0x55 does not occur in the pattern, so it marks bytes that were not written.
    buffer.fill(0x55);
    // Fills bytes 1 to 8, leaving a marker on both sides.
    StoreLe64(buffer.data() + 1, 0xEFCDAB8967452301u);
    EXPECT_EQ(buffer[0], 0x55);
    EXPECT_EQ(buffer[9], 0x55);
    EXPECT_TRUE(std::equal(kBytes.begin(), kBytes.end(), buffer.begin() + 1));

    buffer.fill(0x55);
    StoreLe32(buffer.data(), 0x67452301u);
    StoreLe16(buffer.data() + 4, 0xAB89);
    EXPECT_TRUE(std::equal(kBytes.begin(), kBytes.begin() + 6, buffer.begin()));
    EXPECT_EQ(buffer[6], 0x55);
}

TEST(LittleEndian, XorMasksInPlaceAndUndoesItself) {
    std::array<std::uint8_t, 8> field = kBytes;
    // The mask equals the field's own value, so the result is zero.
    XorLe64(field.data(), 0xEFCDAB8967452301u);
    EXPECT_EQ(LoadLe64(field.data()), 0u);
    // Starting at offset 2, only bytes 2 to 5 change.
    XorLe32(field.data() + 2, 0xA5A5A5A5u);
    EXPECT_EQ(LoadLe64(field.data()), 0x0000A5A5A5A50000u);
    XorLe32(field.data() + 2, 0xA5A5A5A5u);
    EXPECT_EQ(LoadLe64(field.data()), 0u);
}

} // namespace
} // namespace kestrel
