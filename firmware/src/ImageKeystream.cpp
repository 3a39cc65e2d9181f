#include "kestrel/firmware/ImageKeystream.h"

#include <bit>
#include <cstring>
#include <utility>

#include "kestrel/base/LittleEndian.h"

namespace kestrel {

namespace {

// Chosen once; the built-in images are enciphered with them. Position 127 is a tap so that one
// shift is invertible and no non-zero register ever collapses to zero.
constexpr std::array<std::array<std::uint8_t, 2>, 11> kTaps{{
    {127, 126},
    {124, 119},
    {113, 107},
    {101, 97},
    {90, 83},
    {77, 71},
    {64, 58},
    {51, 45},
    {38, 30},
    {23, 14},
    {9, 2},
}};

constexpr unsigned kShiftsPerStep = 128;
constexpr std::uint32_t kImageStartWired = 0x08000C00;
constexpr std::uint32_t kImageStartWireless = 0;
constexpr std::uint32_t kFirmwareEndWired = 0xE400;
constexpr std::uint32_t kFirmwareEndWireless = 0x7C00;

constexpr unsigned BitAt(const KeystreamState &state, unsigned position) {
    return (state.w[position / 32] >> (position % 32)) & 1u;
}

// The definition: 128 single shifts, each feeding back the XOR of the tapped bits of the
// register as it was before that shift.
constexpr void StepBitByBit(KeystreamState &state) {
    for (unsigned shift = 0; shift < kShiftsPerStep; ++shift) {
        unsigned feedback = 0;
        for (const auto &pair : kTaps)
            feedback ^= BitAt(state, pair[0]) ^ BitAt(state, pair[1]);
        state.w[3] = (state.w[3] << 1) | (state.w[2] >> 31);
        state.w[2] = (state.w[2] << 1) | (state.w[1] >> 31);
        state.w[1] = (state.w[1] << 1) | (state.w[0] >> 31);
        state.w[0] = (state.w[0] << 1) | feedback;
    }
}

// The 128-shift map is linear over GF(2), so its image of a register is the XOR of the images
// of the register's sixteen bytes taken one at a time: sixteen tables of 256 images, each held
// as two 64-bit halves (low: W0 W1, high: W2 W3). Four-bit slices fit the first-level cache
// but need twice the look-ups and measured slower.
struct StepTables {
    struct Image {
        std::uint64_t low, high;
    };
    static constexpr unsigned kSliceBits = 8;
    static constexpr unsigned kSlices = 128 / kSliceBits;
    static constexpr unsigned kValues = 1u << kSliceBits;
    Image bySlice[kSlices][kValues]{};

