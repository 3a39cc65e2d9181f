// kestrel-imagepack: prepares the enciphered firmware images the build embeds.
//
//   kestrel-imagepack synth --recipe <recipe.txt>
//       writes the deterministic stand-in image of every row and updates each row's CRC
//   kestrel-imagepack pack --recipe <recipe.txt> --row <n> --firmware <plain.bin>
//       enciphers a real firmware binary into row n; its length, CRC and the four words of its
//       information block become the row's
//   kestrel-imagepack check --recipe <recipe.txt>
//       exit status 0 when every image file has the length and CRC its row states
//   kestrel-imagepack --version
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "Firmware.h"
#include "Recipe.h"
#include "Synthetic.h"
#include "kestrel/Version.h"
#include "kestrel/base/LittleEndian.h"
#include "kestrel/firmware/ImageKeystream.h"

namespace {

using namespace kestrel;
using namespace kestrel::imagepack;

struct Options {
    std::string command;
    std::filesystem::path recipe;
    std::filesystem::path firmware;
    long row = -1;
};

// A command line the tool cannot run: exit status 2, as with the usage text.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

[[noreturn]] void Usage() {
    std::fputs(
        "usage: kestrel-imagepack synth --recipe <recipe.txt>\n"
        "       kestrel-imagepack pack --recipe <recipe.txt> --row <0-15> --firmware <plain.bin>\n"
        "       kestrel-imagepack check --recipe <recipe.txt>\n"
        "       kestrel-imagepack --version\n",
        stderr);
    std::exit(2);
}

Options Parse(int argc, char **argv) {
    if (argc < 2)
        Usage();
    Options options;
    options.command = argv[1];
    for (int i = 2; i < argc; ++i) {
        const std::string flag = argv[i];
        if (i + 1 >= argc)
            Usage();
        const char *value = argv[++i];
        if (flag == "--recipe")
            options.recipe = value;
        else if (flag == "--firmware")
            options.firmware = value;
        else if (flag == "--row") {
            char *end = nullptr;
            errno = 0;
            options.row = std::strtol(value, &end, 10);
            if (*value < '0' || *value > '9' || *end != '\0' || errno != 0 || options.row < 0 ||
                options.row >= long(kImageCount))
                throw UsageError("--row must be a number from 0 to 15, not '" + std::string(value) + "'");
        } else
            Usage();
    }
    if (options.recipe.empty())
        Usage();
    return options;
}

std::uint32_t Get32(const std::vector<std::uint8_t> &bytes, std::size_t offset) {
    return LoadLe32(bytes.data() + offset);
}

std::string ImageName(const RecipeRow &row) {
    char name[32];
    std::snprintf(name, sizeof name, "row%02u.bin", row.row);
    return name;
}

// Enciphers `plain` into the row's stored form and adds it to `set`; the row takes its length
// and CRC.
void StoreImage(FileSet &set, const std::filesystem::path &directory, RecipeRow &row, std::vector<std::uint8_t> plain) {
    EncipherImage(row.seed.data(), plain.data(), plain.size());
    row.length = std::uint32_t(plain.size());
    row.crc = ImageCrc(plain.data(), plain.size());
    if (row.zeroFilled())
        row.data = ImageName(row);
    set.add(directory / row.data, plain);
}

void AddRecipe(FileSet &set, const Options &options, const Recipe &recipe) {
    const std::string text = RecipeText(recipe);
    // What is written must read back: a row renamed on the way must not clash with another.
    ParseRecipe(text, options.recipe.filename().string());
    set.add(options.recipe, std::vector<std::uint8_t>(text.begin(), text.end()));
}

int Synth(const Options &options) {
    Recipe recipe = ReadRecipe(options.recipe);
    const std::filesystem::path directory = options.recipe.parent_path();
    // Every new file is written first; the set is switched only when all are there.
    FileSet set;
    for (RecipeRow &row : recipe.rows) {
        if (row.zeroFilled()) {
            const std::vector<std::uint8_t> zeros(row.length, 0);
            row.crc = ImageCrc(zeros.data(), zeros.size());
            continue;
        }
        StoreImage(set, directory, row, SynthesiseImage(row));
    }
    AddRecipe(set, options, recipe);
    set.commit();
    for (const RecipeRow &row : recipe.rows)
        if (!row.zeroFilled())
            std::printf("row %2u: %u bytes, crc 0x%08X -> %s\n", row.row, row.length, row.crc, row.data.c_str());
    return 0;
}

int Pack(const Options &options) {
    if (options.row < 0 || options.firmware.empty())
        Usage();
    Recipe recipe = ReadRecipe(options.recipe);
    RecipeRow &row = recipe.rows[std::size_t(options.row)];
    std::vector<std::uint8_t> plain = ReadFile(options.firmware, FlashBytes(row),
                                               "row " + std::to_string(row.row) + "'s device can hold");

    CheckFirmware(row, plain);

    // The version check compares the device's information block with the row, so the row
    // must describe the image it carries.
    row.buildDate = Get32(plain, kInfoBlockOffset + 0);
    row.tag = Get32(plain, kInfoBlockOffset + 4);
    row.variant = Get32(plain, kInfoBlockOffset + 8);
    row.configStamp = Get32(plain, kInfoBlockOffset + 12);
    FileSet set;
    StoreImage(set, options.recipe.parent_path(), row, std::move(plain));
    AddRecipe(set, options, recipe);
    set.commit();
    std::printf("row %2u: %u bytes, crc 0x%08X, buildDate 0x%08X tag 0x%08X variant 0x%08X configStamp 0x%08X\n",
                row.row, row.length, row.crc, row.buildDate, row.tag, row.variant, row.configStamp);
    return 0;
}

int Check(const Options &options) {
    const Recipe recipe = ReadRecipe(options.recipe);
    int bad = 0;
    for (const RecipeRow &row : recipe.rows) {
        std::vector<std::uint8_t> bytes;
        if (row.zeroFilled()) {
            bytes.assign(row.length, 0);
        } else {
            try {
                bytes = ReadFile(options.recipe.parent_path() / row.data, FlashBytes(row),
                                 "row " + std::to_string(row.row) + "'s device can hold");
            } catch (const std::exception &error) {
                std::printf("row %2u: %s\n", row.row, error.what());
                ++bad;
                continue;
            }
        }
        const std::uint32_t crc = ImageCrc(bytes.data(), bytes.size());
        if (bytes.size() != row.length || crc != row.crc) {
            std::printf("row %2u: %zu bytes crc 0x%08X, recipe says %u bytes crc 0x%08X\n", row.row, bytes.size(), crc,
                        row.length, row.crc);
            ++bad;
        }
    }
    std::printf("%d of %zu rows damaged\n", bad, recipe.rows.size());
    return bad == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char **argv) {
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::puts("kestrel-imagepack " KESTREL_VERSION);
        return 0;
    }
    try {
        const Options options = Parse(argc, argv);
        if (options.command == "synth")
            return Synth(options);
        if (options.command == "pack")
            return Pack(options);
        if (options.command == "check")
            return Check(options);
        Usage();
    } catch (const UsageError &error) {
        std::fprintf(stderr, "kestrel-imagepack: %s\n", error.what());
        return 2;
    } catch (const std::exception &error) {
        std::fprintf(stderr, "kestrel-imagepack: %s\n", error.what());
        return 1;
    }
}
