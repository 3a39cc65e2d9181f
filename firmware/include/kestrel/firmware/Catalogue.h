// The built-in catalogue: the model table the operator picks from and the sixteen stored,
// enciphered firmware images with the metadata the bootloader commands compare against the
// device. Constant data, valid for the whole run; readable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace kestrel {

enum class LinkMode : std::uint8_t { Wired = 0, Wireless = 1 };

// Four ASCII letters, the first in the most significant byte ("MVAN" -> 0x4D56414E).
constexpr std::uint32_t FamilyTag(const char (&letters)[5]) {
    return (std::uint32_t(std::uint8_t(letters[0])) << 24) | (std::uint32_t(std::uint8_t(letters[1])) << 16) |
           (std::uint32_t(std::uint8_t(letters[2])) << 8) | std::uint32_t(std::uint8_t(letters[3]));
}

// One selectable model. Texts are UTF-8; the window converts them to its own text type.
struct ModelRecord {
    std::uint32_t linkMode;  // 0 Wired, 1 Wireless (the whole value is compared with 1)
    std::uint8_t imageIndex; // row of ImageTable() and of SetterTable
    std::uint8_t reserved;
    std::uint32_t optionMask; // bits 0..11, see the option panel
    std::string_view modelName;
    std::uint8_t defaultInterface;
    std::uint16_t defaultBeepHz;
    std::span<const std::string_view> interfaceNames; // ends with an empty entry
    std::string_view defaultVersionText;
    std::string_view defaultDate;
    std::string_view selectPrompt;
    std::string_view jobPrompt;
    // The model's radio has ten channels only: the channel box keeps one digit.
    bool oneDigitChannel = false;
};

inline constexpr std::size_t kImageSeedBytes = 16;

struct ImageRecord {
    const std::uint8_t *seed; // kImageSeedBytes bytes
    std::uint32_t tag;
    std::uint32_t buildDate; // BCD 0xYYYYMMDD
    std::uint32_t variant;
    std::uint32_t configStamp; // BCD 0xYYYYMMDD
    const std::uint8_t *data;  // `length` enciphered bytes
    std::uint32_t length;      // bytes
    std::uint32_t crc;         // ImageCrc(data, length)
    std::uint32_t configBase;  // device address of the configuration page
};

inline constexpr std::size_t kImageCount = 16;

// The model table (one row as shipped; lab rows follow with KESTREL_LAB_MODELS).
std::span<const ModelRecord> ModelTable();
// The rows that ship, without lab rows: what the image packer writes defaults from, so the
// committed images are the same whatever the build.
std::span<const ModelRecord> ShippedModelTable();
// The sixteen image rows.
std::span<const ImageRecord, kImageCount> ImageTable();

// True when ModelTable()'s model list stays selectable whatever the selected row's option mask
// says: lab builds, whose rows follow the shipped row (mask 0), which would otherwise lock the
// list on it and keep the lab rows out of the operator's reach.
bool ModelListAlwaysSelectable();

// Model row for a model-list selection index; null when out of range.
const ModelRecord *ModelAt(int selection);

// CRC-32, polynomial 0x04C11DB7, initial 0, no reflection, no final XOR. Pure.
std::uint32_t ImageCrc(const std::uint8_t *bytes, std::size_t count);
// The same CRC continued over more bytes: ImageCrc(b, n, ImageCrc(a, m)) is the CRC of a then b.
std::uint32_t ImageCrc(const std::uint8_t *bytes, std::size_t count, std::uint32_t crcSoFar);
// Bit-by-bit definition, kept as the reference the table-driven form is tested against.
std::uint32_t ImageCrcReference(const std::uint8_t *bytes, std::size_t count);

// True when every row's crc equals ImageCrc of its data; stops at the first bad row.
bool verifyImageTable();
bool verifyImageTable(std::span<const ImageRecord> rows);
// Index of the first row whose crc does not match, or -1 when all match.
int FirstDamagedRow(std::span<const ImageRecord> rows);

} // namespace kestrel
