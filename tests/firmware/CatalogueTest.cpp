/*
 * Checks the image checksum, the built-in image table and the model table against values written
 * out in the tests. The checksum comes first, pinned by known answers and by agreement with a
 * separate bit-by-bit form, because the table tests rest on it. The image rows are then compared
 * with a list of expected metadata, and private copies of them are damaged to see that
 * verification notices and names the right row.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string_view>
#include <vector>

#include "kestrel/firmware/Catalogue.h"

namespace kestrel {
namespace {

// The length comes from the view, so a literal's closing zero byte is not counted in the checksum.
std::uint32_t crcOf(std::string_view text) {
    return ImageCrc(reinterpret_cast<const std::uint8_t *>(text.data()), text.size());
}

TEST(ImageCrc, KnownAnswers) {
    EXPECT_EQ(crcOf("123456789"), 0x89A1897Fu);
    EXPECT_EQ(crcOf("abc"), 0x2C17398Cu);
    EXPECT_EQ(ImageCrc(nullptr, 0), 0u);
    // Zero bytes leave the result at 0 for each length tried, which shows that the sum starts from
    // 0 and has no final inversion. It also means the checksum alone cannot tell an empty area
    // from a zero-filled one.
    for (std::size_t count : {1u, 7u, 8u, 9u, 4096u}) {
        const std::vector<std::uint8_t> zeros(count, 0);
        EXPECT_EQ(ImageCrc(zeros.data(), zeros.size()), 0u) << count << " zero bytes";
    }
}

// Every length around the eight-byte stride, on bytes that are not all alike.
TEST(ImageCrc, TableFormEqualsBitByBitDefinition) {
    std::vector<std::uint8_t> bytes(1000);
    std::uint32_t x = 12345;
    for (auto &b : bytes) {
        // A fixed seed gives the same bytes on every run. The byte is taken from bits 16 to 23
        // because the low bits of this kind of generator repeat after short cycles.
        x = x * 1103515245u + 12345u;
        b = std::uint8_t(x >> 16);
    }
    // Lengths 0 to 40 cover up to five whole strides with every possible remainder; 13, for
    // example, is one stride and five bytes left over.
    for (std::size_t count = 0; count <= 40; ++count)
        EXPECT_EQ(ImageCrc(bytes.data(), count), ImageCrcReference(bytes.data(), count)) << count;
    EXPECT_EQ(ImageCrc(bytes.data(), bytes.size()), ImageCrcReference(bytes.data(), bytes.size()));
    for (std::size_t row = 0; row < kImageCount; ++row) {
        const ImageRecord &image = ImageTable()[row];
        EXPECT_EQ(ImageCrc(image.data, image.length), ImageCrcReference(image.data, image.length)) << row;
    }
}

TEST(ImageTable, ShippedRowsVerifyAndKeepTheirMetadata) {
    EXPECT_TRUE(verifyImageTable());
    EXPECT_EQ(FirstDamagedRow(ImageTable()), -1);

    struct Expected {
        std::uint32_t tag, buildDate, variant, configStamp, length, configBase;
    };
    // Entries stand in table order, since the loop pairs them by index. Dates hold their decimal
    // digits as hexadecimal digits. The variant is a plain number in some rows and a family tag in
    // others: rows 6 and 12 name each other's tag there, as do rows 13 and 14.
    const Expected expected[kImageCount] = {
        {FamilyTag("MVA1"), 0x20171024, 0, 0x20170409, 59168, 0x0800F000},
        {FamilyTag("MVA3"), 0x20170405, 0, 0x20170206, 59168, 0x0800F000},
        {FamilyTag("MVA3"), 0x20161021, 0, 0x20160726, 59168, 0x0800F000},
        {FamilyTag("MVA1"), 0x20160121, 1, 0x20151217, 59080, 0x0800F000},
        {FamilyTag("MVA1"), 0x20160726, 100, 0x20160726, 59080, 0x0800F000},
        {FamilyTag("MVA1"), 0x20170407, 0, 0x20170206, 59164, 0x0800F000},
        {FamilyTag("HPD1"), 0x20171024, FamilyTag("GXN3"), 0x20170410, 32076, 0x7C00},
        {FamilyTag("MVAN"), 0x20171123, 0, 0x20171123, 59192, 0x0800F000},
        {FamilyTag("MVE1"), 0x20171024, 0, 0x20170408, 59168, 0x0800F000},
        {0, 0, 0, 0, 4096, 0x3EF0},
        {FamilyTag("MVAN"), 0x20161229, 0, 0x20161018, 59184, 0x0800F000},
        {FamilyTag("MVAK"), 0x20171023, 0, 0x20170331, 59192, 0x0800F000},
        {FamilyTag("GXN3"), 0x20170830, FamilyTag("HPD1"), 0x20170427, 15420, 0x3C00},
        {FamilyTag("HPF1"), 0x20170508, FamilyTag("GXN5"), 0x20170317, 32076, 0x7C00},
        {FamilyTag("GXN5"), 0x20170830, FamilyTag("HPF1"), 0x20170317, 15420, 0x3C00},
        {FamilyTag("MVE1"), 0x20170714, FamilyTag("HPF1"), 0x20170714, 59168, 0x0800F000},
    };
    for (std::size_t row = 0; row < kImageCount; ++row) {
        SCOPED_TRACE(row);
        const ImageRecord &image = ImageTable()[row];
        EXPECT_EQ(image.tag, expected[row].tag);
        EXPECT_EQ(image.buildDate, expected[row].buildDate);
        EXPECT_EQ(image.variant, expected[row].variant);
        EXPECT_EQ(image.configStamp, expected[row].configStamp);
        EXPECT_EQ(image.length, expected[row].length);
        EXPECT_EQ(image.configBase, expected[row].configBase);
        // Looking only at lower rows compares each pair of seeds once and never a row with itself.
        for (std::size_t other = 0; other < row; ++other)
            EXPECT_NE(std::memcmp(image.seed, ImageTable()[other].seed, kImageSeedBytes), 0)
                << "same seed as " << other;
    }
    // The placeholder is a zero-filled area whose CRC is 0.
    const ImageRecord &placeholder = ImageTable()[9];
    EXPECT_EQ(placeholder.crc, 0u);
    for (std::size_t i = 0; i < placeholder.length; ++i)
        ASSERT_EQ(placeholder.data[i], 0) << i;
}

TEST(ImageTable, TagsCompareAsWholeWords) {
    // The first letter lands in the highest byte: M is 0x4D, V 0x56, A 0x41 and N 0x4E. The
    // reversed text therefore gives a different number.
    EXPECT_EQ(FamilyTag("MVAN"), 0x4D56414Eu);
    EXPECT_NE(FamilyTag("NAVM"), FamilyTag("MVAN"));
}

// A copy of the table whose rows point at private copies of their data, so a test can damage
// bytes without touching the built-in images.
struct DamageableTable {
    std::vector<ImageRecord> rows;
    std::vector<std::vector<std::uint8_t>> data;
    // The outer vector gets its full size here and is not resized later, so the pointers stored in
    // the rows stay valid. Copying the struct would leave the copy's rows pointing at the source's
    // buffers.
    DamageableTable() : rows(ImageTable().begin(), ImageTable().end()), data(kImageCount) {
        for (std::size_t row = 0; row < kImageCount; ++row) {
            data[row].assign(rows[row].data, rows[row].data + rows[row].length);
            rows[row].data = data[row].data();
        }
    }
};

TEST(VerifyImageTable, OneChangedByteInAnyRowFails) {
    DamageableTable table;
    ASSERT_TRUE(verifyImageTable(table.rows));
    for (std::size_t row = 0; row < kImageCount; ++row) {
        SCOPED_TRACE(row);
        for (std::size_t offset :
             {std::size_t(0), std::size_t(table.rows[row].length / 2), std::size_t(table.rows[row].length - 1)}) {
            // Flipping the same bit twice restores the byte, so each round starts from an
            // undamaged table and a failure points at this one offset.
            table.data[row][offset] ^= 0x01;
            EXPECT_FALSE(verifyImageTable(table.rows)) << "offset " << offset;
            EXPECT_EQ(FirstDamagedRow(table.rows), int(row));
            table.data[row][offset] ^= 0x01;
        }
    }
    EXPECT_TRUE(verifyImageTable(table.rows));
}

TEST(VerifyImageTable, ReportsTheLowerOfTwoDamagedRows) {
    DamageableTable table;
    // The higher row is damaged first, so the answer 3 must come from the row's position and not
    // from the order of damage.
    table.data[12][100] ^= 0x80;
    table.data[3][7] ^= 0x80;
    EXPECT_FALSE(verifyImageTable(table.rows));
    EXPECT_EQ(FirstDamagedRow(table.rows), 3);
}

TEST(VerifyImageTable, EmptyOrZeroRowChecksAgainstZero) {
    DamageableTable table;
    table.rows[5].length = 0;
    table.rows[5].crc = 0;
    // Assigning the same number of bytes reuses the vector's storage, so the row's data pointer
    // stays valid.
    table.data[8].assign(table.data[8].size(), 0);
    table.rows[8].crc = 0;
    EXPECT_TRUE(verifyImageTable(table.rows));
    table.rows[5].crc = 1; // a wrong CRC on an empty row is still caught
    EXPECT_EQ(FirstDamagedRow(table.rows), 5);
}

TEST(ModelTable, ShippedRowExactly) {
    ASSERT_GE(ModelTable().size(), 1u);
    const ModelRecord *model = ModelAt(0);
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(model->linkMode, 0u);
    EXPECT_EQ(model->imageIndex, 7);
    EXPECT_EQ(model->optionMask, 0u);
    EXPECT_EQ(model->modelName, "MVAN");
    EXPECT_EQ(model->defaultInterface, 2);
    EXPECT_EQ(model->defaultBeepHz, 2048);
    // The closing empty string is part of the list, so the count must match as well as the names.
    const std::vector<std::string_view> names(model->interfaceNames.begin(), model->interfaceNames.end());
    EXPECT_EQ(names, (std::vector<std::string_view>{"PS2\xE9\x94\xAE\xE7\x9B\x98", "UART\xE6\x8E\xA5\xE5\x8F\xA3",
                                                    "USB\xE9\x94\xAE\xE7\x9B\x98",
                                                    "USB\xE8\xBD\xAC"
                                                    "UART",
                                                    ""}));
    EXPECT_EQ(model->defaultVersionText, "Decoder Q7 V7.94");
    EXPECT_EQ(model->defaultDate, "20171123");
    EXPECT_EQ(
        model->selectPrompt,
        "\xE8\xAF\xB7\xE6\x8C\x89\xE4\xBB\xA5\xE4\xB8\x8B\xE6\xAD\xA5\xE9\xAA\xA4\xE6\x93\x8D\xE4\xBD\x9C:\r\n"
        "1. \xE7\x82\xB9\xE5\x87\xBB\"\xE5\xBC\x80\xE5\xA7\x8B\xE6\x9B\xB4\xE6\x96\xB0\"\xE6\x8C\x89\xE9\x92\xAE\r\n"
        "2. \xE6\x8C\x89\xE4\xBD\x8F\xE6\x89\xAB\xE6\x8F\x8F\xE6\x9E\xAA\xE5\xBC\x80\xE5\x85\xB3\r\n"
        "3. \xE8\xBF\x9E\xE6\x8E\xA5\xE5\x88\xB0\xE7\x94\xB5\xE8\x84\x91\r\n");
    EXPECT_EQ(model->jobPrompt,
              "\xE8\xAF\xB7\xE6\x8C\x89\xE4\xBB\xA5\xE4\xB8\x8B\xE6\xAD\xA5\xE9\xAA\xA4\xE6\x93\x8D\xE4\xBD\x9C:\r\n"
              "1. \xE6\x8C\x89\xE4\xBD\x8F\xE5\xBC\x80\xE5\x85\xB3\r\n"
              "2. \xE8\xBF\x9E\xE6\x8E\xA5\xE5\x88\xB0\xE7\x94\xB5\xE8\x84\x91\r\n\r\n"
              "\xE7\xAD\x89\xE5\xBE\x85\xE8\xAE\xBE\xE5\xA4\x87\xE8\xBF\x9E\xE6\x8E\xA5...");
    // Valid indexes run from 0 to size minus one; the nearest value on either side gives null.
    EXPECT_EQ(ModelAt(-1), nullptr);
    EXPECT_EQ(ModelAt(int(ModelTable().size())), nullptr);
}

} // namespace
} // namespace kestrel
