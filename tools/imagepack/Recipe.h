// The image recipe: the text file beside the enciphered images that says, per catalogue row,
// its seed, the four information words, the stored length and CRC, the configuration base and
// the image file. The build embeds what it says; kestrel-imagepack reads and rewrites it.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "kestrel/firmware/Catalogue.h"

namespace kestrel::imagepack {

struct RecipeRow {
    unsigned row = 0;
    std::array<std::uint8_t, kImageSeedBytes> seed{};
    std::uint32_t tag = 0;
    std::uint32_t buildDate = 0;
    std::uint32_t variant = 0;
    std::uint32_t configStamp = 0;
    std::uint32_t length = 0;
    std::uint32_t crc = 0;
    std::uint32_t configBase = 0;
    std::string data; // file name beside the recipe, or "zeros"

    bool zeroFilled() const { return data == "zeros"; }
    bool wired() const { return configBase >= 0x08000000; }
};

struct Recipe {
    std::vector<std::string> comments; // leading comment lines, kept as they are
    std::vector<RecipeRow> rows;       // exactly kImageCount, in row order
};

// Reads and checks a recipe; throws std::runtime_error naming the line on any fault.
Recipe readRecipe(const std::filesystem::path &path);
// Writes the recipe through a temporary file and a rename, so a failed run leaves the old one.
void writeRecipe(const std::filesystem::path &path, const Recipe &recipe);

// Whole-file helpers with the same replace-by-rename rule; both throw std::runtime_error.
std::vector<std::uint8_t> readFile(const std::filesystem::path &path);
void writeFileReplacing(const std::filesystem::path &path, const std::vector<std::uint8_t> &bytes);

} // namespace kestrel::imagepack
