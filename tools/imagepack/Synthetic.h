// Deterministic stand-in firmware for a catalogue row: a vector table, the information block
// at 0x1C with the row's four words, code-like bytes, erased filler and, at the row's
// configuration base, the family's template page carrying the model's defaults.
#pragma once

#include <cstdint>
#include <vector>

#include "Recipe.h"

namespace kestrel::imagepack {

inline constexpr std::uint32_t kInfoBlockOffset = 0x1C;
inline constexpr std::uint32_t kInfoBlockBytes = 16;

// Offset of the configuration tail in a row's image: configBase minus the image start.
std::uint32_t TailOffset(const RecipeRow &row);

// Plaintext of `row`, row.length bytes. Same output for the same row, always.
std::vector<std::uint8_t> SynthesiseImage(const RecipeRow &row);

} // namespace kestrel::imagepack
