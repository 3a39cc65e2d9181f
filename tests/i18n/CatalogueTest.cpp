// The .mo reader on catalogues written here, byte by byte, and on broken ones.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "kestrel/i18n/Translation.h"

namespace kestrel {
namespace {

// This is the translation of the empty id, which is where a .mo file keeps its metadata. The
// reader wants it present and naming UTF-8: the cases "no header" and "not UTF-8" below are
// refused.
constexpr const char *kHeader = "Content-Type: text/plain; charset=UTF-8\n";

// A .mo file of `entries` (id, translation) in the given byte order; ids must come sorted, as
// msgfmt writes them, but the reader does not rely on it.
std::string WriteMo(std::vector<std::pair<std::string, std::string>> entries, bool bigEndian = false) {
    // 28 bytes of header, then 8 bytes per entry in each of the two tables. The strings are
    // appended behind them, so out.size() is always the offset of the next one: with two entries
    // the first string starts at 28 + 32 = 60.
    std::string out(28 + entries.size() * 16, '\0');
    // Overwrites four bytes that must already exist. For i = 0 it stores the top byte in
    // big-endian order and the lowest one in little-endian order.
    auto put = [&](std::size_t at, std::uint32_t value) {
        for (int i = 0; i < 4; ++i)
            out[at + std::size_t(i)] = char(bigEndian ? value >> (24 - 8 * i) : value >> (8 * i));
    };
    const auto count = std::uint32_t(entries.size());
    // The magic number goes out in the file's own byte order, which is how a reader tells the two
    // orders apart.
    put(0, 0x950412DEu);
    put(4, 0);
    put(8, count);
    put(12, 28);
    put(16, 28 + count * 8);
    for (std::size_t table = 0; table < 2; ++table) {
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const std::string &text = table == 0 ? entries[i].first : entries[i].second;
            // Ids are table 0 and translations table 1, back to back. With two entries,
            // translation 1 is described at 28 + 16 + 8 = 52.
            const std::size_t entry = 28 + table * count * 8 + i * 8;
            // The length leaves out the terminating NUL, and the offset has to be taken before the
            // text is appended.
            put(entry, std::uint32_t(text.size()));
            put(entry + 4, std::uint32_t(out.size()));
            out += text;
            out.push_back('\0');
        }
    }
    return out;
}

TEST(Catalogue, ReadsBothByteOrdersAndSkipsWhatItDoesNotUse) {
    // The plural entry is built with explicit lengths because a plain literal would end at the
    // inner NUL; its translation counts 6 + 1 + 7 = 14 bytes.
    const std::vector<std::pair<std::string, std::string>> entries = {
        {"", kHeader},
        {"发现设备\r\n", "Device found\r\n"},
        {std::string("menu\x04") + "开始更新", "Start (in a context)"},
        {std::string("第 %d 个\0第 %d 个们", 19), std::string("No. %d\0Nos. %d", 14)},
    };
    for (const bool bigEndian : {false, true}) {
        SCOPED_TRACE(bigEndian ? "big-endian" : "little-endian");
        std::string error;
        const auto catalogue = Catalogue::fromMoBytes(WriteMo(entries, bigEndian), &error);
        ASSERT_TRUE(catalogue) << error;
        ASSERT_NE(catalogue->find("发现设备\r\n"), nullptr);
        EXPECT_EQ(*catalogue->find("发现设备\r\n"), "Device found\r\n");
        EXPECT_EQ(catalogue->find("开始更新"), nullptr); // only in a context
        // A plural entry is found under its singular id alone and gives the first of its forms.
        ASSERT_NE(catalogue->find("第 %d 个"), nullptr);
        EXPECT_EQ(*catalogue->find("第 %d 个"), "No. %d");
        // Four entries went in, but neither the header nor the entry with a context is counted.
        EXPECT_EQ(catalogue->size(), 2u);
    }
}

TEST(Catalogue, RefusesBrokenFilesWithoutReadingPastThem) {
    const std::string good = WriteMo({{"", kHeader}, {"设备无应答", "The device does not answer"}});
    // The unchanged file must load first, otherwise the refusals below would not show that the one
    // change in each case caused them.
    ASSERT_TRUE(Catalogue::fromMoBytes(good));
    // Patches a copy, so the cases do not affect each other. It writes little-endian, as `good`
    // was written.
    auto with = [&](std::size_t at, std::uint32_t value) {
        std::string bytes = good;
        for (int i = 0; i < 4; ++i)
            bytes[at + std::size_t(i)] = char(value >> (8 * i));
        return bytes;
    };
    const std::size_t secondTranslation = 28 + 16 + 8; // length of translation 1
    // Some values sit right at a limit: 27 bytes is one short of the header, and an offset of
    // good.size() is one past the last byte. Others would wrap in 32-bit sums: 0x10000000 entries
    // of 16 bytes, or two 8-byte entries at 0xFFFFFFF0, both come to 2^32, which is 0.
    const struct {
        const char *what;
        std::string bytes;
    } cases[] = {
        {"empty", ""},
        {"shorter than a header", good.substr(0, 27)},
        {"wrong magic", with(0, 0x12345678u)},
        {"revision 2", with(4, 0x00020000u)},
        {"string count beyond the file", with(8, 0x10000000u)},
        {"id table beyond the file", with(12, 0xFFFFFFF0u)},
        {"length beyond the file", with(secondTranslation, 0xFFFFFFFFu)},
        {"offset beyond the file", with(secondTranslation + 4, std::uint32_t(good.size()))},
        {"no terminating NUL", good.substr(0, good.size() - 1)},
        {"no header", WriteMo({{"设备无应答", "x"}})},
        {"not UTF-8", WriteMo({{"", "Content-Type: text/plain; charset=GB2312\n"}, {"设备无应答", "x"}})},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string error;
        EXPECT_FALSE(Catalogue::fromMoBytes(c.bytes, &error));
        EXPECT_FALSE(error.empty());
    }
    // A file that cannot be opened gives an empty result too, and the error argument may be left
    // out.
    EXPECT_FALSE(Catalogue::fromFile("/nonexistent/kestrel.mo"));
}

TEST(Catalogue, DropsTranslationsWhoseConversionsDifferFromTheId) {
    const auto catalogue = Catalogue::fromMoBytes(WriteMo({
        {"", kHeader},
        {"共更新%u个设备\r\n", "Devices updated: %u\r\n"}, // kept
        {"当前进度 %u%%", "Progress %s%%"},                // another type
        {"错误码：%04X\r\n", "Error code: %04X %u\r\n"},   // one more argument
        {"第 %d 个", "No."},                               // one less
        {"设备无应答", "The device %n does not answer"},   // a conversion in plain text
        {"版本号空", ""},                                  // untranslated
    }));
    // A mismatch costs only its own entry; the rest of the catalogue still loads.
    ASSERT_TRUE(catalogue);
    EXPECT_NE(catalogue->find("共更新%u个设备\r\n"), nullptr);
    for (const char *dropped : {"当前进度 %u%%", "错误码：%04X\r\n", "第 %d 个", "设备无应答", "版本号空"}) {
        SCOPED_TRACE(dropped);
        EXPECT_EQ(catalogue->find(dropped), nullptr);
    }
}

// A translation reaches terminals and windows: one that is no valid UTF-8, or holds a control
// character other than the line ends and tabs the texts use, is dropped (the id is shown).
TEST(Catalogue, DropsTranslationsThatAreNoValidUtf8OrHoldControlCharacters) {
    const std::vector<std::pair<std::string, std::string>> kept = {
        {"发现设备\r\n", "Device found\r\n"}, {"a", "tab\there"}, {"b", "\xF0\x9F\x94\x8C plug"}};
    // "\xC2\x9B" is a literal of its own because a hex escape takes in every hex digit that
    // follows, here the "31". It decodes to U+009B, so control characters must be looked for after
    // decoding, not just among single bytes.
    const std::vector<std::pair<std::string, std::string>> dropped = {
        {"c", "\x1B[2J\x1B]0;owned\x07 cleared"}, // escape sequences
        {"d", "bell\x07"},
        {"e", "delete\x7F"},
        {"f",
         "\xC2\x9B"
         "31m C1 CSI"},
        {"g", "\xFF\xFE bytes"},
        {"h", "\xC0\xAF overlong"},
        {"i", "\xED\xA0\x80 surrogate"},
        {"j", "\xF4\x90\x80\x80 beyond U+10FFFF"},
        {"k", "cut \xE5\x8F"},
    };
    std::vector<std::pair<std::string, std::string>> entries = {{"", kHeader}};
    entries.insert(entries.end(), kept.begin(), kept.end());
    entries.insert(entries.end(), dropped.begin(), dropped.end());
    const auto catalogue = Catalogue::fromMoBytes(WriteMo(entries));
    ASSERT_TRUE(catalogue);
    for (const auto &[id, translation] : kept) {
        SCOPED_TRACE(id);
        ASSERT_NE(catalogue->find(id), nullptr);
        EXPECT_EQ(*catalogue->find(id), translation);
    }
    for (const auto &[id, translation] : dropped) {
        SCOPED_TRACE(id);
        EXPECT_EQ(catalogue->find(id), nullptr);
    }
}

// Memory stays linear in the file: entries that all name one long string are refused before
// anything is copied, and so is a file over 1 MiB, read or given.
TEST(Catalogue, RefusesStringsThatShareTheirBytesAndFilesOverAMebibyte) {
    // The file comes to 64028 bytes of header and tables plus 200001 of text, well below 1 MiB, so
    // the size limit cannot be what refuses it.
    const std::uint32_t count = 4000;
    std::string bytes(28 + std::size_t(count) * 16, '\0');
    auto put = [&](std::size_t at, std::uint32_t value) {
        for (int i = 0; i < 4; ++i)
            bytes[at + std::size_t(i)] = char(value >> (8 * i));
    };
    put(0, 0x950412DEu);
    put(8, count);
    put(12, 28);
    put(16, 28 + count * 8);
    const std::uint32_t longString = std::uint32_t(bytes.size());
    bytes += std::string(200000, 'x') + '\0';
    // The tables adjoin, so one loop fills both: i = 4000 lands at 28 + 32000, where the
    // translation table starts.
    for (std::uint32_t i = 0; i < 2 * count; ++i) {
        put(28 + std::size_t(i) * 8, 200000);
        put(28 + std::size_t(i) * 8 + 4, longString);
    }
    std::string error;
    EXPECT_FALSE(Catalogue::fromMoBytes(bytes, &error)); // else 1.6 GB of copies
    // The exact text matters: this file has no header entry either, so a refusal alone would not
    // prove which check fired.
    EXPECT_EQ(error, "strings that share their bytes");

    const std::string big = WriteMo({{"", kHeader}, {"a", std::string((1 << 20) + 1, 'x')}});
    EXPECT_FALSE(Catalogue::fromMoBytes(big, &error));
    EXPECT_EQ(error, "larger than a catalogue can be (1 MiB)");
    const std::filesystem::path file = std::filesystem::temp_directory_path() /
                                       ("kestrel-big-" + std::to_string(std::rand()) + ".mo");
    {
        // Binary mode keeps the line feed in the header as one byte on Windows, and the inner
        // scope closes the stream so that everything is on disk before fromFile reads it.
        std::ofstream out(file, std::ios::binary);
        out << big;
    }
    EXPECT_FALSE(Catalogue::fromFile(file.string(), &error));
    EXPECT_EQ(error, "larger than a catalogue can be (1 MiB)");
    std::filesystem::remove(file);
}

// The catalogue beside a program comes from its own absolute place, never from the working
// directory, a program in / included.
TEST(Catalogue, IsLookedForBesideTheProgramOnly) {
    // The path is the parent of the program's directory plus share/...; the root counts as its own
    // parent. A relative or empty program path gives no candidates at all.
    const struct {
        const char *program;
        std::vector<std::string> files;
    } cases[] = {
        {"/usr/bin/kestrel-cli", {"/usr/share/locale/en/LC_MESSAGES/kestrel.mo"}},
        {"/opt/k/build/bin/kestrel", {"/opt/k/build/share/locale/en/LC_MESSAGES/kestrel.mo"}},
        {"/bin/kestrel-cli", {"/share/locale/en/LC_MESSAGES/kestrel.mo"}},
        {"/kestrel-cli", {"/share/locale/en/LC_MESSAGES/kestrel.mo"}},
        {"kestrel-cli", {}},
        {"bin/kestrel-cli", {}},
        {"", {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.program);
        EXPECT_EQ(CatalogueFilesBeside(c.program), c.files);
    }
#ifndef _WIN32
    // Only checked off Windows, where an absolute path starts with a slash rather than a drive.
    for (const std::string &file : CatalogueFiles())
        EXPECT_EQ(file.front(), '/') << file;
#endif
}

TEST(Catalogue, FormatConversionsAreReadAsPrintfDoes) {
    // Each conversion is kept whole, with flags, width, precision and length, so comparing two
    // lists compares all of these. "%%" is listed although it takes no argument, and a cut-off or
    // unknown conversion becomes "%?".
    const struct {
        const char *text;
        std::vector<std::string> conversions;
    } cases[] = {
        {"plain", {}},
        {"%u%%", {"%u", "%%"}},
        {"错误码：%04X\r\n", {"%04X"}},
        {"%-8.3lf and %s", {"%-8.3lf", "%s"}},
        {"50% off", {"% o"}}, // ' ' is a flag, 'o' a conversion: printf reads it so
        {"100%", {"%?"}},
        {"%y", {"%?"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(FormatConversions(c.text), c.conversions);
    }
}

} // namespace
} // namespace kestrel
