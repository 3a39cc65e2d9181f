// The English catalogue the build compiles from po/en.po: it translates the whole template,
// and its texts keep what the code relies on (line ends, conversions, buffer and view limits).
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "PoFile.h"
#include "kestrel/base/Utf.h"
#include "kestrel/i18n/Translation.h"

namespace kestrel {
namespace {

bool EndsWith(const std::string &text, std::string_view end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

bool HasChinese(const std::string &text) {
    for (char16_t unit : Utf16FromUtf8(text))
        if ((unit >= 0x2E80 && unit <= 0x9FFF) || (unit >= 0xFF00 && unit <= 0xFFEF))
            return true;
    return false;
}

// The longest text a format gives with any value of its conversions.
std::size_t WidestExpansion(const std::string &format) {
    std::size_t length = format.size();
    for (const std::string &conversion : FormatConversions(format)) {
        length -= conversion.size();
        const char type = conversion.back();
        length += type == '%' ? 1 : type == 'd' ? 11 : type == 'u' ? 10 : (type == 'X' || type == 'x') ? 8 : 64;
    }
    return length;
}

TEST(EnglishCatalogue, TranslatesEveryTextOfTheTemplate) {
    const auto template_ = test::ReadPoFile(KESTREL_POT_FILE);
    ASSERT_GT(template_.size(), 50u);
    std::string error;
    const auto catalogue = Catalogue::fromFile(KESTREL_ENGLISH_MO, &error);
    ASSERT_TRUE(catalogue) << error;
    for (const auto &entry : template_)
        EXPECT_NE(catalogue->find(entry.id), nullptr) << "untranslated or dropped: " << entry.id;
    EXPECT_EQ(catalogue->size(), template_.size());
}

TEST(EnglishCatalogue, TextsKeepLineEndsConversionsAndLimits) {
    // Hub's and the wired steps' format buffers hold 127 bytes; the message view keeps the last
    // 500 UTF-16 units of a session's log, which a handful of its lines must not come near
    // (the multi-line prompts are shown on their own, not through the log).
    constexpr std::size_t kFormatBufferBytes = 127;
    constexpr std::size_t kLongestLineUnits = 100;
    const auto entries = test::ReadPoFile(KESTREL_EN_PO_FILE);
    ASSERT_GT(entries.size(), 50u);
    std::set<std::string> translations;
    for (const auto &entry : entries) {
        SCOPED_TRACE(entry.id);
        const std::string &english = entry.translation;
        ASSERT_FALSE(english.empty());
        EXPECT_FALSE(HasChinese(english)) << english;
        EXPECT_EQ(EndsWith(english, "\r\n"), EndsWith(entry.id, "\r\n")) << english;
        for (std::size_t at = english.find('\n'); at != std::string::npos; at = english.find('\n', at + 1))
            EXPECT_TRUE(at > 0 && english[at - 1] == '\r') << "a bare line feed: " << english;
        EXPECT_EQ(FormatConversions(english), FormatConversions(entry.id)) << english;
        if (!FormatConversions(entry.id).empty()) {
            EXPECT_LE(WidestExpansion(english), kFormatBufferBytes) << english;
        }
        if (english.find("\r\n") == english.size() - 2 || english.find('\n') == std::string::npos) {
            EXPECT_LE(Utf16FromUtf8(english).size(), kLongestLineUnits) << english;
        }
        translations.insert(english);
    }
    // Two texts meaning different things must not read the same.
    EXPECT_EQ(translations.size(), entries.size());
}

} // namespace
} // namespace kestrel
