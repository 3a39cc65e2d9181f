// What a plain firmware binary must be before it is packed into a catalogue row: long enough
// for the information block, within the row's flash, and of a length the row's link can stream.
#pragma once

#include <cstdint>
#include <vector>

#include "Recipe.h"

namespace kestrel::imagepack {

// Throws std::runtime_error saying what the binary lacks for `row`; returns when it fits.
void CheckFirmware(const RecipeRow &row, const std::vector<std::uint8_t> &plain);

} // namespace kestrel::imagepack