    // Runs the 128 shifts once on symbols: each register bit is held as the set of starting
    // bits whose XOR it is (a 128-bit mask). symbol[127 - p] starts as bit p alone; shift k
    // appends its feedback as symbol[128 + k]; afterwards bit p is symbol[255 - p].
    constexpr StepTables() {
        struct Mask {
            std::uint64_t half[2];
        };
        Mask symbol[2 * kShiftsPerStep]{};
        for (unsigned p = 0; p < 128; ++p)
            symbol[127 - p].half[p / 64] = std::uint64_t(1) << (p % 64);
        for (unsigned k = 0; k < kShiftsPerStep; ++k) {
            Mask feedback{};
            for (const auto &pair : kTaps)
                for (unsigned tap : pair) {
                    feedback.half[0] ^= symbol[k + 127 - tap].half[0];
                    feedback.half[1] ^= symbol[k + 127 - tap].half[1];
                }
            symbol[128 + k] = feedback;
        }
        // Column q: the output bits that starting bit q reaches.
        Image column[128]{};
        for (unsigned p = 0; p < 128; ++p)
            for (unsigned q = 0; q < 128; ++q)
                if ((symbol[255 - p].half[q / 64] >> (q % 64)) & 1u) {
                    if (p < 64)
                        column[q].low |= std::uint64_t(1) << p;
                    else
                        column[q].high |= std::uint64_t(1) << (p - 64);
                }
        for (unsigned slice = 0; slice < kSlices; ++slice) {
            Image *table = bySlice[slice];
            table[0] = {0, 0};
            for (unsigned value = 1; value < kValues; ++value) {
                // The image of the lowest set bit XOR the image of the value without it.
                const Image &low = column[slice * kSliceBits + unsigned(std::countr_zero(value))];
                const Image &rest = table[value & (value - 1)];
                table[value] = {rest.low ^ low.low, rest.high ^ low.high};
            }
        }
    }
};

// Computed by the compiler: constant data, no start-up cost, nothing to guard.
constexpr StepTables kStepTables{};

const StepTables &SharedStepTables() { return kStepTables; }

template <std::size_t... Slice>
inline void StepSlices(const StepTables &tables, KeystreamState &state, std::index_sequence<Slice...>) {
    constexpr unsigned half = StepTables::kSlices / 2;
    constexpr std::uint64_t mask = StepTables::kValues - 1;
    const std::uint64_t low = state.w[0] | std::uint64_t(state.w[1]) << 32;
    const std::uint64_t high = state.w[2] | std::uint64_t(state.w[3]) << 32;
    // Unrolled: every look-up depends only on the old register, so they all issue at once.
    const std::uint64_t newLow =
        ((tables.bySlice[Slice][(low >> (StepTables::kSliceBits * Slice)) & mask].low ^
          tables.bySlice[half + Slice][(high >> (StepTables::kSliceBits * Slice)) & mask].low) ^
         ...);
    const std::uint64_t newHigh =
        ((tables.bySlice[Slice][(low >> (StepTables::kSliceBits * Slice)) & mask].high ^
          tables.bySlice[half + Slice][(high >> (StepTables::kSliceBits * Slice)) & mask].high) ^
         ...);
    state.w = {std::uint32_t(newLow), std::uint32_t(newLow >> 32), std::uint32_t(newHigh),
               std::uint32_t(newHigh >> 32)};
}

inline void StepWith(const StepTables &tables, KeystreamState &state) {
    StepSlices(tables, state, std::make_index_sequence<StepTables::kSlices / 2>{});
}

} // namespace

const std::array<std::array<std::uint8_t, 2>, 11> keystreamTaps = kTaps;

KeystreamState KeystreamStateFromSeed(const std::uint8_t *seed16) {
    KeystreamState state;
    for (unsigned word = 0; word < 4; ++word)
        state.w[word] = LoadLe32(seed16 + 4 * word);
    return state;
}

void KeystreamStepReference(KeystreamState &state) { StepBitByBit(state); }

void keystreamStep(KeystreamState &state) { StepWith(SharedStepTables(), state); }

void EncipherImage(const std::uint8_t *seed16, std::uint8_t *bytes, std::size_t count) {
    const StepTables &tables = SharedStepTables();
    KeystreamState state = KeystreamStateFromSeed(seed16);
    for (std::size_t offset = 0; offset < count; ++offset) {
        StepWith(tables, state);
        const std::uint8_t stored = std::uint8_t(bytes[offset] ^ (state.w[0] & 0xFF));
        bytes[offset] = stored;
        state.w[1] ^= stored; // the stored byte, not the plain one, feeds the register
    }
}

ImageStream::ImageStream(const ImageRecord &image, LinkMode linkMode)
    : image_(&image), state_(KeystreamStateFromSeed(image.seed)),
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
    const StepTables &tables = SharedStepTables();
    const std::uint8_t *stored = image_->data;
    for (std::size_t i = 0; i < count; ++i) {
        // Past the stored bytes there is nothing to decipher; erased flash reads 0xFF.
        if (offset_ >= image_->length) {
            std::memset(out + i, 0xFF, count - i);
            break;
        }
        StepWith(tables, state_);
        const std::uint8_t c = stored[offset_];
        out[i] = std::uint8_t(c ^ (state_.w[0] & 0xFF));
        state_.w[1] ^= c;
        ++offset_;
    }
    return firstAddress;
}

} // namespace kestrel
