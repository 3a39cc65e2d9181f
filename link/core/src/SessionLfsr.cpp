#include "kestrel/link/SessionLfsr.h"

#include <cstdlib>
#include <ctime>

#include "kestrel/base/LittleEndian.h"

namespace kestrel {

// The feedback polynomial is (x + 1) * q(x) with q = x^63 + x^38 + x^36 + x^9 + 1 primitive, so
// every state outside the small (x + 1) subspace runs through a cycle of 2^63 - 1 steps. Tap 63
// keeps the shift invertible: no two states share a successor.
namespace {
constexpr std::array<std::uint8_t, 9> kTaps = {0, 24, 25, 26, 27, 53, 54, 62, 63};
}

const std::array<std::uint8_t, 9> lfsrTaps = kTaps;

namespace {

constexpr std::uint64_t StepBitByBit(std::uint64_t lfsr) {
    for (int shift = 0; shift < 64; ++shift) {
        std::uint64_t feedback = 0;
        for (std::uint8_t tap : kTaps)
            feedback ^= (lfsr >> tap) & 1u;
        lfsr = (lfsr << 1) | feedback;
    }
    return lfsr;
}

// The 64 shifts are linear over GF(2): the image of a state is the XOR of the images of its
// bytes, each looked up in the table of its byte position.
using SliceTables = std::array<std::array<std::uint64_t, 256>, 8>;

constexpr SliceTables BuildSliceTables() {
    std::array<std::uint64_t, 64> basis{};
    for (int bit = 0; bit < 64; ++bit)
        basis[bit] = StepBitByBit(std::uint64_t{1} << bit);
    SliceTables tables{};
    for (int slice = 0; slice < 8; ++slice)
        for (int value = 0; value < 256; ++value) {
            std::uint64_t image = 0;
            for (int bit = 0; bit < 8; ++bit)
                if ((value >> bit) & 1)
                    image ^= basis[slice * 8 + bit];
            tables[slice][value] = image;
        }
    return tables;
}

constexpr SliceTables kSliceTables = BuildSliceTables();

} // namespace

void LfsrStepReference(std::uint64_t &lfsr) {
    for (int shift = 0; shift < 64; ++shift) {
        std::uint64_t feedback = 0;
        for (std::uint8_t tap : lfsrTaps)
            feedback ^= (lfsr >> tap) & 1u;
        lfsr = (lfsr << 1) | feedback;
    }
}

void lfsrStep(std::uint64_t &lfsr) {
    const std::uint64_t state = lfsr;
    lfsr = kSliceTables[0][state & 0xFF] ^ kSliceTables[1][(state >> 8) & 0xFF] ^
           kSliceTables[2][(state >> 16) & 0xFF] ^ kSliceTables[3][(state >> 24) & 0xFF] ^
           kSliceTables[4][(state >> 32) & 0xFF] ^ kSliceTables[5][(state >> 40) & 0xFF] ^
           kSliceTables[6][(state >> 48) & 0xFF] ^ kSliceTables[7][state >> 56];
}

void maskPayload(std::uint64_t &lfsr, std::uint8_t *block64, unsigned startWord) {
    for (unsigned word = startWord; word < 8; ++word) {
        lfsrStep(lfsr);
        XorLe64(block64 + 8 * word, lfsr);
    }
}

bool PayloadMatchesKeystream(std::uint64_t &lfsr, const std::uint8_t *block64) {
    bool matches = true;
    for (unsigned word = 0; word < 8; ++word) {
        lfsrStep(lfsr);
        matches = (LoadLe64(block64 + 8 * word) == lfsr) && matches;
    }
    return matches;
}

void DrawHandshakeBytes(std::uint8_t *bytes64) {
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    for (std::size_t i = 0; i < 64; ++i)
        bytes64[i] = static_cast<std::uint8_t>(std::rand() % 256);
}

} // namespace kestrel
