// kestrel-imagepack's firmware loader: the bounded reading of a plain binary from a file and
// the checks that decide whether a row's device can take it. A binary it accepts must
// encipher into a stored image that the program's own image stream deciphers back to it.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

#include "Firmware.h"
#include "Recipe.h"
#include "kestrel/firmware/ImageKeystream.h"

namespace {

// The three kinds of row: a wired scanner, a wireless scanner, a receiver.
constexpr std::uint32_t kConfigBases[] = {0x0800F000, 0x00007C00, 0x00003C00};

// The file each input is written to, removed when the fuzzer ends.
struct ScratchFile {
    std::filesystem::path path = std::filesystem::temp_directory_path() /
                                 ("kestrel-firmware-fuzz-" + std::to_string(::getpid()) + ".bin");
    ~ScratchFile() {
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
    }
};

const std::filesystem::path &scratchFile() {
    static const ScratchFile file;
    return file.path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    using namespace kestrel;
    using namespace kestrel::imagepack;
    if (size < 2)
        return 0;
    RecipeRow row;
    row.row = data[0] & 0x0F;
    row.configBase = kConfigBases[(data[0] >> 4) % 3];
    for (std::size_t i = 0; i < row.seed.size(); ++i)
        row.seed[i] = std::uint8_t(data[1] * 31 + i);
    // Wired images are at least 0xE401 bytes: the input is repeated to reach such lengths.
    const std::size_t repeat = (data[1] & 0x80) ? 64 : 1;
    std::vector<std::uint8_t> bytes;
    for (std::size_t r = 0; r < repeat; ++r)
        bytes.insert(bytes.end(), data + 2, data + size);

    std::FILE *file = std::fopen(scratchFile().c_str(), "wb");
    if (file == nullptr)
        return 0;
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::fclose(file);

    std::vector<std::uint8_t> plain;
    try {
        plain = ReadFile(scratchFile(), FlashBytes(row), "the row's device can hold");
        CheckFirmware(row, plain);
    } catch (const std::runtime_error &) {
        return 0;
    }
    if (plain != bytes || plain.size() > FlashBytes(row))
        std::abort();

    std::vector<std::uint8_t> stored = plain;
    EncipherImage(row.seed.data(), stored.data(), stored.size());
    const ImageRecord image{row.seed.data(),
                            0,
                            0,
                            0,
                            0,
                            stored.data(),
                            std::uint32_t(stored.size()),
                            ImageCrc(stored.data(), stored.size()),
                            row.configBase};
    ImageStream stream(image, row.wired() ? LinkMode::Wired : LinkMode::Wireless);
    std::vector<std::uint8_t> deciphered(plain.size());
    stream.nextBytes(deciphered.data(), deciphered.size());
    if (deciphered != plain)
        std::abort();
    return 0;
}
