// The image recipe: the text file beside the enciphered images that says, per catalogue row,
// its seed, the four information words, the stored length and CRC, the configuration base and
// the image file. The build embeds what it says; kestrel-imagepack reads and rewrites it.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "kestrel/firmware/Catalogue.h"

namespace kestrel::imagepack {

// A recipe line holds at most this many characters (without its line end).
inline constexpr std::size_t kRecipeLineMax = 255;
// No file of the image set is larger: the largest part's flash is 64 KiB.
inline constexpr std::size_t kMostFileBytes = 0x10000;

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

// Bytes of flash the row's device has for its image, in bytes: a wired scanner's 64 KiB less
// its 3 KiB bootloader; a wireless part's flash ends at the first power of two above its
// configuration base (32 KiB scanners, 16 KiB receivers).
std::uint32_t FlashBytes(const RecipeRow &row);

// Parses and checks recipe text; `recipeName` is the recipe's own file name, which no row may
// name as its data. Throws std::runtime_error naming the line or the rows on any fault: a line
// longer than kRecipeLineMax, a malformed field, two rows naming the same data file, a length
// larger than the row's flash.
Recipe ParseRecipe(std::string_view text, const std::string &recipeName);
// Reads (a regular file only) and parses a recipe; also refuses data files that are the same
// file on disk as another row's or as the recipe.
Recipe ReadRecipe(const std::filesystem::path &path);
// The text WriteRecipe writes; throws when a line would not fit in kRecipeLineMax.
std::string RecipeText(const Recipe &recipe);
// Writes the recipe through a temporary file and a rename, so a failed run leaves the old one.
void WriteRecipe(const std::filesystem::path &path, const Recipe &recipe);

// Whole-file helpers; both throw std::runtime_error naming the file. ReadFile reads regular
// files only (a symbolic link to one is followed) and at most `most` bytes; `limit` says what
// bounds it, for the message.
std::vector<std::uint8_t> ReadFile(const std::filesystem::path &path, std::size_t most = kMostFileBytes,
                                   const std::string &limit = "a file of the image set may hold");
void WriteFileReplacing(const std::filesystem::path &path, const std::vector<std::uint8_t> &bytes);

// New contents for several files that replace the old ones together. add() writes and flushes
// each new file under a temporary name beside its target (through a symbolic link, to the
// file it names), with the mode and owner of the file it replaces; commit() then renames them in the order added, and
// on a failure puts every old file back. A set destroyed without commit() leaves no temporary behind.
class FileSet {
public:
    FileSet() = default;
    FileSet(const FileSet &) = delete;
    FileSet &operator=(const FileSet &) = delete;
    ~FileSet();

    void add(const std::filesystem::path &target, const std::vector<std::uint8_t> &bytes);
    void commit();

private:
    struct Entry {
        std::filesystem::path target;
        std::filesystem::path temporary;
        std::filesystem::path backup; // empty: no old file
    };
    void discard() noexcept;
    std::vector<Entry> entries_;
};

} // namespace kestrel::imagepack
