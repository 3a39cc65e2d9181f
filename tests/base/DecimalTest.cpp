/*
 * Checks two readings of the same decimal syntax, one that clamps to the signed 32-bit range and
 * one that wraps modulo 2^32, and the scan that splits text into sign and digits. The tables
 * concentrate on the limits and on where reading stops.
 */
#include "kestrel/base/Decimal.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace kestrel {
namespace {

// One past either limit gives the limit itself. The minimum is written as a subtraction because
// 2147483648 does not fit an int.
TEST(Decimal, ReadsAsStrtolDoesWithA32BitLong) {
    const struct {
        std::u16string text;
        std::int32_t value;
    } cases[] = {
        {u"", 0},
        {u"abc", 0},
        {u"42", 42},
        {u" \t\n\v\f\r42", 42},
        {u"+7", 7},
        {u"-3", -3},
        {u"- 3", 0}, // blanks only before the sign
        {u"+-3", 0},
        {u"12ab34", 12}, // stops at the first other character
        {u"007", 7},
        {u"2147483647", 2147483647},
        {u"2147483648", 2147483647},
        {u"-2147483648", -2147483647 - 1},
        {u"-2147483649", -2147483647 - 1},
        {u"99999999999999999999999", 2147483647},
        {u"\u3000"
         u"5",
         0}, // an ideographic space is not a C blank
    };
    for (const auto &c : cases) {
        // The pointer difference is the row's index, which names the failing case.
        SCOPED_TRACE(testing::Message() << "case " << &c - cases);
        EXPECT_EQ(ReadDecimal(c.text), c.value);
    }
}

// The sign is applied modulo 2^32 as well: 4294967297 leaves 1, and its negative 0xFFFFFFFF.
TEST(Decimal, ModuloKeepsTheLowBitsOfTheExactValue) {
    const struct {
        std::u16string text;
        std::uint32_t value;
    } cases[] = {
        {u"", 0},
        {u"256", 256},
        {u"-1", 0xFFFFFFFFu},
        {u"4294967296", 0},
        {u"4294967297", 1},
        {u"-4294967297", 0xFFFFFFFFu},
        {u"  +300x", 300},
        {u"18446744073709551871", 255}, // 2^64 + 255: the low byte survives any length
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "case " << &c - cases);
        EXPECT_EQ(ReadDecimalModulo(c.text), c.value);
    }
}

TEST(Decimal, ScanSplitsSignAndDigits) {
    const DecimalText scanned = ScanDecimal(u"  -0123z9");
    EXPECT_TRUE(scanned.negative);
    // The leading zero is kept, and the 9 after the z is not picked up.
    EXPECT_EQ(scanned.digits, u"0123");
    EXPECT_TRUE(ScanDecimal(u"+").digits.empty());
}

} // namespace
} // namespace kestrel
