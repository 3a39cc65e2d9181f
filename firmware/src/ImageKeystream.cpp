#include "kestrel/firmware/ImageKeystream.h"

#include <bit>
#include <cstring>

namespace kestrel {

// Chosen once; the built-in images are enciphered with them. Position 127 is a tap so that one
// shift is invertible and no non-zero register ever collapses to zero.
const std::array<std::array<std::uint8_t, 2>, 11> keystreamTaps{{
    {127, 126}, {124, 119}, {113, 107}, {101, 97}, {90, 83},  {77, 71},
    {64, 58},   {51, 45},   {38, 30},   {23, 14},  {9, 2},
}};

namespace {

constexpr unsigned kShiftsPerStep = 128;
constexpr std::uint32_t kImageStartWired = 0x08000C00;
constexpr std::uint32_t kImageStartWireless = 0;
constexpr std::uint32_t kFirmwareEndWired = 0xE400;
constexpr std::uint32_t kFirmwareEndWireless = 0x7C00;

std::uint32_t loadLittleEndian32(const std::uint8_t *bytes) {
    return std::uint32_t(bytes[0]) | (std::uint32_t(bytes[1]) << 8) | (std::uint32_t(bytes[2]) << 16) |
           (std::uint32_t(bytes[3]) << 24);
}

unsigned bitAt(const KeystreamState &state, unsigned position) {
    return (state.w[position / 32] >> (position % 32)) & 1u;
}

// The 128-shift map is linear over GF(2), so its image of a register is the XOR of the images
// of the register's sixteen bytes taken one at a time. Sixteen tables of 256 images each.
struct StepTables {
    std::array<std::array<KeystreamState, 256>, 16> byByte;

    StepTables() {
        for (unsigned bytePosition = 0; bytePosition < 16; ++bytePosition) {
            std::array<KeystreamState, 8> bitImage{};
            for (unsigned bit = 0; bit < 8; ++bit) {
                KeystreamState single{};
                const unsigned position = bytePosition * 8 + bit;
                single.w[position / 32] = 1u << (position % 32);
                keystreamStepReference(single);
                bitImage[bit] = single;
            }
            auto &table = byByte[bytePosition];
            table[0] = KeystreamState{};
            for (unsigned value = 1; value < 256; ++value) {
                // Lowest set bit's image XOR the image of the value without that bit.
                const unsigned low = unsigned(std::countr_zero(value));
                const KeystreamState &rest = table[value & (value - 1)];
                for (unsigned word = 0; word < 4; ++word)
                    table[value].w[word] = rest.w[word] ^ bitImage[low].w[word];
            }
        }
    }
};

const StepTables &stepTables() {
    static const StepTables tables;
    return tables;
}

inline void stepWith(const StepTables &tables, KeystreamState &state) {
    std::uint32_t w0 = 0, w1 = 0, w2 = 0, w3 = 0;
    for (unsigned word = 0; word < 4; ++word) {
        const std::uint32_t value = state.w[word];
        for (unsigned byte = 0; byte < 4; ++byte) {
            const KeystreamState &image = tables.byByte[word * 4 + byte][(value >> (8 * byte)) & 0xFF];
            w0 ^= image.w[0];
            w1 ^= image.w[1];
            w2 ^= image.w[2];
            w3 ^= image.w[3];
        }
    }
    state.w = {w0, w1, w2, w3};
}

} // namespace

KeystreamState keystreamStateFromSeed(const std::uint8_t *seed16) {
    KeystreamState state;
    for (unsigned word = 0; word < 4; ++word)
        state.w[word] = loadLittleEndian32(seed16 + 4 * word);
    return state;
}

void keystreamStepReference(KeystreamState &state) {
    for (unsigned shift = 0; shift < kShiftsPerStep; ++shift) {
        unsigned feedback = 0;
        for (const auto &pair : keystreamTaps)
            feedback ^= bitAt(state, pair[0]) ^ bitAt(state, pair[1]);
        state.w[3] = (state.w[3] << 1) | (state.w[2] >> 31);
        state.w[2] = (state.w[2] << 1) | (state.w[1] >> 31);
        state.w[1] = (state.w[1] << 1) | (state.w[0] >> 31);
        state.w[0] = (state.w[0] << 1) | feedback;
    }
}

void keystreamStep(KeystreamState &state) { stepWith(stepTables(), state); }

void encipherImage(const std::uint8_t *seed16, std::uint8_t *bytes, std::size_t count) {
    const StepTables &tables = stepTables();
    KeystreamState state = keystreamStateFromSeed(seed16);
    for (std::size_t offset = 0; offset < count; ++offset) {
        stepWith(tables, state);
        const std::uint8_t stored = std::uint8_t(bytes[offset] ^ (state.w[0] & 0xFF));
        bytes[offset] = stored;
        state.w[1] ^= stored; // the stored byte, not the plain one, feeds the register
    }
}

ImageStream::ImageStream(const ImageRecord &image, LinkMode linkMode)
    : image_(&image), state_(keystreamStateFromSeed(image.seed)),
      startAddress_(linkMode == LinkMode::Wired ? kImageStartWired : kImageStartWireless),
      firmwareEnd_(linkMode == LinkMode::Wired
                       ? kFirmwareEndWired
                       : (image.length < kFirmwareEndWireless ? image.length : kFirmwareEndWireless)) {}

StreamByte ImageStream::nextByte() {
    std::uint8_t value = 0;
    const std::uint32_t address = nextBytes(&value, 1);
    return {address, value};
}

std::uint32_t ImageStream::nextBytes(std::uint8_t *out, std::size_t count) {
    const std::uint32_t firstAddress = startAddress_ + offset_;
    const StepTables &tables = stepTables();
    const std::uint8_t *stored = image_->data;
    for (std::size_t i = 0; i < count; ++i) {
        // Past the stored bytes there is nothing to decipher; erased flash reads 0xFF.
        if (offset_ >= image_->length) {
            std::memset(out + i, 0xFF, count - i);
            break;
        }
        stepWith(tables, state_);
        const std::uint8_t c = stored[offset_];
        out[i] = std::uint8_t(c ^ (state_.w[0] & 0xFF));
        state_.w[1] ^= c;
        ++offset_;
    }
    return firstAddress;
}

} // namespace kestrel
