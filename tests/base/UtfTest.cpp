/*
 * Checks the conversions between UTF-8 and UTF-16 and the code point helpers for UTF-16.
 * Well-formed text must survive both directions, while malformed input must turn into U+FFFD
 * rather than be dropped or stop the conversion.
 */
#include "kestrel/base/Utf.h"

#include <gtest/gtest.h>

#include <string>

namespace kestrel {
namespace {

TEST(Utf, WellFormedTextRoundTrips) {
    const struct {
        std::string utf8;
        std::u16string utf16;
    } cases[] = {
        {"", u""},
        {"/dev/hidraw0", u"/dev/hidraw0"},
        {"\xE6\x89\xAB\xE7\xA0\x81", u"\u626B\u7801"}, // three-byte forms
        {"\xC2\x80\xDF\xBF", u"\u0080\u07FF"},         // two-byte limits
        {"\xEF\xBF\xBF", u"\uFFFF"},
        {"a\xF0\x9F\x98\x80z", u"a\U0001F600z"}, // a surrogate pair
        {"\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
    };
    // Both directions use the same row, so an error in one cannot be hidden by a matching error in
    // the other.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.utf8);
        EXPECT_EQ(Utf16FromUtf8(c.utf8), c.utf16);
        EXPECT_EQ(Utf8FromUtf16(c.utf16), c.utf8);
    }
}

// Replacement goes byte by byte, not by broken sequence: in ED A0 80 the lead is refused, then A0
// and 80 start nothing either, which makes three.
TEST(Utf, EachByteThatStartsNoWellFormedSequenceBecomesOneReplacement) {
    const struct {
        const char *why;
        std::string utf8;
        std::u16string utf16;
    } cases[] = {
        {"stray continuation",
         "a\x80"
         "b",
         u"a\uFFFDb"},
        {"invalid lead", "\xFF\xFE", u"\uFFFD\uFFFD"},
        {"truncated at the end", "b\xE6\x89", u"b\uFFFD\uFFFD"},
        {"lead then a non-continuation",
         "\xE6"
         "A",
         u"\uFFFD"
         "A"},
        {"overlong two-byte", "\xC0\xAF", u"\uFFFD\uFFFD"},
        {"overlong three-byte", "\xE0\x80\xAF", u"\uFFFD\uFFFD\uFFFD"},
        {"encoded surrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
    };
    // Checked in one direction only, since a replacement no longer tells which byte it stood for.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(Utf16FromUtf8(c.utf8), c.utf16);
    }
}

TEST(Utf, UnpairedSurrogatesBecomeReplacementsInUtf8) {
    EXPECT_EQ(Utf8FromUtf16(std::u16string(1, char16_t(0xD800))), "\xEF\xBF\xBD");
    EXPECT_EQ(Utf8FromUtf16(std::u16string{char16_t(0xDC00), u'x', char16_t(0xD83D)}), "\xEF\xBF\xBDx\xEF\xBF\xBD");
    // A low surrogate before a high one is not a pair.
    EXPECT_EQ(Utf8FromUtf16(std::u16string{char16_t(0xDE00), char16_t(0xD83D)}), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

// The position advances by one unit for a lone unit and by two for a pair, so after the A and the
// pair it is 1 + 2 = 3. Unlike the conversions, lone surrogates come back unchanged.
TEST(Utf, NextCodePointJoinsPairsAndPassesLoneUnitsThrough) {
    const std::u16string text{u'A', char16_t(0xD83D), char16_t(0xDE00), char16_t(0xDC00), char16_t(0xD800)};
    std::size_t at = 0;
    EXPECT_EQ(NextCodePoint(text, at), U'A');
    EXPECT_EQ(NextCodePoint(text, at), U'\U0001F600');
    EXPECT_EQ(at, 3u);
    EXPECT_EQ(NextCodePoint(text, at), char32_t(0xDC00));
    EXPECT_EQ(NextCodePoint(text, at), char32_t(0xD800)); // a high surrogate at the very end
    EXPECT_EQ(at, text.size());

    std::u16string out;
    // Appends two units for the first character and one for the second, after what is already
    // there.
    AppendUtf16(out, U'\U0001F600');
    AppendUtf16(out, U'\u626B');
    EXPECT_EQ(out, u"\U0001F600\u626B");
}

} // namespace
} // namespace kestrel
