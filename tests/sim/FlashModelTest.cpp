/*
 * Checks an in-memory flash, built here with 64 cells in four pages, and the byte layout of the
 * information block. Programming can only clear bits, a page erase sets 16 cells back to 0xFF, and
 * a store replaces bytes outright. Where a call has to be refused, the whole of cells() is
 * compared with a copy taken earlier, so a partial write is noticed as well as a wrong return
 * value. Each flash test builds its own model, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "kestrel/sim/FlashModel.h"
#include "kestrel/sim/InformationBlock.h"

namespace kestrel::sim {
namespace {

constexpr std::uint32_t kBase = 0x08000000;
constexpr std::uint32_t kPage = 16;

// Four pages of 16 bytes at kBase: small enough to state every cell a fault would touch.
FlashModel smallFlash() { return FlashModel(kBase, 4 * kPage, kPage); }

// The call's parentheses keep the commas of the braced list from splitting a macro's arguments.
std::vector<std::uint8_t> bytes(std::initializer_list<std::uint8_t> list) { return list; }

TEST(FlashModel, StartsErasedAndReadsErasedOutside) {
    const FlashModel flash = smallFlash();
    EXPECT_EQ(flash.cells(), std::vector<std::uint8_t>(4 * kPage, 0xFF));
    EXPECT_TRUE(flash.isErased(kBase, 4 * kPage));
    EXPECT_EQ(flash.readByte(kBase - 1), 0xFF);
    EXPECT_EQ(flash.readByte(flash.end()), 0xFF);
    // Starts on the last cell, 0x0800003F; the two bytes past the end come back as 0xFF instead of
    // shortening the result.
    EXPECT_EQ(flash.read(kBase + 4 * kPage - 1, 3), bytes({0xFF, 0xFF, 0xFF}));
}

TEST(FlashModel, ProgrammingOnlyClearsBitsAndEraseSetsTheWholePageBack) {
    FlashModel flash = smallFlash();
    ASSERT_TRUE(flash.program(kBase + kPage + 2, bytes({0xF0, 0x3C})));
    ASSERT_TRUE(flash.program(kBase + kPage + 2, bytes({0x0F, 0xFF}))); // no bit comes back
    // 0xF0 AND 0x0F is 0x00, and 0x3C AND 0xFF stays 0x3C; the 0xFF at each side shows the
    // neighbours were left alone.
    EXPECT_EQ(flash.read(kBase + kPage + 1, 4), bytes({0xFF, 0x00, 0x3C, 0xFF}));
    EXPECT_FALSE(flash.isErased(kBase + kPage, kPage));

    ASSERT_TRUE(flash.program(kBase + 2 * kPage, bytes({0x12})));
    ASSERT_TRUE(flash.erasePage(kBase + kPage));
    EXPECT_TRUE(flash.isErased(kBase + kPage, kPage));
    EXPECT_EQ(flash.readByte(kBase + 2 * kPage), 0x12) << "the next page is not touched";
}

TEST(FlashModel, RangesNotWhollyInsideChangeNothing) {
    FlashModel flash = smallFlash();
    const std::vector<std::uint8_t> before = flash.cells();
    // In 32 bits 0xFFFFFFFF + 2 is 1, so a check that only compared the range's end with the
    // flash's end would let the last row through.
    const struct {
        const char *why;
        std::uint32_t address;
        std::size_t count;
    } cases[] = {
        {"below the base", kBase - 1, 2},
        {"across the end", kBase + 4 * kPage - 1, 2},
        {"starts at the end", kBase + 4 * kPage, 1},
        {"address wraps around", 0xFFFFFFFFu, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        const std::vector<std::uint8_t> zeros(c.count, 0x00);
        EXPECT_FALSE(flash.program(c.address, zeros));
        // False although single bytes outside read as 0xFF: the range must lie inside before its
        // cells count.
        EXPECT_FALSE(flash.isErased(c.address, static_cast<std::uint32_t>(c.count)));
        EXPECT_EQ(flash.cells(), before);
    }
    EXPECT_TRUE(flash.program(kBase + 4 * kPage, {})) << "an empty range at the end is inside";

    // With every cell at 0x00, any page erased by mistake below would show.
    ASSERT_TRUE(flash.program(kBase, std::vector<std::uint8_t>(4 * kPage, 0x00)));
    const std::vector<std::uint8_t> programmed = flash.cells();
    for (std::uint32_t address : {kBase + 1, kBase + kPage - 1, kBase + 4 * kPage, kBase - kPage}) {
        SCOPED_TRACE(address);
        EXPECT_FALSE(flash.erasePage(address));
        EXPECT_EQ(flash.cells(), programmed);
    }
}

TEST(FlashModel, StoreWritesBytesAsTheyAreClippedToTheFlash) {
    FlashModel flash = smallFlash();
    ASSERT_TRUE(flash.program(kBase, bytes({0x00, 0x00})));
    // 0xAA falls below the base and is dropped, so 0x5A lands on kBase. The 0xFF goes over a cell
    // holding 0x00, which program() would have left at 0x00.
    flash.store(kBase - 1, bytes({0xAA, 0x5A, 0xFF, 0x7E}));
    EXPECT_EQ(flash.read(kBase, 3), bytes({0x5A, 0xFF, 0x7E})) << "stored, not ANDed";
    flash.store(kBase + 4 * kPage - 1, bytes({0x11, 0x22}));
    EXPECT_EQ(flash.readByte(kBase + 4 * kPage - 1), 0x11);
}

TEST(InformationBlock, FourLittleEndianWordsInTheirOrder) {
    const InformationBlock block{0x20240131, 0x4D564531, 0x00000102, 0xA5A55A5A};
    const auto encoded = EncodeInformationBlock(block);
    // Lowest byte first: 0x20240131 becomes 31 01 24 20. Literal bytes catch a mistake that
    // encoding and decoding share, which the round trip below cannot.
    const std::array<std::uint8_t, kInformationBlockBytes> expected = {0x31, 0x01, 0x24, 0x20, 0x31, 0x45, 0x56, 0x4D,
                                                                       0x02, 0x01, 0x00, 0x00, 0x5A, 0x5A, 0xA5, 0xA5};
    EXPECT_EQ(encoded, expected);
    const InformationBlock decoded = DecodeInformationBlock(encoded.data());
    EXPECT_EQ(decoded.buildDate, block.buildDate);
    EXPECT_EQ(decoded.tag, block.tag);
    EXPECT_EQ(decoded.variant, block.variant);
    EXPECT_EQ(decoded.configStamp, block.configStamp);
}

} // namespace
} // namespace kestrel::sim
