// SessionLfsr: the 64-bit keystream that scrambles every bootloader report of a session, in
// both link modes. Both ends run it with the same nine taps and consume its words in the same
// order. Job thread only (the simulated bootloader runs its own copy).
#pragma once

#include <array>
#include <cstdint>

namespace kestrel {

// Nine bit positions (0..63). Protocol constant shared with the bootloader: never change.
extern const std::array<std::uint8_t, 9> lfsrTaps;

// 64 shifts, bit by bit: the definition. Afterwards `lfsr` is the next keystream word.
void LfsrStepReference(std::uint64_t &lfsr);
// The same linear map by byte-sliced tables; equal to the reference on every state.
void lfsrStep(std::uint64_t &lfsr);

// For words k = startWord..7 of the 64-byte block (little-endian 64-bit words): lfsrStep, then
// XOR word k with the new keystream word. Masking and unmasking are the same operation;
// startWord >= 8 changes nothing and consumes nothing.
void maskPayload(std::uint64_t &lfsr, std::uint8_t *block64, unsigned startWord = 0);

// Checks a reply payload against the keystream: eight lfsrStep calls, each word compared.
// Consumes eight words whatever the result.
bool PayloadMatchesKeystream(std::uint64_t &lfsr, const std::uint8_t *block64);

// The 64 bytes a handshake starts from, in both link modes: srand(time(NULL)), then
// rand() % 256 per byte. Two draws within the same second are equal.
void DrawHandshakeBytes(std::uint8_t *bytes64);

} // namespace kestrel
