/*
 * Checks the keystream register first and the image stream built on it second. The fast step is
 * compared with the reference step, and the reference with a bit-by-bit restatement, so an error
 * in either shows up separately. The stream tests then decipher table images and small handmade
 * records, and check chunking, addresses, end offsets and how a changed stored byte spreads. Most
 * expected plaintext comes from the decipher helper, which reads byte by byte and so gives an
 * independent path to compare nextBytes with.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bitset>
#include <random>
#include <set>
#include <vector>

#include "kestrel/firmware/ImageKeystream.h"

namespace kestrel {
namespace {

// Offset in the plaintext of four consecutive little-endian words: build date, tag, variant and
// config stamp.
constexpr std::uint32_t kInfoBlock = 0x1C;

// Bytes 14 7C 00 00 give 0x00007C14. Each byte is widened before its shift, since a plain uint8_t
// would promote to signed int and << 24 could reach the sign bit. The caller must ensure that
// offset + 3 is inside the vector.
std::uint32_t word(const std::vector<std::uint8_t> &bytes, std::size_t offset) {
    return std::uint32_t(bytes[offset]) | std::uint32_t(bytes[offset + 1]) << 8 |
           std::uint32_t(bytes[offset + 2]) << 16 | std::uint32_t(bytes[offset + 3]) << 24;
}

// Starts a new stream on every call, so the result depends on nothing read before. Reading always
// begins at byte 0, because the keystream for a byte depends on the stored bytes ahead of it.
std::vector<std::uint8_t> decipher(const ImageRecord &image, std::size_t count, LinkMode mode = LinkMode::Wired) {
    ImageStream stream(image, mode);
    std::vector<std::uint8_t> plain(count);
    for (auto &byte : plain)
        byte = stream.nextByte().value;
    return plain;
}

TEST(KeystreamTaps, ElevenPairsOfDistinctPositions) {
    std::set<unsigned> positions;
    for (const auto &pair : keystreamTaps)
        for (unsigned position : pair) {
            // Positions index a register of four 32-bit words, so 128 would already fall outside
            // it.
            EXPECT_LT(position, 128u);
            positions.insert(position);
        }
    EXPECT_EQ(positions.size(), 22u); // a repeated tap would cancel itself out
}

TEST(KeystreamStep, FastEqualsReferenceOnRandomStates) {
    // A fixed seed makes a failing trial number reproducible.
    std::mt19937 random(20171123);
    for (int trial = 0; trial < 2000; ++trial) {
        // Where trial % 4 is 1, the random words are replaced by a single bit: trial 5 sets bit 5
        // of word 1, as 5 / 4 % 4 is 1 and 5 % 32 is 5.
        KeystreamState state;
        for (auto &w : state.w)
            w = random();
        // Sparse registers as well: single bits and single bytes hit individual table entries.
        if (trial % 4 == 1)
            state.w = {0, 0, 0, 0}, state.w[trial / 4 % 4] = 1u << (trial % 32);
        KeystreamState fast = state, reference = state;
        keystreamStep(fast);
        KeystreamStepReference(reference);
        ASSERT_EQ(fast, reference) << "trial " << trial;
    }
}

// The definition restated on a 128-bit set: feedback from the register before the shift,
// shift left dropping bit 127, feedback into bit 0; 128 times.
TEST(KeystreamStep, ReferenceFollowsTheDefinition) {
    std::mt19937 random(7);
    for (int trial = 0; trial < 50; ++trial) {
        KeystreamState state;
        for (auto &w : state.w)
            w = random();
        std::bitset<128> bits;
        // Position p is bit p % 32 of word p / 32, so position 37 is bit 5 of word 1.
        for (unsigned p = 0; p < 128; ++p)
            bits[p] = (state.w[p / 32] >> (p % 32)) & 1u;
        // One step equals 128 single shifts, after which every bit of the register has been
        // replaced by feedback.
        for (int shift = 0; shift < 128; ++shift) {
            bool feedback = false;
            for (const auto &pair : keystreamTaps)
                feedback ^= bits[pair[0]] ^ bits[pair[1]];
            bits <<= 1;
            bits[0] = feedback;
        }
        KeystreamStepReference(state);
        for (unsigned p = 0; p < 128; ++p)
            ASSERT_EQ((state.w[p / 32] >> (p % 32)) & 1u, unsigned(bits[p])) << "trial " << trial << " bit " << p;
    }
}

TEST(KeystreamStep, ZeroRegisterStaysZero) {
    // Feedback is the XOR of tapped bits, so an empty register can only shift in zeros.
    KeystreamState fast{}, reference{};
    keystreamStep(fast);
    KeystreamStepReference(reference);
    EXPECT_EQ(fast, KeystreamState{});
    EXPECT_EQ(reference, KeystreamState{});

    // From a zero seed the first plaintext byte is the stored byte itself.
    static const std::uint8_t zeroSeed[kImageSeedBytes] = {};
    // The second stored byte is zero so that its deciphered value is the bare keystream byte.
    static const std::uint8_t stored[] = {0x5A, 0x00};
    ImageRecord image{zeroSeed, 0, 0, 0, 0, stored, sizeof stored, 0, 0};
    ImageStream stream(image, LinkMode::Wireless);
    EXPECT_EQ(stream.nextByte().value, 0x5A);
    // Only the stored byte mixed into W1 sets bits again.
    KeystreamState after{};
    // Rebuilds the register by hand: the stored byte goes into the low byte of word 1, one step
    // follows, and the low byte of word 0 is the next keystream byte.
    after.w[1] = 0x5A;
    KeystreamStepReference(after);
    EXPECT_EQ(stream.nextByte().value, std::uint8_t(0x00 ^ (after.w[0] & 0xFF)));
}

TEST(ImageStream, TwoStreamsOverOneImageAreIdentical) {
    // Would fail if streams shared register state, since the second run would then start where the
    // first ended.
    const ImageRecord &image = ImageTable()[7];
    EXPECT_EQ(decipher(image, image.length), decipher(image, image.length));
}

TEST(ImageStream, NextBytesEqualsNextByteCalls) {
    const ImageRecord &image = ImageTable()[13];
    const std::vector<std::uint8_t> expected = decipher(image, 200, LinkMode::Wireless);
    ImageStream stream(image, LinkMode::Wireless);
    std::vector<std::uint8_t> chunked(200);
    std::size_t at = 0;
    // The sizes add up to 200. Wireless addresses start at 0, so the calls must return 0, 48, 96,
    // 98 and 98: the empty chunk reports the current position and consumes nothing.
    for (std::size_t chunk : {48u, 48u, 2u, 0u, 102u}) {
        EXPECT_EQ(stream.nextBytes(chunked.data() + at, chunk), at);
        at += chunk;
    }
    EXPECT_EQ(chunked, expected);
}

TEST(ImageStream, ChangingStoredByteNAffectsOnlyByteNAndAfter) {
    const ImageRecord &original = ImageTable()[7];
    std::vector<std::uint8_t> stored(original.data, original.data + original.length);
    const std::vector<std::uint8_t> before = decipher(original, original.length);
    for (std::size_t n :
         {std::size_t(0), std::size_t(1), std::size_t(0x1C), std::size_t(30000), std::size_t(original.length - 1)}) {
        SCOPED_TRACE(n);
        const std::uint8_t difference = 0xA5;
        // The same XOR at the end of the loop body restores the byte, so each offset is tested
        // alone.
        stored[n] ^= difference;
        ImageRecord changed = original;
        changed.data = stored.data();
        const std::vector<std::uint8_t> after = decipher(changed, changed.length);
        EXPECT_TRUE(std::equal(before.begin(), before.begin() + std::ptrdiff_t(n), after.begin()));
        // The keystream for byte n is fixed before byte n is mixed in, so the difference passes
        // straight through to the plaintext.
        EXPECT_EQ(after[n], before[n] ^ difference);
        // For the last byte nothing follows, and std::equal on two empty ranges is true, which
        // would fail the check below.
        if (n + 16 < changed.length) { // the mixing reaches the keystream of later bytes
            EXPECT_FALSE(std::equal(before.begin() + std::ptrdiff_t(n) + 1, before.end(),
                                    after.begin() + std::ptrdiff_t(n) + 1));
        }
        stored[n] ^= difference;
    }
}

TEST(ImageStream, EncipherThenDecipherRoundTrips) {
    const std::uint8_t *seed = ImageTable()[0].seed;
    std::vector<std::uint8_t> plain(3000);
    // i * 7 repeats every 256 bytes, so i >> 8 is added to make the blocks differ: byte 0 is 0 and
    // byte 256 is 1.
    for (std::size_t i = 0; i < plain.size(); ++i)
        plain[i] = std::uint8_t(i * 7 + (i >> 8));
    std::vector<std::uint8_t> stored = plain;
    EncipherImage(seed, stored.data(), stored.size());
    // Without this the round trip would also pass if both directions left the bytes unchanged.
    EXPECT_NE(stored, plain);
    const ImageRecord image{seed, 0, 0, 0, 0, stored.data(), std::uint32_t(stored.size()), 0, 0};
    EXPECT_EQ(decipher(image, stored.size()), plain);
}

TEST(ImageStream, WiredStreamIsExactly58368BytesEndingBelowTheConfigPage) {
    for (std::size_t row : {0u, 3u, 5u, 7u, 10u, 11u, 15u}) {
        SCOPED_TRACE(row);
        ImageStream stream(ImageTable()[row], LinkMode::Wired);
        ASSERT_EQ(stream.firmwareEnd(), 0xE400u);
        // 58368 is 1006 * 58 + 20, hence 1007 chunks with a last one of 20 bytes.
        std::uint8_t chunk[58];
        std::size_t total = 0, chunks = 0, last = 0;
        std::uint32_t lastAddress = 0;
        while (stream.offset() < stream.firmwareEnd()) {
            last = std::min<std::size_t>(sizeof chunk, stream.firmwareEnd() - stream.offset());
            lastAddress = stream.nextBytes(chunk, last);
            total += last;
            ++chunks;
        }
        EXPECT_EQ(total, 58368u);
        EXPECT_EQ(chunks, 1007u);
        EXPECT_EQ(last, 20u);
        // 0x08000C00 + 0xE400 is 0x0800F000, so the last chunk begins at 0x0800EFEC. The start
        // address is read after streaming and must not have moved.
        EXPECT_EQ(lastAddress + last, 0x0800F000u);
        EXPECT_EQ(stream.startAddress(), 0x08000C00u);
    }
}

TEST(ImageStream, WirelessStreamStopsAt7C00OrAtTheImageEnd) {
    struct Case {
        std::size_t row;
        std::uint32_t end;
        std::size_t chunks;
        std::size_t last;
    };
    // With 48-byte chunks, 0x7C00 is 661 * 48 + 16 and 15420 is 321 * 48 + 12. Rows 12 and 14 end
    // before 0x7C00, so the image length is their limit.
    for (const Case c :
         {Case{6, 0x7C00, 662, 16}, Case{13, 0x7C00, 662, 16}, Case{12, 15420, 322, 12}, Case{14, 15420, 322, 12}}) {
        SCOPED_TRACE(c.row);
        const ImageRecord &image = ImageTable()[c.row];
        ImageStream stream(image, LinkMode::Wireless);
        EXPECT_EQ(stream.firmwareEnd(), c.end);
        EXPECT_EQ(stream.startAddress(), 0u);
        std::vector<std::uint8_t> streamed;
        std::size_t chunks = 0, last = 0;
        std::uint8_t chunk[48];
        while (stream.offset() < stream.firmwareEnd()) {
            last = std::min<std::size_t>(sizeof chunk, stream.firmwareEnd() - stream.offset());
            // The start address is 0, so each returned address equals the number of bytes streamed
            // so far.
            EXPECT_EQ(stream.nextBytes(chunk, last), streamed.size());
            streamed.insert(streamed.end(), chunk, chunk + last);
            ++chunks;
        }
        EXPECT_EQ(chunks, c.chunks);
        EXPECT_EQ(last, c.last);
        EXPECT_EQ(streamed, decipher(image, c.end, LinkMode::Wireless));
        if (c.end == image.length) { // a receiver's stream carries its configuration tail
            EXPECT_EQ(word(streamed, image.configBase), 0x00007C14u);
        }
    }
}

TEST(ImageStream, EveryImageCarriesItsRowsFourWordsAtTheInformationBlock) {
    for (std::size_t row = 0; row < kImageCount; ++row) {
        if (row == 9)
            continue; // the placeholder is a zero-filled area, not an enciphered image
        SCOPED_TRACE(row);
        const ImageRecord &image = ImageTable()[row];
        // 44 bytes reach exactly to the end of the fourth word, and the bytes ahead of the block
        // must be deciphered to get there.
        const std::vector<std::uint8_t> plain = decipher(image, kInfoBlock + 16);
        EXPECT_EQ(word(plain, kInfoBlock + 0), image.buildDate);
        EXPECT_EQ(word(plain, kInfoBlock + 4), image.tag);
        EXPECT_EQ(word(plain, kInfoBlock + 8), image.variant);
        EXPECT_EQ(word(plain, kInfoBlock + 12), image.configStamp);
    }
}

TEST(ImageStream, ReadingPastTheImageYieldsErasedBytesWithoutReadingBeyondIt) {
    // The array is longer than the length of 2 given in the record, so a read past the image would
    // return 3 and 4 rather than 0xFF.
    static const std::uint8_t stored[4] = {1, 2, 3, 4};
    const ImageRecord image{ImageTable()[0].seed, 0, 0, 0, 0, stored, 2, 0, 0};
    ImageStream stream(image, LinkMode::Wireless);
    std::uint8_t out[4];
    stream.nextBytes(out, 4);
    // The offset counts image bytes alone; the two filler bytes do not advance it.
    EXPECT_EQ(stream.offset(), 2u);
    EXPECT_EQ(out[2], 0xFF);
    EXPECT_EQ(out[3], 0xFF);
}

} // namespace
} // namespace kestrel
