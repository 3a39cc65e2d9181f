// The image keystream: a 128-bit linear feedback register that deciphers a stored image byte
// by byte, strictly in order from offset 0, and ImageStream, the cursor that yields each
// plaintext byte with its device address. No plaintext copy of an image is ever kept: bytes
// go straight into the report being built. Job thread only; streams are never shared.
#pragma once

#include <array>
#include <cstdint>

#include "kestrel/firmware/Catalogue.h"

namespace kestrel {

// Register S = W0 + W1*2^32 + W2*2^64 + W3*2^96.
struct KeystreamState {
    std::array<std::uint32_t, 4> w{};
    friend bool operator==(const KeystreamState &, const KeystreamState &) = default;
};

// 22 bit positions (0..127), stored and read as 11 pairs. Protocol constant: never change.
extern const std::array<std::array<std::uint8_t, 2>, 11> keystreamTaps;

KeystreamState KeystreamStateFromSeed(const std::uint8_t *seed16);

// 128 shifts, bit by bit: the definition.
void KeystreamStepReference(KeystreamState &state);
// The same linear map by byte-sliced tables; equal to the reference on every state.
void keystreamStep(KeystreamState &state);

// Enciphers `count` plaintext bytes in place, starting from `seed16` (the image packer's side).
void EncipherImage(const std::uint8_t *seed16, std::uint8_t *bytes, std::size_t count);

struct StreamByte {
    std::uint32_t address; // device address
    std::uint8_t value;    // plaintext
};

class ImageStream {
public:
    ImageStream(const ImageRecord &image, LinkMode linkMode);

    // Next plaintext byte and its device address; advances the offset by one. Callers stop at
    // firmwareEnd(); at or beyond the image's length it yields 0xFF (erased flash) without
    // reading past the stored bytes or advancing.
    StreamByte nextByte();
    // Fills `count` plaintext bytes into `out` (a report's data field) and returns the
    // device address of the first. Same bytes as `count` nextByte() calls.
    std::uint32_t nextBytes(std::uint8_t *out, std::size_t count);

    // Offset where the firmware write stops: 0xE400 wired, min(length, 0x7C00) wireless.
    std::uint32_t firmwareEnd() const { return firmwareEnd_; }
    std::uint32_t offset() const { return offset_; }
    std::uint32_t startAddress() const { return startAddress_; }

private:
    const ImageRecord *image_;
    KeystreamState state_;
    std::uint32_t offset_ = 0;
    std::uint32_t startAddress_;
    std::uint32_t firmwareEnd_;
};

} // namespace kestrel
