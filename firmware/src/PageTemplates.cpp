/*
 * Supplies the starting contents of a configuration page and the setters that patch it, joined in
 * one table row per image. A template writes a parameter block, the addresses that point into the
 * page and a default version text; the setters then overwrite fields at offsets fixed for that
 * template's layout. The version text is the exception: its setter follows the address the
 * template stored, so the template has to run first. Blocks are assembled at compile time, where a
 * wrong size stops the build. The page passed in is the only thing that changes.
 */
#include "kestrel/firmware/ConfigPage.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <span>
#include <string_view>

#include "kestrel/base/LittleEndian.h"
#include "kestrel/firmware/ImageKeystream.h"

namespace kestrel {

namespace {

using Bytes = std::basic_string_view<std::uint8_t>;

// Device-address bases of the page families. A receiver page lives at 0x3C00 but its internal
// addresses are based at 0x7C00 like a wireless device's.
constexpr std::uint32_t kWiredPageBase = 0x0800F000;
constexpr std::uint32_t kWirelessPageBase = 0x7C00;

// The low 16 bits are zero so that a 16-bit header value can be added without disturbing the upper
// half.
constexpr std::uint32_t kHeaderMarker = 0xA55A0000;
constexpr std::uint32_t kLongPressBit = 0x10;
constexpr std::uint8_t kTemplateTextLength = 16;

namespace WirelessLayout {
constexpr std::size_t parameterBlockAddress = 0x000;
constexpr std::size_t versionTextAddress = 0x004;
constexpr std::size_t productionDate = 0x008;
constexpr std::size_t parameterBlock = 0x014;
// The 292-byte block starting at 0x014 ends exactly here: 0x014 + 0x124 = 0x138. A longer block
// would have its end overwritten by the text, which is stored after it.
constexpr std::size_t versionText = 0x138;
} // namespace WirelessLayout

namespace ReceiverLayout {
constexpr std::size_t parameterBlockAddress = 0x000;
constexpr std::size_t versionTextAddress = 0x004;
constexpr std::size_t productionDate = 0x008;
// Five words fill 0x014..0x027, the four tail bytes 0x028..0x02B, and the text follows at once.
// The interface setter of this layout writes 0x029, the second tail byte.
constexpr std::size_t words = 0x014;
constexpr std::size_t tailBytes = 0x028;
constexpr std::size_t versionText = 0x02C;
} // namespace ReceiverLayout

namespace WiredLayout {
// Twelve addresses of four bytes, 0x000..0x02F: the parameter block, then the eleven entries of
// kDescriptors. A twelfth descriptor would land on the version text address at 0x030.
constexpr std::size_t addressTable = 0x000;
constexpr std::size_t versionTextAddress = 0x030;
constexpr std::size_t versionTextAddressCopy = 0x034;
constexpr std::size_t productionDate = 0x038;
constexpr std::size_t productionDateAndFill = 16; // the date word and the 12 bytes after it
constexpr std::size_t parameterBlock = 0x048;
} // namespace WiredLayout

void Store32(ConfigPage &page, std::size_t offset, std::uint32_t value) { StoreLe32(page.data() + offset, value); }

void Store16(ConfigPage &page, std::size_t offset, std::uint16_t value) { StoreLe16(page.data() + offset, value); }

std::uint32_t Load32(const ConfigPage &page, std::size_t offset) { return LoadLe32(page.data() + offset); }

void StoreBytes(ConfigPage &page, std::size_t offset, Bytes bytes) {
    std::copy(bytes.begin(), bytes.end(), page.begin() + std::ptrdiff_t(offset));
}

// Writes the length-prefixed text at the page offset of the address stored at `addressOffset`.
// A text that would not end inside the page is not written at all.
void StoreVersionTextAt(ConfigPage &page, std::size_t addressOffset, std::uint32_t base, const std::uint8_t *bytes,
                        std::uint8_t count) {
    // The subtraction is unsigned, so an address below the base wraps to a huge offset and fails
    // the range test. An erased address does too: 0xFFFFFFFF - 0x0800F000 = 0xF7FF0FFF.
    const std::uint32_t offset = Load32(page, addressOffset) - base;
    // The extra 1 is the length byte. With template B the text starts at 0x316, which leaves 1024
    // - 790 = 234 bytes, so 233 characters fit and 234 are refused.
    if (offset >= kConfigPageBytes || kConfigPageBytes - offset < std::size_t(count) + 1)
        return;
    // Only the length byte and `count` bytes change. After a shorter text the rest of the previous
    // one stays in the page, and the length byte alone marks where the text ends. With a count of
    // zero `bytes` is not read.
    page[offset] = count;
    if (count != 0)
        std::memcpy(page.data() + offset + 1, bytes, count);
}

// Copies exactly 16 characters whatever the length of `text`, so every template text must have at
// least that many. No terminator is stored; the length byte takes its place.
void StoreTemplateText(ConfigPage &page, std::size_t offset, std::string_view text) {
    page[offset] = kTemplateTextLength;
    std::memcpy(page.data() + offset + 1, text.data(), kTemplateTextLength);
}

// ---- USB descriptor area, identical in every wired template ----

constexpr std::uint8_t kDeviceDescriptor1[] = {0x12, 0x01, 0x00, 0x02, 0x02, 0x00, 0x00, 0x40, 0x83,
                                               0x04, 0x40, 0x57, 0x00, 0x02, 0x01, 0x02, 0x00, 0x01};
constexpr std::uint8_t kConfigurationDescriptor1[] = {
    0x09, 0x02, 0x43, 0x00, 0x02, 0x01, 0x00, 0xA0, 0x32, // configuration
    0x09, 0x04, 0x00, 0x00, 0x01, 0x02, 0x02, 0x01, 0x00, // interface 0, communications
    0x05, 0x24, 0x00, 0x10, 0x01,                         // header
    0x05, 0x24, 0x01, 0x00, 0x01,                         // call management
    0x04, 0x24, 0x02, 0x02,                               // abstract control
    0x05, 0x24, 0x06, 0x00, 0x01,                         // union
    0x07, 0x05, 0x81, 0x03, 0x40, 0x00, 0x0A,             // interrupt in
    0x09, 0x04, 0x01, 0x00, 0x02, 0x0A, 0x00, 0x00, 0x00, // interface 1, data
    0x07, 0x05, 0x82, 0x02, 0x40, 0x00, 0x00,             // bulk in
    0x07, 0x05, 0x03, 0x02, 0x40, 0x00, 0x00,             // bulk out
};
constexpr std::uint8_t kDeviceDescriptor2[] = {0x12, 0x01, 0x10, 0x01, 0x00, 0x00, 0x00, 0x40, 0x45,
                                               0x01, 0x17, 0x00, 0x00, 0x00, 0x01, 0x02, 0x00, 0x01};
constexpr std::uint8_t kConfigurationDescriptor2[] = {
    0x09, 0x02, 0x29, 0x00, 0x01, 0x01, 0x00, 0xA0, 0x32, 0x09, 0x04, 0x00, 0x00, 0x02,
    0x03, 0x00, 0x00, 0x00, 0x09, 0x21, 0x10, 0x01, 0x00, 0x01, 0x22, 0x1F, 0x00, 0x07,
    0x05, 0x81, 0x03, 0x40, 0x00, 0x0A, 0x07, 0x05, 0x03, 0x03, 0x40, 0x00, 0x0A,
};
constexpr std::uint8_t kReportDescriptor2[] = {
    0x05, 0x01, 0x09, 0x00, 0xA1, 0x01, 0x15, 0x00, 0x25, 0xFF, 0x19, 0x01, 0x29, 0x08, 0x95, 0x40,
    0x75, 0x08, 0x81, 0x02, 0x19, 0x01, 0x29, 0x08, 0x95, 0x10, 0x75, 0x08, 0x91, 0x02, 0xC0,
};
constexpr std::uint8_t kDeviceDescriptor3[] = {0x12, 0x01, 0x10, 0x01, 0x00, 0x00, 0x00, 0x40, 0x83,
                                               0x04, 0x11, 0x00, 0x01, 0x00, 0x01, 0x02, 0x00, 0x01};
constexpr std::uint8_t kConfigurationDescriptor3[] = {
    0x09, 0x02, 0x22, 0x00, 0x01, 0x01, 0x00, 0xA0, 0x32, 0x09, 0x04, 0x00, 0x00, 0x01, 0x03, 0x01, 0x01,
    0x00, 0x09, 0x21, 0x10, 0x01, 0x00, 0x01, 0x22, 0x49, 0x00, 0x07, 0x05, 0x81, 0x03, 0x40, 0x00, 0x05,
};
constexpr std::uint8_t kReportDescriptor3[] = {
    0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0x05, 0x07, 0x19, 0xE0, 0x29, 0xE7, 0x15, 0x00, 0x25, 0x01, 0x75, 0x01, 0x95,
    0x08, 0x81, 0x02, 0x95, 0x01, 0x75, 0x08, 0x81, 0x01, 0x95, 0x03, 0x75, 0x01, 0x05, 0x08, 0x19, 0x01, 0x29, 0x03,
    0x91, 0x02, 0x95, 0x05, 0x75, 0x01, 0x91, 0x01, 0x95, 0x06, 0x75, 0x08, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x05, 0x07,
    0x19, 0x00, 0x2A, 0xFF, 0x00, 0x81, 0x00, 0x09, 0x00, 0x95, 0x10, 0x75, 0x08, 0xB1, 0x00, 0xC0,
};
constexpr std::uint8_t kStringDescriptor0[] = {0x04, 0x03, 0x09, 0x04};
constexpr std::uint8_t kStringDescriptor1[] = {0x16, 0x03, 'U', 0,   'S', 0,   'B', 0,   ' ', 0,   'D',
                                               0,    'e',  0,   'v', 0,   'i', 0,   'c', 0,   'e', 0};
constexpr std::uint8_t kStringDescriptor2[] = {0x18, 0x03, 'U', 0, 'S', 0, 'B', 0, ' ', 0, 'A', 0,
                                               'd',  0,    'a', 0, 'p', 0, 't', 0, 'e', 0, 'r', 0};

// These sizes are repeated inside the descriptor bytes: the first configuration descriptor carries
// 0x43 = 67 as its total length, and the second names a report of 0x1F = 31 bytes. The assertion
// catches a byte lost or added in an array; a deliberate change has to update both places.
static_assert(sizeof kConfigurationDescriptor1 == 67 && sizeof kConfigurationDescriptor2 == 41 &&
              sizeof kReportDescriptor2 == 31 && sizeof kConfigurationDescriptor3 == 34 &&
              sizeof kReportDescriptor3 == 73 && sizeof kStringDescriptor1 == 22 && sizeof kStringDescriptor2 == 24);

// In address-table order after the parameter block.
constexpr Bytes kDescriptors[] = {
    {kDeviceDescriptor1, sizeof kDeviceDescriptor1},
    {kConfigurationDescriptor1, sizeof kConfigurationDescriptor1},
    {kDeviceDescriptor2, sizeof kDeviceDescriptor2},
    {kConfigurationDescriptor2, sizeof kConfigurationDescriptor2},
    {kReportDescriptor2, sizeof kReportDescriptor2},
    {kDeviceDescriptor3, sizeof kDeviceDescriptor3},
    {kConfigurationDescriptor3, sizeof kConfigurationDescriptor3},
    {kReportDescriptor3, sizeof kReportDescriptor3},
    {kStringDescriptor0, sizeof kStringDescriptor0},
    {kStringDescriptor1, sizeof kStringDescriptor1},
    {kStringDescriptor2, sizeof kStringDescriptor2},
};

// ---- Parameter blocks ----

constexpr std::size_t kParameterBlockB = 368;
// Eight bytes less than B's block, which moves everything behind the block in a short template
// eight bytes towards the start of the page.
constexpr std::size_t kParameterBlockShort = 360;
constexpr std::size_t kParameterBlockWireless = 292;

template <std::size_t N>
struct Block {
    std::array<std::uint8_t, N> bytes{};
};

// A parameter block: fixed rows, a table of letter entries ('a' to 'v', each the letter and
// then `entry`), a closing row; exactly N bytes.
template <std::size_t N>
constexpr Block<N> AssembleBlock(std::span<const std::uint8_t> head, std::initializer_list<std::uint8_t> entry,
                                 std::span<const std::uint8_t> tail) {
    // Zero-filled at first, so a block that came out short would end in zeros; the size check
    // below turns that into a build error.
    Block<N> block;
    std::size_t at = 0;
    for (std::uint8_t byte : head)
        block.bytes[at++] = byte;
    // Twenty-two letters, so the table takes 22 times the entry length plus one. In B that is 22 *
    // 9 = 198 bytes: 'a' falls at page offset 0x0EA, 'b' at 0x0F3.
    for (std::uint8_t letter = 'a'; letter <= 'v'; ++letter) {
        block.bytes[at++] = letter;
        for (std::uint8_t byte : entry)
            block.bytes[at++] = byte;
    }
    for (std::uint8_t byte : tail)
        block.bytes[at++] = byte;
    // Too many bytes already fail at the array index during constant evaluation; this test also
    // catches too few.
    if (at != N)
        throw "parameter block has the wrong size"; // compile-time error only
    return block;
}

// Template B's block: fixed rows, a table of nine-byte letter entries, a closing row.
constexpr Block<kParameterBlockB> MakeBlockB() {
    constexpr std::uint8_t head[] = {
        0x18, 0x00, 0x5A, 0xA5, 0x49, 0x44, 0x2C, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, // 0x048
        0x02, 0x00, 0x00, 0x00, 0xFE, 0xE3, 0x62, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, // 0x058
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, // 0x068
        0x01, 0x00, 0x00, 0x00, 0x05, 0x01, 0x07, 0x00, 0x00, 0x00, 0x00, 0x1E, 0x32, 0x32, 0x77, 0x02, // 0x078
        0x04, 0x04, 0x04, 0x03, 0x03, 0x07, 0x07, 0x04, 0x03, 0x00, 0x01, 0x07, 0x0A, 0x00, 0x00, 0x08, // 0x088
        0xFF, 0xFF, 0xFF, 0xFF, 0x0D, 0x61, 0x61, 0x00, 0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, // 0x098
        0x38, 0x39, 0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x30, 0x31, 0x32, 0x33, // 0x0A8
        0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x30, 0x00, 0x00, 0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, // 0x0B8
        0x37, 0x38, 0x39, 0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x30, 0x31, 0x32, // 0x0C8
        0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x30, 0x00, 0x78, 0x00, 0x31, 0x32, 0x33, 0x01, 0x0D, // 0x0D8
        0x0A, 0x00,                                                                                     // 0x0E8
    };
    constexpr std::uint8_t tail[] = {0x08, 0x00, 0x01, 0x04, 0x14, 0x00, 0x00, 0x00}; // 0x1B0
    return AssembleBlock<kParameterBlockB>(head, {0x00, 0x31, 0x32, 0x33, 0x01, 0x0D, 0x0A, 0x00}, tail);
}

constexpr Block<kParameterBlockB> kBlockB = MakeBlockB();

// One change to B's block: `count` bytes at `position` (counted in B) become `replacement`.
struct BlockEdit {
    // Positions refer to the unedited B block, so an earlier edit that shortens the result does
    // not shift the later ones. An empty replacement is a plain deletion.
    std::size_t position;
    std::size_t count;
    std::initializer_list<std::uint8_t> replacement;
};

// Templates A, C, D and E are B's block with edits applied together (positions ascending).
constexpr Block<kParameterBlockShort> DeriveFromB(std::initializer_list<BlockEdit> edits) {
    Block<kParameterBlockShort> block;
    std::size_t from = 0, to = 0;
    for (const BlockEdit &edit : edits) {
        while (from < edit.position)
            block.bytes[to++] = kBlockB.bytes[from++];
        for (std::uint8_t byte : edit.replacement)
            block.bytes[to++] = byte;
        from += edit.count;
    }
    while (from < kParameterBlockB)
        block.bytes[to++] = kBlockB.bytes[from++];
    if (to != kParameterBlockShort)
        throw "derived block has the wrong size"; // compile-time error only
    return block;
}

// The edits change the length by -4, 0, -3 and -1, which gives 368 - 8 = 360. A field's setter
// offset moves by the edits ahead of it: the interface byte only passes the first, 0x07C to 0x078,
// while the beep length passes all four, 0x094 to 0x08C.
constexpr Block<kParameterBlockShort> kBlockA = DeriveFromB(
    {{0x08, 5, {0x06}}, {0x35, 1, {0x0A}}, {0x3C, 3, {}}, {0x49, 1, {}}});
// The changes of -4, -1 and -3 all lie ahead of the beep fields, so the beep and baud offsets come
// out the same as for A although the edits differ.
constexpr Block<kParameterBlockShort> kBlockC = DeriveFromB(
    {{0x06, 1, {0x24}}, {0x08, 5, {0x86}}, {0x35, 2, {0x00}}, {0x3C, 3, {}}});
// Only six bytes are removed ahead of the beep and baud fields, giving 0x08E and 0x1AD. The other
// two are the last bytes of the block, behind the baud byte.
constexpr Block<kParameterBlockShort> kBlockD = DeriveFromB(
    {{0x06, 1, {0x24}}, {0x08, 5, {0x06}}, {0x35, 2, {0x00}}, {0x3E, 1, {}}, {0x16E, 2, {}}});
// Has the same field offsets as D. D replaces B's bytes 0x35 and 0x36 with one 0x00, while this
// one drops 0x36 and keeps the 0x01 at 0x35.
constexpr Block<kParameterBlockShort> kBlockE = DeriveFromB(
    {{0x06, 1, {0x24}}, {0x08, 5, {0x06}}, {0x36, 1, {}}, {0x3E, 1, {}}, {0x16E, 2, {}}});

// Entries here are seven bytes long, so the size is 130 + 22 * 7 + 8 = 292. The offsets in the
// margin are page offsets and start at 0x014.
constexpr Block<kParameterBlockWireless> MakeBlockWireless() {
    constexpr std::uint8_t head[] = {
        0x18, 0x00, 0x5A, 0xA5, 0x49, 0x44, 0x24, 0x00, 0x82, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, // 0x014
        0x7A, 0xE2, 0x62, 0x00, 0x00, 0x20, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, // 0x024
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, // 0x034
        0x01, 0x00, 0x00, 0x00, 0x05, 0x14, 0x00, 0x00, 0x00, 0x00, 0x1E, 0x05, 0xFF, 0x00, 0xFF, 0xFF, // 0x044
        0x00, 0x00, 0x02, 0x04, 0x04, 0x04, 0x03, 0x03, 0x07, 0x07, 0x04, 0x03, 0x01, 0x07, 0x0A, 0x00, // 0x054
        0x00, 0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0x0D, 0x61, 0x61, 0x00, 0x30, 0x31, 0x32, 0x33, 0x34, 0x35, // 0x064
        0x36, 0x37, 0x38, 0x39, 0x30, 0x31, 0x32, 0x33, 0x34, 0x00, 0x00, 0x30, 0x31, 0x32, 0x33, 0x34, // 0x074
        0x35, 0x36, 0x37, 0x38, 0x39, 0x30, 0x31, 0x32, 0x33, 0x34, 0x00, 0x78, 0x00, 0x31, 0x32, 0x01, // 0x084
        0x0D, 0x0A,                                                                                     // 0x094
    };
    constexpr std::uint8_t tail[] = {0x08, 0x00, 0x00, 0x04, 0x14, 0x00, 0x00, 0x00}; // 0x130
    return AssembleBlock<kParameterBlockWireless>(head, {0x00, 0x31, 0x32, 0x01, 0x0D, 0x0A}, tail);
}

constexpr Block<kParameterBlockWireless> kBlockWireless = MakeBlockWireless();

// ---- Templates ----

template <std::size_t N>
void WriteWiredTemplate(ConfigPage &page, const Block<N> &block, std::string_view text) {
    // `offset` runs through the page while items are laid end to end, and each address is taken
    // from it before the item is stored. With B the descriptors start at 0x048 + 0x170 = 0x1B8 and
    // take 350 bytes, which puts the text at 0x316; with a 360-byte block it is at 0x30E. A
    // descriptor may therefore change size without touching any setter, as long as the text still
    // fits in the page.
    std::size_t offset = WiredLayout::parameterBlock;
    Store32(page, WiredLayout::addressTable, kWiredPageBase + std::uint32_t(offset));
    offset += N;
    for (std::size_t item = 0; item < std::size(kDescriptors); ++item) {
        // Slot 0 holds the parameter block's address, hence the item + 1.
        Store32(page, WiredLayout::addressTable + 4 * (item + 1), kWiredPageBase + std::uint32_t(offset));
        StoreBytes(page, offset, kDescriptors[item]);
        offset += kDescriptors[item].size();
    }
    Store32(page, WiredLayout::versionTextAddress, kWiredPageBase + std::uint32_t(offset));
    Store32(page, WiredLayout::versionTextAddressCopy, kWiredPageBase + std::uint32_t(offset));
    // The date stays erased until setDate writes it, so a job that skips that setter leaves 0xFF
    // there.
    std::fill_n(page.begin() + WiredLayout::productionDate, WiredLayout::productionDateAndFill, 0xFF);
    StoreBytes(page, WiredLayout::parameterBlock, Bytes(block.bytes.data(), N));
    StoreTemplateText(page, Load32(page, WiredLayout::versionTextAddress) - kWiredPageBase, text);
}

void WriteWirelessTemplate(ConfigPage &page, std::string_view text) {
    std::fill_n(page.begin() + WirelessLayout::productionDate, 12, 0xFF);
    Store32(page, WirelessLayout::parameterBlockAddress, kWirelessPageBase + WirelessLayout::parameterBlock);
    Store32(page, WirelessLayout::versionTextAddress, kWirelessPageBase + WirelessLayout::versionText);
    StoreBytes(page, WirelessLayout::parameterBlock, Bytes(kBlockWireless.bytes.data(), kParameterBlockWireless));
    StoreTemplateText(page, WirelessLayout::versionText, text);
}

void TemplateA(ConfigPage &page) { WriteWiredTemplate(page, kBlockA, "Decoder J5 V6.10"); }
void TemplateB(ConfigPage &page) { WriteWiredTemplate(page, kBlockB, "Decoder Q7 V7.15"); }
void TemplateC(ConfigPage &page) { WriteWiredTemplate(page, kBlockC, "Decoder Z9 Vx.xx"); }
void TemplateD(ConfigPage &page) { WriteWiredTemplate(page, kBlockD, "Decoder Q7 V7.42"); }
void TemplateE(ConfigPage &page) { WriteWiredTemplate(page, kBlockE, "Decoder F8 V7.51"); }
// F and G share their block and all their setter offsets; only the default text differs.
void TemplateF(ConfigPage &page) { WriteWirelessTemplate(page, "Decoder X6 V7.00"); }
void TemplateG(ConfigPage &page) { WriteWirelessTemplate(page, "Decoder Y4 V7.00"); }

// The receiver page has no letter table or descriptors. It writes 0x000..0x03C, the last 17 bytes
// being the length and the text; what lies beyond keeps the caller's 0xFF fill.
void TemplateH(ConfigPage &page) {
    std::fill_n(page.begin() + ReceiverLayout::productionDate, 12, 0xFF);
    constexpr std::uint32_t words[] = {kHeaderMarker, 9, 0, 0x2000, 0xFFFF};
    for (std::size_t i = 0; i < std::size(words); ++i)
        Store32(page, ReceiverLayout::words + 4 * i, words[i]);
    constexpr std::uint8_t tailBytes[] = {0x00, 0x05, 0x05, 0xFF};
    StoreBytes(page, ReceiverLayout::tailBytes, Bytes(tailBytes, sizeof tailBytes));
    Store32(page, ReceiverLayout::parameterBlockAddress, kWirelessPageBase + 0x14);
    Store32(page, ReceiverLayout::versionTextAddress, kWirelessPageBase + ReceiverLayout::versionText);
    StoreTemplateText(page, ReceiverLayout::versionText, "Decoder X6 V7.00");
}

// ---- Setter variants, named by the offsets they write ----

template <std::size_t Offset>
void SetHeaderAt(ConfigPage &page, std::uint16_t value) {
    // Replaces the whole word, including the marker the template stored: 255 gives 0xA55A00FF.
    Store32(page, Offset, kHeaderMarker + value);
}

// The length is a count of 10 ms units, so 10 means 100 ms. The two offsets are given separately
// because the byte between them belongs to neither field and is left as the template set it.
template <std::size_t LengthOffset, std::size_t FrequencyOffset>
void SetBeepAt(ConfigPage &page, std::uint16_t frequencyHz, std::uint8_t lengthTens) {
    page[LengthOffset] = lengthTens;
    Store16(page, FrequencyOffset, frequencyHz);
}

template <std::size_t Offset>
void SetDateAt(ConfigPage &page, std::uint32_t bcdDate) {
    Store32(page, Offset, bcdDate);
}

// Serves the interface, baud and language columns alike. The index is stored as given, without a
// range check, so the caller has to pass one the device knows.
template <std::size_t Offset>
void SetIndexAt(ConfigPage &page, std::uint8_t index) {
    page[Offset] = index;
}

void SetVersionTextWired(ConfigPage &page, const std::uint8_t *bytes, std::uint8_t count) {
    StoreVersionTextAt(page, WiredLayout::versionTextAddress, kWiredPageBase, bytes, count);
}

// Also serves the receiver layout, which keeps its text address at the same 0x004 and uses the
// same base: 0x7C2C - 0x7C00 leads to its text at 0x02C.
void SetVersionTextWireless(ConfigPage &page, const std::uint8_t *bytes, std::uint8_t count) {
    StoreVersionTextAt(page, WirelessLayout::versionTextAddress, kWirelessPageBase, bytes, count);
}

template <std::size_t Offset>
void SetLongPressAt(ConfigPage &page, std::uint32_t on) {
    // The other flags in the word are kept, so the template must have stored them first; on an
    // erased page, switching off would give 0xFFFFFFEF. In template B the word is 0x00008000 and
    // becomes 0x00008010 when on. Only the low byte of `on` counts, so 0x100 means off.
    const std::uint32_t flags = Load32(page, Offset);
    Store32(page, Offset, (on & 0xFF) ? (flags | kLongPressBit) : (flags & ~kLongPressBit));
}

// The entries are positional, in SetterRow's order: template, header, beep, date, interface, baud,
// language, version text, long press. Interface, baud and language share one signature, so
// swapping two of their offsets still compiles. When a block changes length, the offsets behind
// the change must be moved here by hand.
constexpr SetterRow kRowA{TemplateA,         SetHeaderAt<0x048>,  SetBeepAt<0x08C, 0x08E>,
                          SetDateAt<0x038>,  SetIndexAt<0x078>,   SetIndexAt<0x1AB>,
                          SetIndexAt<0x060>, SetVersionTextWired, SetLongPressAt<0x050>};
constexpr SetterRow kRowB{TemplateB,         SetHeaderAt<0x048>,  SetBeepAt<0x094, 0x096>,
                          SetDateAt<0x038>,  SetIndexAt<0x07C>,   SetIndexAt<0x1B3>,
                          SetIndexAt<0x064>, SetVersionTextWired, SetLongPressAt<0x050>};
constexpr SetterRow kRowC{TemplateC,         SetHeaderAt<0x048>,  SetBeepAt<0x08C, 0x08E>,
                          SetDateAt<0x038>,  SetIndexAt<0x078>,   SetIndexAt<0x1AB>,
                          SetIndexAt<0x060>, SetVersionTextWired, SetLongPressAt<0x050>};
constexpr SetterRow kRowD{TemplateD,         SetHeaderAt<0x048>,  SetBeepAt<0x08E, 0x090>,
                          SetDateAt<0x038>,  SetIndexAt<0x078>,   SetIndexAt<0x1AD>,
                          SetIndexAt<0x060>, SetVersionTextWired, SetLongPressAt<0x050>};
constexpr SetterRow kRowE{TemplateE,         SetHeaderAt<0x048>,  SetBeepAt<0x08E, 0x090>,
                          SetDateAt<0x038>,  SetIndexAt<0x078>,   SetIndexAt<0x1AD>,
                          SetIndexAt<0x060>, SetVersionTextWired, SetLongPressAt<0x050>};
constexpr SetterRow kRowF{TemplateF,         SetHeaderAt<0x014>,     SetBeepAt<0x062, 0x064>,
                          SetDateAt<0x008>,  SetIndexAt<0x048>,      SetIndexAt<0x133>,
                          SetIndexAt<0x030>, SetVersionTextWireless, SetLongPressAt<0x01C>};
constexpr SetterRow kRowG{TemplateG,         SetHeaderAt<0x014>,     SetBeepAt<0x062, 0x064>,
                          SetDateAt<0x008>,  SetIndexAt<0x048>,      SetIndexAt<0x133>,
                          SetIndexAt<0x030>, SetVersionTextWireless, SetLongPressAt<0x01C>};
// The empty columns are beep, baud, language and long press, fields this layout has no place for.
// Whoever applies the settings must test an entry for null before calling it.
constexpr SetterRow kRowH{TemplateH, SetHeaderAt<0x014>,     nullptr, SetDateAt<0x008>, SetIndexAt<0x029>, nullptr,
                          nullptr,   SetVersionTextWireless, nullptr};

// The position is the image index, so the order must follow ImageTable(). The MVAN model has
// imageIndex 7 and therefore gets kRowB. Leaving a row out would still compile: later rows would
// move up and the last one would have nothing but null entries.
constexpr std::array<SetterRow, kImageCount> kSetterTable{
    kRowA, kRowA, kRowA, kRowA, kRowA, kRowA, // 0..5
    kRowF,                                    // 6
    kRowB,                                    // 7
    kRowC, kRowC,                             // 8, 9
    kRowD,                                    // 10
    kRowE,                                    // 11
    kRowH,                                    // 12
    kRowG, kRowG,                             // 13, 14
    kRowC,                                    // 15
};

} // namespace

const std::array<SetterRow, kImageCount> &SetterTable() { return kSetterTable; }

} // namespace kestrel
