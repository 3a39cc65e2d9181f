/*
 * Pins down the configuration page byte by byte: what the templates hold, where the setters write,
 * and what is taken from an image's tail instead. Small helpers read and write the page in
 * little-endian order, and a hand-written template B page serves as the yardstick. Template tests
 * call templatePage(), which builds a page with the defaults path off and can run the row's
 * setters through a callback, while the defaults tests fill a request themselves. A table of
 * offsets per row drives the tests that visit many templates, so an offset that moves has to be
 * changed there too.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "kestrel/firmware/ConfigPage.h"
#include "kestrel/firmware/ImageKeystream.h"

namespace kestrel {
namespace {

// Reads four bytes with the lowest first, so FF 00 5A A5 gives 0xA55A00FF.
std::uint32_t word(const ConfigPage &page, std::size_t offset) {
    return std::uint32_t(page[offset]) | std::uint32_t(page[offset + 1]) << 8 | std::uint32_t(page[offset + 2]) << 16 |
           std::uint32_t(page[offset + 3]) << 24;
}

// Writes hexadecimal byte text ("18 00 5A") into `page` from `offset`; returns the end offset.
std::size_t put(ConfigPage &page, std::size_t offset, std::string_view hex) {
    // Extraction skips any run of spaces, so the texts can use double spaces to set descriptors
    // apart.
    std::istringstream in{std::string(hex)};
    for (std::string byte; in >> byte;)
        page.at(offset++) = std::uint8_t(std::stoul(byte, nullptr, 16));
    // Comparing this end offset with the next item's start catches a byte left out of a long text.
    return offset;
}

// Counterpart of word(): the lowest byte goes first, and at() throws if a byte would fall outside
// the page.
void putWord(ConfigPage &page, std::size_t offset, std::uint32_t value) {
    for (int i = 0; i < 4; ++i)
        page.at(offset + std::size_t(i)) = std::uint8_t(value >> (8 * i));
}

// Writes the characters alone; the length byte that goes before a version text has to be written
// by the caller.
std::size_t putText(ConfigPage &page, std::size_t offset, std::string_view text) {
    for (char c : text)
        page.at(offset++) = std::uint8_t(c);
    return offset;
}

// Template B as its tables give it, byte for byte, with the header still at its template value.
ConfigPage templateBFixture() {
    ConfigPage page;
    // Whatever no later line writes stays 0xFF, among it the date at 0x038.
    page.fill(0xFF);
    const std::uint32_t items[] = {0x048, 0x1B8, 0x1CA, 0x20D, 0x21F, 0x248, 0x267, 0x279, 0x29B, 0x2E4, 0x2E8, 0x2FE};
    // Entries are addresses: the page's base 0x0800F000 plus the item's offset. Item 1 at 0x1B8
    // thus becomes 0x0800F1B8, stored at 0x004.
    for (std::size_t i = 0; i < 12; ++i)
        putWord(page, 4 * i, 0x0800F000 + items[i]);
    // Both words point at the version text's length byte at 0x316. The version text setter finds
    // its place through the one at 0x030.
    putWord(page, 0x030, 0x0800F316);
    putWord(page, 0x034, 0x0800F316);

    // Read as words, the template's header is 0xA55A0018 and the mode flags at 0x050 are 0x8000.
    put(page, 0x048, "18 00 5A A5 49 44 2C 00 00 80 00 00 00 00 00 00");
    put(page, 0x058, "02 00 00 00 FE E3 62 00 00 00 00 00 00 00 00 00");
    put(page, 0x068, "00 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00");
    put(page, 0x078, "01 00 00 00 05 01 07 00 00 00 00 1E 32 32 77 02");
    put(page, 0x088, "04 04 04 03 03 07 07 04 03 00 01 07 0A 00 00 08");
    put(page, 0x098, "FF FF FF FF 0D 61 61 00 30 31 32 33 34 35 36 37");
    put(page, 0x0A8, "38 39 30 31 32 33 34 35 36 37 38 39 30 31 32 33");
    put(page, 0x0B8, "34 35 36 37 38 39 30 00 00 30 31 32 33 34 35 36");
    put(page, 0x0C8, "37 38 39 30 31 32 33 34 35 36 37 38 39 30 31 32");
    put(page, 0x0D8, "33 34 35 36 37 38 39 30 00 78 00 31 32 33 01 0D");
    std::size_t at = put(page, 0x0E8, "0A 00");
    // Twenty-two letters take nine bytes each, 198 in all, so the run goes from 0x0EA to 0x1B0.
    for (char letter = 'a'; letter <= 'v'; ++letter) {
        page[at++] = std::uint8_t(letter);
        at = put(page, at, "00 31 32 33 01 0D 0A 00");
    }
    EXPECT_EQ(at, 0x1B0u);
    put(page, 0x1B0, "08 00 01 04 14 00 00 00");

    // A USB device descriptor states its own size first: 0x12 is 18 bytes, which brings the next
    // item to 0x1CA.
    put(page, 0x1B8, "12 01 00 02 02 00 00 40 83 04 40 57 00 02 01 02 00 01");
    // A configuration descriptor gives its total length in bytes 2 and 3, here 0x43, and 0x1CA +
    // 0x43 is 0x20D. Adding or removing a descriptor means changing that length and the address of
    // every item after it.
    at = put(page, 0x1CA,
             "09 02 43 00 02 01 00 A0 32  09 04 00 00 01 02 02 01 00  05 24 00 10 01  05 24 01 00 01"
             "  04 24 02 02  05 24 06 00 01  07 05 81 03 40 00 0A  09 04 01 00 02 0A 00 00 00"
             "  07 05 82 02 40 00 00  07 05 03 02 40 00 00");
    EXPECT_EQ(at, 0x20Du);
    put(page, 0x20D, "12 01 10 01 00 00 00 40 45 01 17 00 00 00 01 02 00 01");
    // The HID descriptor inside announces a report descriptor of 0x1F bytes, the size of the block
    // at 0x248.
    put(page, 0x21F,
        "09 02 29 00 01 01 00 A0 32  09 04 00 00 02 03 00 00 00  09 21 10 01 00 01 22 1F 00"
        "  07 05 81 03 40 00 0A  07 05 03 03 40 00 0A");
    put(page, 0x248, "05 01 09 00 A1 01 15 00 25 FF 19 01 29 08 95 40 75 08 81 02 19 01 29 08 95 10 75 08 91 02 C0");
    put(page, 0x267, "12 01 10 01 00 00 00 40 83 04 11 00 01 00 01 02 00 01");
    // The total length 0x22 leads to 0x29B, and the report length 0x49 leads from there to 0x2E4.
    put(page, 0x279,
        "09 02 22 00 01 01 00 A0 32  09 04 00 00 01 03 01 01 00  09 21 10 01 00 01 22 49 00"
        "  07 05 81 03 40 00 05");
    at = put(page, 0x29B,
             "05 01 09 06 A1 01 05 07 19 E0 29 E7 15 00 25 01 75 01 95 08 81 02 95 01 75 08 81 01"
             " 95 03 75 01 05 08 19 01 29 03 91 02 95 05 75 01 91 01 95 06 75 08 15 00 26 FF 00"
             " 05 07 19 00 2A FF 00 81 00 09 00 95 10 75 08 B1 00 C0");
    EXPECT_EQ(at, 0x2E4u);
    put(page, 0x2E4, "04 03 09 04");
    // The length byte counts itself, the type byte and two bytes per character: 2 + 2 * 10 is
    // 0x16.
    put(page, 0x2E8, "16 03 55 00 53 00 42 00 20 00 44 00 65 00 76 00 69 00 63 00 65 00");            // "USB Device"
    at = put(page, 0x2FE, "18 03 55 00 53 00 42 00 20 00 41 00 64 00 61 00 70 00 74 00 65 00 72 00"); // "USB Adapter"
    EXPECT_EQ(at, 0x316u);
    page[0x316] = 16;
    putText(page, 0x317, "Decoder Q7 V7.15");
    return page;
}

ConfigPage templatePage(std::uint8_t row, LinkMode mode = LinkMode::Wired,
                        std::function<void(ConfigPage &, const SetterRow &)> apply = {}) {
    // The defaults path is switched off so that the page comes from the template. An omitted
    // `apply` passes on an empty function, which buildConfigPage has to accept.
    ConfigPageRequest request;
    request.imageIndex = row;
    request.linkMode = mode;
    request.useDefaults = false;
    request.applySettings = std::move(apply);
    ConfigPage page;
    buildConfigPage(request, page);
    return page;
}

const std::uint8_t kText3[] = {'A', 'B', 'C'};

TEST(ConfigPage, TemplateBMatchesItsTablesByteForByte) {
    ConfigPage expected = templateBFixture();
    // A built page carries 255 in the header's low half, where the fixture has 0x0018; the high
    // half 0xA55A stays.
    putWord(expected, 0x048, 0xA55A00FF);
    const ConfigPage page = templatePage(7);
    for (std::size_t i = 0; i < kConfigPageBytes; ++i)
        ASSERT_EQ(page[i], expected[i]) << "page offset 0x" << std::hex << i;
}

TEST(ConfigPage, TemplateBWithOperatorValuesOverTheDefaults) {
    // The callback works on a page that already holds the template, so each setter overwrites a
    // default.
    const ConfigPage page = templatePage(7, LinkMode::Wired, [](ConfigPage &p, const SetterRow &row) {
        row.setBeep(p, 3000, 25);
        row.setDate(p, 0x20171123);
        row.setInterface(p, 0);
        row.setBaud(p, 6);
        row.setLanguage(p, 3);
        row.setVersionText(p, kText3, 3);
        row.setLongPress(p, 1);
    });
    // The expected page is the fixture plus the edits the setters should make, so a setter that
    // touched another byte would fail the comparison.
    ConfigPage expected = templateBFixture();
    putWord(expected, 0x048, 0xA55A00FF);
    expected[0x094] = 25;
    // 3000 is 0x0BB8, stored low byte first.
    put(expected, 0x096, "B8 0B");
    put(expected, 0x038, "23 11 17 20");
    expected[0x07C] = 0; // the first list entry replaces the template's 5
    expected[0x1B3] = 6;
    expected[0x064] = 3;
    expected[0x316] = 3;
    putText(expected, 0x317, "ABC"); // "oder Q7 V7.15" stays behind the shorter text
    // Long press adds bit 4, 0x10, to the template's 0x8000.
    putWord(expected, 0x050, 0x00008010);
    for (std::size_t i = 0; i < kConfigPageBytes; ++i)
        ASSERT_EQ(page[i], expected[i]) << "page offset 0x" << std::hex << i;
    EXPECT_EQ(std::string(page.begin() + 0x31A, page.begin() + 0x327), "oder Q7 V7.15"); // 13 bytes
    for (std::size_t i = 0x327; i < kConfigPageBytes; ++i)
        EXPECT_EQ(page[i], 0xFF) << i;
}

// Where each row's setters write, from the setter table: header, beep length, beep frequency,
// date, interface, baud, language, version text, mode flags (0 where the column is empty).
struct RowLayout {
    std::uint8_t row;
    // Offsets count from the start of the page. A 0 can stand for an empty column because offset 0
    // belongs to the address table, which holds none of these fields.
    std::size_t header, beepLength, beepFrequency, date, interface, baud, language, text, modeFlags;
    std::uint32_t modeFlagsDefault;
    const char *defaultText;
};

// Rows 1, 2 and 4 are not listed, so the tests that loop over this table do not visit them. Row 12
// is the receiver template, which has no beep, baud, language or mode flags. Compared with row 7,
// the version text of row 0 sits 8 bytes lower, at 0x30E instead of 0x316.
constexpr RowLayout kLayouts[] = {
    {0, 0x048, 0x08C, 0x08E, 0x038, 0x078, 0x1AB, 0x060, 0x30E, 0x050, 0x06, "Decoder J5 V6.10"},
    {3, 0x048, 0x08C, 0x08E, 0x038, 0x078, 0x1AB, 0x060, 0x30E, 0x050, 0x06, "Decoder J5 V6.10"},
    {5, 0x048, 0x08C, 0x08E, 0x038, 0x078, 0x1AB, 0x060, 0x30E, 0x050, 0x06, "Decoder J5 V6.10"},
    {6, 0x014, 0x062, 0x064, 0x008, 0x048, 0x133, 0x030, 0x138, 0x01C, 0x82, "Decoder X6 V7.00"},
    {7, 0x048, 0x094, 0x096, 0x038, 0x07C, 0x1B3, 0x064, 0x316, 0x050, 0x8000, "Decoder Q7 V7.15"},
    {8, 0x048, 0x08C, 0x08E, 0x038, 0x078, 0x1AB, 0x060, 0x30E, 0x050, 0x86, "Decoder Z9 Vx.xx"},
    {9, 0x048, 0x08C, 0x08E, 0x038, 0x078, 0x1AB, 0x060, 0x30E, 0x050, 0x86, "Decoder Z9 Vx.xx"},
    {10, 0x048, 0x08E, 0x090, 0x038, 0x078, 0x1AD, 0x060, 0x30E, 0x050, 0x06, "Decoder Q7 V7.42"},
    {11, 0x048, 0x08E, 0x090, 0x038, 0x078, 0x1AD, 0x060, 0x30E, 0x050, 0x06, "Decoder F8 V7.51"},
    {12, 0x014, 0, 0, 0x008, 0x029, 0, 0, 0x02C, 0, 0, "Decoder X6 V7.00"},
    {13, 0x014, 0x062, 0x064, 0x008, 0x048, 0x133, 0x030, 0x138, 0x01C, 0x82, "Decoder Y4 V7.00"},
    {14, 0x014, 0x062, 0x064, 0x008, 0x048, 0x133, 0x030, 0x138, 0x01C, 0x82, "Decoder Y4 V7.00"},
    {15, 0x048, 0x08C, 0x08E, 0x038, 0x078, 0x1AB, 0x060, 0x30E, 0x050, 0x86, "Decoder Z9 Vx.xx"},
};

TEST(ConfigPage, EveryTemplateHoldsItsFieldDefaults) {
    for (const RowLayout &layout : kLayouts) {
        SCOPED_TRACE(int(layout.row));
        const ConfigPage page = templatePage(layout.row);
        EXPECT_EQ(word(page, layout.header), 0xA55A00FFu); // setHeader(255), receiver template included
        // Until setDate runs, the date is four 0xFF bytes.
        EXPECT_EQ(word(page, layout.date), 0xFFFFFFFFu);
        EXPECT_EQ(page[layout.interface], 0x05);
        // The text starts with its length, so the characters begin one byte further on.
        EXPECT_EQ(page[layout.text], 16);
        EXPECT_EQ(std::string(page.begin() + std::ptrdiff_t(layout.text) + 1,
                              page.begin() + std::ptrdiff_t(layout.text) + 17),
                  layout.defaultText);
        // Row 12's remaining offsets are 0 and would make the checks below read the address table.
        if (layout.row == 12)
            continue;
        EXPECT_EQ(page[layout.beepLength], 10);
        EXPECT_EQ(page[layout.beepFrequency] | page[layout.beepFrequency + 1] << 8, 2048);
        EXPECT_EQ(page[layout.baud], 4);
        EXPECT_EQ(page[layout.language], 0);
        EXPECT_EQ(word(page, layout.modeFlags), layout.modeFlagsDefault);
    }
}

TEST(Setters, EveryRowWritesAtItsVariantsOffsets) {
    for (const RowLayout &layout : kLayouts) {
        SCOPED_TRACE(int(layout.row));
        const SetterRow &row = SetterTable()[layout.row];
        ConfigPage page = templatePage(layout.row);
        const ConfigPage before = page;
        // The receiver row leaves these four setters null, so a caller that handles every row has
        // to test them first.
        EXPECT_EQ(row.setBeep == nullptr, layout.row == 12);
        EXPECT_EQ(row.setBaud == nullptr, layout.row == 12);
        EXPECT_EQ(row.setLanguage == nullptr, layout.row == 12);
        EXPECT_EQ(row.setLongPress == nullptr, layout.row == 12);
        ASSERT_NE(row.setDate, nullptr);
        ASSERT_NE(row.setInterface, nullptr);
        ASSERT_NE(row.setVersionText, nullptr);

        row.setHeader(page, 0x1234);
        row.setDate(page, 0x20171123);
        row.setInterface(page, 3);
        row.setVersionText(page, kText3, 3);
        // Collects the offsets the setters may change. A setter that gains a byte needs it added
        // here, or the last loop reports it as a stray write.
        std::vector<std::size_t> written = {layout.header,    layout.header + 1, layout.header + 2, layout.header + 3,
                                            layout.date,      layout.date + 1,   layout.date + 2,   layout.date + 3,
                                            layout.interface, layout.text,       layout.text + 1,   layout.text + 2,
                                            layout.text + 3};
        EXPECT_EQ(word(page, layout.header), 0xA55A1234u);
        EXPECT_EQ(word(page, layout.date), 0x20171123u);
        EXPECT_EQ(page[layout.interface], 3);
        EXPECT_EQ(page[layout.text], 3);
        EXPECT_EQ(
            std::string(page.begin() + std::ptrdiff_t(layout.text) + 1, page.begin() + std::ptrdiff_t(layout.text) + 4),
            "ABC");
        if (row.setBeep) {
            // 0x1388 has two different bytes, so a swapped byte order would show.
            row.setBeep(page, 0x1388, 7);
            row.setBaud(page, 2);
            row.setLanguage(page, 9);
            row.setLongPress(page, 1);
            EXPECT_EQ(page[layout.beepLength], 7);
            EXPECT_EQ(page[layout.beepFrequency] | page[layout.beepFrequency + 1] << 8, 0x1388);
            EXPECT_EQ(page[layout.baud], 2);
            EXPECT_EQ(page[layout.language], 9);
            EXPECT_EQ(word(page, layout.modeFlags), layout.modeFlagsDefault | 0x10);
            // Only the lowest byte of the mode flags is listed, since bit 4 lies in it; a change
            // in the other three is reported.
            for (std::size_t offset : {layout.beepLength, layout.beepFrequency, layout.beepFrequency + 1, layout.baud,
                                       layout.language, layout.modeFlags})
                written.push_back(offset);
        }
        for (std::size_t i = 0; i < kConfigPageBytes; ++i) {
            if (std::find(written.begin(), written.end(), i) == written.end()) {
                ASSERT_EQ(page[i], before[i]) << "setter wrote page offset 0x" << std::hex << i;
            }
        }
    }
}

TEST(Setters, LongPressSetsAndClearsOnlyBit4) {
    for (const std::uint8_t imageRow : {0, 6, 7}) {
        SCOPED_TRACE(int(imageRow));
        const SetterRow &row = SetterTable()[imageRow];
        // Row 6 keeps its mode flags at 0x01C, rows 0 and 7 at 0x050.
        const std::size_t flags = imageRow == 6 ? 0x01C : 0x050;
        ConfigPage page = templatePage(imageRow);
        // Every bit but bit 4 is set, so the next call must add that one bit and leave the other
        // 31 alone.
        putWord(page, flags, 0xFFFFFFEF);
        // 0x42 itself has bit 4 clear, which shows that a nonzero value means "on" and is not
        // copied into the flags.
        row.setLongPress(page, 0x42);
        EXPECT_EQ(word(page, flags), 0xFFFFFFFFu);
        row.setLongPress(page, 0x100); // only the low byte counts: this is "off"
        EXPECT_EQ(word(page, flags), 0xFFFFFFEFu);
        putWord(page, flags, 0x00000010);
        row.setLongPress(page, 0);
        EXPECT_EQ(word(page, flags), 0u);
        row.setLongPress(page, 0xFF);
        EXPECT_EQ(word(page, flags), 0x10u);
    }
}

TEST(Setters, DateTextArrivesLittleEndianOnEveryWiredFamily) {
    for (const std::uint8_t imageRow : {0, 7, 8, 10, 11}) {
        ConfigPage page = templatePage(imageRow);
        // The date is a number whose hexadecimal digits read as year, month and day, so the day
        // comes first in the page and the century last.
        SetterTable()[imageRow].setDate(page, 0x20171123);
        EXPECT_EQ(page[0x038], 0x23);
        EXPECT_EQ(page[0x039], 0x11);
        EXPECT_EQ(page[0x03A], 0x17);
        EXPECT_EQ(page[0x03B], 0x20);
    }
}

TEST(Setters, VersionTextThatWouldLeaveThePageIsNotWritten) {
    ConfigPage page = templatePage(7);
    // The setter looks up its target in the page itself. From 0x3F0, a length byte and 16
    // characters would need 17 bytes where 16 are left before the page ends at 0x400; 15
    // characters fill it exactly.
    putWord(page, 0x030, 0x0800F3F0); // room for a length byte and 15 characters
    const ConfigPage before = page;
    std::uint8_t text[30];
    std::memset(text, 'x', sizeof text);
    SetterTable()[7].setVersionText(page, text, 16);
    // A text that does not fit is refused whole: neither its length byte nor a shortened text is
    // written.
    EXPECT_EQ(page, before);
    SetterTable()[7].setVersionText(page, text, 15);
    EXPECT_EQ(page[0x3F0], 15);
    EXPECT_EQ(page[0x3FF], 'x');
    putWord(page, 0x030, 0x12345678); // not an address inside the page at all
    const ConfigPage again = page;
    SetterTable()[7].setVersionText(page, text, 3);
    EXPECT_EQ(page, again);
}

TEST(ConfigPage, ReceiverTemplateHByteForByte) {
    ConfigPage expected;
    expected.fill(0xFF);
    // The two addresses are 0x7C14 for the block and 0x7C2C for the version text, counted from a
    // page base of 0x7C00.
    put(expected, 0x000, "14 7C 00 00 2C 7C 00 00 FF FF FF FF FF FF FF FF FF FF FF FF");
    put(expected, 0x014, "FF 00 5A A5 09 00 00 00 00 00 00 00 00 20 00 00 FF FF 00 00 00 05 05 FF");
    expected[0x02C] = 16;
    putText(expected, 0x02D, "Decoder X6 V7.00");
    EXPECT_EQ(templatePage(12, LinkMode::Wireless), expected);
}

TEST(ConfigPage, WirelessTemplatesFAndGShareTheirBlock) {
    const ConfigPage f = templatePage(6, LinkMode::Wireless);
    const ConfigPage g = templatePage(13, LinkMode::Wireless);
    // Only the words picked by the loop below are compared, so the rest of `head` has no bearing
    // on the result.
    ConfigPage head;
    head.fill(0xFF);
    put(head, 0x000, "14 7C 00 00 38 7D 00 00");
    put(head, 0x014, "FF 00 5A A5 49 44 24 00 82 00 00 00 02 00 00 00");
    put(head, 0x130, "08 00 00 04 14 00 00 00"); // the 0x130 row of the block, baud 4 at 0x133
    for (std::size_t i : {0x000u, 0x004u, 0x014u, 0x018u, 0x01Cu, 0x020u, 0x130u, 0x134u})
        EXPECT_EQ(word(f, i), word(head, i)) << i;
    // The version texts of the two templates differ, so the comparison stops before 0x138, where
    // the length byte stands.
    EXPECT_TRUE(std::equal(f.begin() + 0x014, f.begin() + 0x138, g.begin() + 0x014));
    EXPECT_EQ(f[0x094], 0x0D);
    EXPECT_EQ(f[0x096], 'a');
    // From 'a' at 0x096 to 'v' at 0x129 are 147 bytes for 21 steps, which is 7 bytes per letter
    // against 9 in template B.
    EXPECT_EQ(f[0x12F - 6], 'v');
    // The length byte at 0x138 and its 16 characters end at 0x148.
    for (std::size_t i = 0x149; i < kConfigPageBytes; ++i)
        ASSERT_EQ(f[i], 0xFF) << i;
}

// Templates A, C, D and E: the blocks derived from B's, checked at the bytes the changes touch.
TEST(ConfigPage, ShortWiredBlocksCarryTheirChanges) {
    struct Case {
        std::uint8_t row;
        std::string_view head; // page 0x048..0x05B
        std::size_t at;
        std::string_view around; // bytes from `at`
    };
    const Case cases[] = {
        {0, "FF 00 5A A5 49 44 2C 00 06 00 00 00 02 00 00 00 FE E3 62 00", 0x078, "05 0A 07 00 00 00 00 1E 02 04"},
        {8, "FF 00 5A A5 49 44 24 00 86 00 00 00 02 00 00 00 FE E3 62 00", 0x078, "05 00 00 00 00 00 1E 02 04 04"},
        {10, "FF 00 5A A5 49 44 24 00 06 00 00 00 02 00 00 00 FE E3 62 00", 0x078, "05 00 00 00 00 00 1E 32 32 02"},
        {11, "FF 00 5A A5 49 44 24 00 06 00 00 00 02 00 00 00 FE E3 62 00", 0x078, "05 01 00 00 00 00 1E 32 32 02"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(int(c.row));
        const ConfigPage page = templatePage(c.row);
        // Starting from the built page means that only the bytes put in below are really tested;
        // the rest compare equal to themselves.
        ConfigPage expected = page;
        put(expected, 0x048, c.head);
        put(expected, c.at, c.around);
        EXPECT_EQ(page, expected);
        // The USB descriptors start 8 bytes lower than in B, and the address table says so.
        EXPECT_EQ(word(page, 0x004), 0x0800F1B0u);
        EXPECT_EQ(page[0x1B0], 0x12);
        EXPECT_EQ(word(page, 0x030), 0x0800F30Eu);
        EXPECT_EQ(word(page, 0x034), 0x0800F30Eu);
        EXPECT_EQ(page[0x1AF], 0x00); // the block's last byte (B's 0x1B7, "00")
    }
}

TEST(ConfigPage, DefaultsPathForTheShippedModelIsTheImageTail) {
    const ModelRecord &model = *ModelAt(0);
    const ImageRecord &image = ImageTable()[model.imageIndex];
    ConfigPageRequest request;
    request.imageIndex = model.imageIndex;
    request.useDefaults = true;
    // The defaults path must not call back, so any call counts as a failure.
    request.applySettings = [](ConfigPage &, const SetterRow &) { ADD_FAILURE() << "settings on defaults path"; };
    ConfigPage page;
    buildConfigPage(request, page);

    ImageStream stream(image, LinkMode::Wired);
    // The stream hands out bytes in order from the start, so the whole image is read to reach its
    // tail.
    std::vector<std::uint8_t> plain(image.length);
    stream.nextBytes(plain.data(), plain.size());
    // The wired page begins at image offset 0xE400, which is 58368. The image is 59192 bytes long,
    // and that leaves 824 bytes for the page.
    for (std::size_t i = 0; i < 824; ++i)
        ASSERT_EQ(page[i], plain[0xE400 + i]) << i;
    for (std::size_t i = 824; i < kConfigPageBytes; ++i)
        ASSERT_EQ(page[i], 0xFF) << i;

    // The tail is a template B page carrying the model's defaults.
    const ConfigPage withDefaults = templatePage(7, LinkMode::Wired, [&](ConfigPage &p, const SetterRow &row) {
        row.setBeep(p, model.defaultBeepHz, 10);
        row.setDate(p, 0x20171123);
        row.setInterface(p, model.defaultInterface);
        row.setVersionText(p, reinterpret_cast<const std::uint8_t *>(model.defaultVersionText.data()),
                           std::uint8_t(model.defaultVersionText.size()));
    });
    // 824 is 0x338, past the version text's end at 0x327, so all the fields the setters write are
    // compared.
    EXPECT_TRUE(std::equal(page.begin(), page.begin() + 824, withDefaults.begin()));
    EXPECT_EQ(std::string(page.begin() + 0x317, page.begin() + 0x327), "Decoder Q7 V7.94");
}

TEST(ConfigPage, DefaultsPathReachesOnlyWhatTheImageHolds) {
    struct Case {
        std::uint8_t row;
        LinkMode mode;
        std::size_t filled;
    };
    // Each count is the image length less the page's start in the image: 32076 - 0x7C00 is 332,
    // 15420 - 0x3C00 is 60 and 59168 - 0xE400 is 800. Row 9 has 4096 bytes, ends before 0xE400 and
    // so gives none.
    for (const Case c : {Case{6, LinkMode::Wireless, 332}, Case{12, LinkMode::Wireless, 60},
                         Case{0, LinkMode::Wired, 800}, Case{9, LinkMode::Wired, 0}}) {
        SCOPED_TRACE(int(c.row));
        ConfigPageRequest request;
        request.imageIndex = c.row;
        request.linkMode = c.mode;
        // Nothing fills the page here, so the 0xFF checks below rely on buildConfigPage to do it.
        ConfigPage page;
        buildConfigPage(request, page);
        if (c.filled) {
            EXPECT_EQ(word(page, 0), c.mode == LinkMode::Wired ? 0x0800F048u : 0x00007C14u);
        }
        for (std::size_t i = c.filled; i < kConfigPageBytes; ++i)
            ASSERT_EQ(page[i], 0xFF) << i;
    }
}

TEST(ConfigPage, WirelessIdentityLandsAt1F0OnBothPathsAndDoesNotCarryOver) {
    const std::uint8_t first[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    const std::uint8_t second[12] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xAB};
    for (bool useDefaults : {true, false}) {
        SCOPED_TRACE(useDefaults);
        ConfigPageRequest request;
        // Row 6 leaves 0x1F0 free on both paths: its image tail ends before 0x14C and its
        // template's version text before 0x149.
        request.imageIndex = 6;
        request.linkMode = LinkMode::Wireless;
        request.useDefaults = useDefaults;
        request.deviceIdentity = first;
        ConfigPage one, two;
        buildConfigPage(request, one);
        request.deviceIdentity = second;
        two = one; // the same buffer, reused for the next device
        buildConfigPage(request, two);
        EXPECT_TRUE(std::equal(one.begin() + 0x1F0, one.begin() + 0x1FC, first));
        EXPECT_TRUE(std::equal(two.begin() + 0x1F0, two.begin() + 0x1FC, second));
        // The neighbours on either side stay 0xFF, so the identity takes exactly the 12 bytes from
        // 0x1F0 to 0x1FB.
        EXPECT_EQ(one[0x1EF], 0xFF);
        EXPECT_EQ(one[0x1FC], 0xFF);
        std::copy(first, first + 12, two.begin() + 0x1F0);
        EXPECT_EQ(one, two); // identical but for the identity
    }
    // A wired job never stores an identity.
    ConfigPageRequest wired;
    // In this row's page, offset 0x1F0 lies inside a USB configuration descriptor, so an identity
    // stored there would damage it.
    wired.imageIndex = 7;
    wired.deviceIdentity = first;
    ConfigPage page;
    buildConfigPage(wired, page);
    EXPECT_FALSE(std::equal(page.begin() + 0x1F0, page.begin() + 0x1FC, first));
}

} // namespace
} // namespace kestrel
