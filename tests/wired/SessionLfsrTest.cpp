/*
 * Pins the 64-bit shift register that masks 64-byte payloads, and the masking built on it. The
 * first tests hold the fast step to the reference step, to a known answer and to being reversible.
 * The later ones rely on that step to predict how far masking and checking move the caller's
 * state, since two sides stay in agreement only while both consume the same number of words.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <random>
#include <set>

#include "kestrel/link/SessionLfsr.h"

namespace kestrel {
namespace {

TEST(SessionLfsr, FastStepEqualsReferenceOnRandomAndEdgeStates) {
    std::mt19937_64 random(20171123);
    std::vector<std::uint64_t> states = {0, ~std::uint64_t{0}, 0x8000000000000000ull, 1};
    // A state with a single bit set isolates what that bit contributes, so a mismatch here points
    // at the bit handled wrongly.
    for (int bit = 0; bit < 64; ++bit)
        states.push_back(std::uint64_t{1} << bit);
    // The generator has a fixed seed, so a failing state comes up again on the next run.
    for (int i = 0; i < 20000; ++i)
        states.push_back(random());
    for (std::uint64_t state : states) {
        std::uint64_t fast = state, reference = state;
        lfsrStep(fast);
        LfsrStepReference(reference);
        ASSERT_EQ(fast, reference) << std::hex << "state 0x" << state;
    }
}

// The taps are shared with every bootloader in the field: this vector pins them.
TEST(SessionLfsr, KnownAnswerPinsTheTaps) {
    std::uint64_t lfsr = 0x0123456789ABCDEFull;
    LfsrStepReference(lfsr);
    EXPECT_EQ(lfsr, 0x6FCC5EB3A3C4A9C4ull);
    EXPECT_EQ(lfsrTaps, (std::array<std::uint8_t, 9>{0, 24, 25, 26, 27, 53, 54, 62, 63}));
}

TEST(SessionLfsr, StepIsInvertibleSoNoTwoStatesMerge) {
    // Bit 63 feeds back, so the 64 basis images are independent: the map is a bijection.
    std::array<std::uint64_t, 64> rows{};
    for (int bit = 0; bit < 64; ++bit) {
        rows[bit] = std::uint64_t{1} << bit;
        lfsrStep(rows[bit]);
    }
    // Gaussian elimination over single bits, where adding rows is XOR. Rows before rank already
    // serve as pivots, so the search starts at rank; a column without a pivot leaves rank as it
    // is. Only 64 independent images give rank 64.
    int rank = 0;
    for (int column = 63; column >= 0; --column) {
        auto pivot = std::find_if(rows.begin() + rank, rows.end(),
                                  [column](std::uint64_t row) { return (row >> column) & 1; });
        if (pivot == rows.end())
            continue;
        std::swap(*pivot, rows[rank]);
        for (int r = 0; r < 64; ++r)
            if (r != rank && ((rows[r] >> column) & 1))
                rows[r] ^= rows[rank];
        ++rank;
    }
    EXPECT_EQ(rank, 64);
}

TEST(SessionLfsr, ZeroSeedGivesZeroKeystreamAndMaskingChangesNothing) {
    std::uint64_t lfsr = 0;
    std::array<std::uint8_t, 64> block{};
    // The values run from 1 to 190 without wrapping, so no byte is zero and a mask that cleared
    // the block would be noticed.
    for (std::size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<std::uint8_t>(i * 3 + 1);
    const auto original = block;
    maskPayload(lfsr, block.data());
    EXPECT_EQ(lfsr, 0u);
    EXPECT_EQ(block, original);
}

TEST(SessionLfsr, MaskingTwiceWithTheSameWordsRestoresThePayload) {
    std::array<std::uint8_t, 64> block{};
    std::mt19937 random(5);
    for (auto &byte : block)
        byte = static_cast<std::uint8_t>(random());
    const auto original = block;
    std::uint64_t sender = 0xFEEDFACECAFEBEEFull, receiver = sender;
    maskPayload(sender, block.data());
    EXPECT_NE(block, original);
    // The receiver works on masked bytes and the sender on plain ones, yet both states must end
    // equal: the state may not depend on the payload.
    maskPayload(receiver, block.data());
    EXPECT_EQ(block, original);
    EXPECT_EQ(sender, receiver);
}

TEST(SessionLfsr, StartWordSkipsLeadingWordsAndConsumesOnlyTheRest) {
    struct Case {
        unsigned startWord;
        unsigned wordsConsumed;
    };
    // Words are 8 bytes: start word 1 leaves bytes 0 to 7 alone and takes 7 steps, 7 leaves 56
    // bytes and takes one, and 8 or more does nothing.
    for (const Case c : {Case{0, 8}, Case{1, 7}, Case{7, 1}, Case{8, 0}, Case{200, 0}}) {
        SCOPED_TRACE(c.startWord);
        std::array<std::uint8_t, 64> block{};
        block.fill(0x5A);
        std::uint64_t lfsr = 0x1111222233334444ull, expected = lfsr;
        for (unsigned i = 0; i < c.wordsConsumed; ++i)
            lfsrStep(expected);
        maskPayload(lfsr, block.data(), c.startWord);
        EXPECT_EQ(lfsr, expected);
        // Capped at 8 words, or start word 200 would put the iterator far past the 64-byte block.
        const std::size_t untouched = 8 * std::min(c.startWord, 8u);
        EXPECT_TRUE(std::all_of(block.begin(), block.begin() + untouched, [](auto b) { return b == 0x5A; }));
        // With nothing masked the range is empty, all_of is true for it, and the check would fail.
        if (c.wordsConsumed > 0) {
            EXPECT_FALSE(std::all_of(block.begin() + untouched, block.end(), [](auto b) { return b == 0x5A; }));
        }
    }
}

TEST(SessionLfsr, KeystreamCheckComparesEveryWordAndAlwaysConsumesEight) {
    const std::uint64_t start = 0xA5A5A5A55A5A5A5Aull;
    std::array<std::uint8_t, 64> expected{};
    std::uint64_t lfsr = start;
    for (int word = 0; word < 8; ++word) {
        // The step comes before the bytes are taken, so the start state never appears in the
        // keystream. Each word is laid out lowest byte first.
        lfsrStep(lfsr);
        for (int b = 0; b < 8; ++b)
            expected[8 * word + b] = static_cast<std::uint8_t>(lfsr >> (8 * b));
    }
    const std::uint64_t afterEight = lfsr;

    std::uint64_t check = start;
    EXPECT_TRUE(PayloadMatchesKeystream(check, expected.data()));
    EXPECT_EQ(check, afterEight);

    // These bytes fall in words 0, 1 and 7, so a check that skips the first, a following or the
    // last word is caught.
    for (std::size_t wrongByte : {std::size_t{0}, std::size_t{8}, std::size_t{63}}) {
        SCOPED_TRACE(wrongByte);
        auto reply = expected;
        reply[wrongByte] ^= 0x80;
        check = start;
        EXPECT_FALSE(PayloadMatchesKeystream(check, reply.data()));
        // Even a mismatch in word 0 must not end the check early, or the state would stop short of
        // eight steps.
        EXPECT_EQ(check, afterEight);
    }
}

} // namespace
} // namespace kestrel
