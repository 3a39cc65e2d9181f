/*
 * Checks stored images with a CRC and maps list selections to model rows. The CRC tables are
 * computed at compile time from the polynomial; the row check feeds each image's bytes through
 * them and stops at the first mismatch.
 */
#include "kestrel/firmware/Catalogue.h"

#include <array>

namespace kestrel {

namespace {

constexpr std::uint32_t kCrcPolynomial = 0x04C11DB7;

// byte[k][b]: the register contribution of byte b followed by k zero bytes, so eight bytes
// are folded in with eight independent look-ups.
struct CrcTables {
    std::array<std::array<std::uint32_t, 256>, 8> byte{};
};

constexpr CrcTables MakeCrcTables() {
    CrcTables tables;
    for (std::uint32_t value = 0; value < 256; ++value) {
        // Eight shifts push the byte out of the top of the register. For value 1 the bit reaches
        // the top after seven shifts, so the eighth leaves 0x04C11DB7.
        std::uint32_t r = value << 24;
        for (int bit = 0; bit < 8; ++bit)
            r = (r & 0x80000000u) ? (r << 1) ^ kCrcPolynomial : (r << 1);
        tables.byte[0][value] = r;
    }
    // Each table adds one zero byte to the one before: byte[1][1] is 0xC11DB700 ^ byte[0][4] =
    // 0xD219C1DC.
    for (std::size_t k = 1; k < 8; ++k)
        for (std::size_t value = 0; value < 256; ++value) {
            const std::uint32_t previous = tables.byte[k - 1][value];
            tables.byte[k][value] = (previous << 8) ^ tables.byte[0][previous >> 24];
        }
    return tables;
}

constexpr CrcTables kCrcTables = MakeCrcTables();

} // namespace

std::uint32_t ImageCrcReference(const std::uint8_t *bytes, std::size_t count) {
    std::uint32_t r = 0;
    for (std::size_t i = 0; i < count; ++i)
        for (int bit = 7; bit >= 0; --bit) {
            const std::uint32_t f = ((bytes[i] >> bit) & 1u) ^ (r >> 31);
            r <<= 1;
            if (f)
                r ^= kCrcPolynomial;
        }
    return r;
}

std::uint32_t ImageCrc(const std::uint8_t *bytes, std::size_t count) { return ImageCrc(bytes, count, 0); }

std::uint32_t ImageCrc(const std::uint8_t *bytes, std::size_t count, std::uint32_t crcSoFar) {
    const auto &t = kCrcTables.byte;
    std::uint32_t r = crcSoFar;
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        // The old register overlaps only the first four bytes of the group. The first byte has
        // seven bytes after it and so uses t[7]; the last uses t[0].
        const std::uint32_t head = r ^ ((std::uint32_t(bytes[i]) << 24) | (std::uint32_t(bytes[i + 1]) << 16) |
                                        (std::uint32_t(bytes[i + 2]) << 8) | std::uint32_t(bytes[i + 3]));
        r = t[7][head >> 24] ^ t[6][(head >> 16) & 0xFF] ^ t[5][(head >> 8) & 0xFF] ^ t[4][head & 0xFF] ^
            t[3][bytes[i + 4]] ^ t[2][bytes[i + 5]] ^ t[1][bytes[i + 6]] ^ t[0][bytes[i + 7]];
    }
    // The remaining zero to seven bytes go one at a time.
    for (; i < count; ++i)
        r = (r << 8) ^ t[0][(r >> 24) ^ bytes[i]];
    return r;
}

int FirstDamagedRow(std::span<const ImageRecord> rows) {
    for (std::size_t row = 0; row < rows.size(); ++row)
        if (ImageCrc(rows[row].data, rows[row].length) != rows[row].crc)
            return int(row);
    // An empty span also ends here and counts as undamaged.
    return -1;
}

bool verifyImageTable(std::span<const ImageRecord> rows) { return FirstDamagedRow(rows) < 0; }

const ModelRecord *ModelAt(int selection) {
    const auto models = ModelTable();
    if (selection < 0 || std::size_t(selection) >= models.size())
        return nullptr;
    return &models[std::size_t(selection)];
}

} // namespace kestrel
