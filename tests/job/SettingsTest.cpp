// The settings check and capture: the pure check over the values, and both window forms (the
// hub's check before a job, the capture the steps call). The recording setters write what they
// receive into fixed places of the page, so the page itself shows which setters ran and with
// which values.
#include <gtest/gtest.h>

#include "TestModels.h"
#include "kestrel/job/Hub.h"
#include "kestrel/job/Settings.h"
#include "kestrel/testing/RecordingWindow.h"

namespace kestrel::test {
using namespace kestrel::testing;
namespace {

// Where the recording setters leave their arguments.
constexpr std::size_t kBeepAt = 0, kDateAt = 4, kInterfaceAt = 8, kBaudAt = 9, kLanguageAt = 10, kVersionCountAt = 11,
                      kVersionAt = 12, kLongPressAt = 60;

// Least significant byte first, the reverse of how the recording setDate stores it: bytes 23 11 17
// 20 (hex) read back as 0x20171123. Each byte is widened before its shift so that the top one
// cannot run into the sign bit of an int.
std::uint32_t read32(const ConfigPage &page, std::size_t at) {
    return std::uint32_t(page[at]) | std::uint32_t(page[at + 1]) << 8 | std::uint32_t(page[at + 2]) << 16 |
           std::uint32_t(page[at + 3]) << 24;
}

// The places must not overlap, or one setter would hide another's result. Beep takes bytes 0 to 2,
// the date 4 to 7, the three indexes 8 to 10, the version count 11, and the text starts at 12.
SetterRow recordingRow() {
    SetterRow row;
    row.setBeep = [](ConfigPage &p, std::uint16_t hz, std::uint8_t tens) {
        p[kBeepAt] = std::uint8_t(hz);
        p[kBeepAt + 1] = std::uint8_t(hz >> 8);
        p[kBeepAt + 2] = tens;
    };
    row.setDate = [](ConfigPage &p, std::uint32_t date) {
        for (int i = 0; i < 4; ++i)
            p[kDateAt + std::size_t(i)] = std::uint8_t(date >> (8 * i));
    };
    row.setInterface = [](ConfigPage &p, std::uint8_t i) { p[kInterfaceAt] = i; };
    row.setBaud = [](ConfigPage &p, std::uint8_t i) { p[kBaudAt] = i; };
    row.setLanguage = [](ConfigPage &p, std::uint8_t i) { p[kLanguageAt] = i; };
    // Nothing bounds the copy here. The longest accepted text, 30 characters at one byte each,
    // fills bytes 12 to 41 and so stays below the long-press mark at 60.
    row.setVersionText = [](ConfigPage &p, const std::uint8_t *bytes, std::uint8_t count) {
        p[kVersionCountAt] = count;
        std::copy(bytes, bytes + count, p.begin() + kVersionAt);
    };
    row.setLongPress = [](ConfigPage &p, std::uint32_t on) { p[kLongPressAt] = std::uint8_t(on); };
    return row;
}

// 0xEE marks a place no setter has touched. The tests expect no setter to write that value, so a
// byte still at 0xEE means its setter did not run; zero would not do, since an unchecked long
// press writes 0.
ConfigPage blankPage() {
    ConfigPage page;
    page.fill(0xEE);
    return page;
}

// SetUp fills the window with values that pass the checks, so a test changes just the controls it
// is about and a refusal can be put down to that change.
class SettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        hub.setModelTable(kTestModels);
        window.setListForTest(IDC_MODEL, {u"ALLBITS"}, 0);
        // The selections 2, 4 and 25 differ from each other, so a capture that mixed up two lists
        // would show in the page.
        window.setListForTest(IDC_IFACE, {u"a", u"b", u"c"}, 2);
        window.setListForTest(IDC_BAUD, std::vector<std::u16string>(9, u"x"), 4);
        window.setListForTest(IDC_LANG, std::vector<std::u16string>(26, u"y"), 25);
        window.setText(IDC_FREQ, u"2048");
        window.setText(IDC_BEEP_LEN, u"100");
        window.setText(IDC_DATE, u"20171123");
        window.setText(IDC_VERSION, u"Decoder Q7 V7.94");
    }
    // Runs the apply form; the message of a refusal, or empty.
    std::u16string apply(ConfigPage &page, const SetterRow &row, bool expectOk) {
        // The window keeps its boxes for the whole test, so the count taken before the call tells
        // a new refusal from an earlier one.
        const std::size_t before = window.boxes().size();
        EXPECT_EQ(CaptureWindowSettings(window, page, row), expectOk);
        const auto boxes = window.boxes();
        return boxes.size() > before ? boxes.back().text : std::u16string();
    }

    // Must stay declared before the hub: members are built in declaration order, and the hub is
    // given this window when it is constructed.
    RecordingWindow window;
    Hub hub{window};
};

// Each case goes through the pure check, the hub's check and the capture, which must agree. The
// rows sit on both sides of each limit: 49 and 50, 65535 and 65536, 2550 and 2551, 30 and 31
// characters.
TEST_F(SettingsTest, LimitsAndMessages) {
    struct Case {
        const char16_t *frequency;
        const char16_t *length;
        // An owned string, unlike the two pointers above, because some rows build their version at
        // run time, such as the 31-character one.
        std::u16string version;
        const char *message; // empty: accepted
    };
    const std::u16string thirty(30, u'v');
    const Case cases[] = {
        {u"", u"100", u"V", "请设置声音频率"},
        {u"49", u"100", u"V", "声音频率无效"},
        {u"50", u"100", u"V", ""},
        {u"65535", u"100", u"V", ""},
        {u"65536", u"100", u"V", "声音频率无效"},
        {u"2048", u"", u"V", "请设置声音长度"},
        {u"2048", u"2550", u"V", ""},
        {u"2048", u"2551", u"V", "声音长度不能超过2550"},
        {u"2048", u"100", thirty, ""},
        {u"2048", u"100", thirty + u"v", "此软件最大支持30个字符\r\n特殊需求请与我司联系"},
        {u"2048", u"100", u"", "版本号空"},
        {u"2048", u"100", u"caf\u00e9", ""},
        {u"2048", u"100", U("V版本"), "版本号中有非法字符"},
        // The first failing check is the only message.
        {u"49", u"9999", u"", "声音频率无效"},
        {u"2048", u"9999", U("版"), "声音长度不能超过2550"},
    };
    for (const Case &c : cases) {
        for (bool checkOnly : {true, false}) {
            SCOPED_TRACE(::testing::Message()
                         << "frequency '" << Utf8FromUtf16(c.frequency) << "' length '" << Utf8FromUtf16(c.length)
                         << "' version '" << Utf8FromUtf16(c.version) << "' checkOnly " << checkOnly);
            window.setText(IDC_FREQ, c.frequency);
            window.setText(IDC_BEEP_LEN, c.length);
            window.setText(IDC_VERSION, c.version);
            // The pure check over the same values says the same.
            SettingsValues values;
            values.frequency = c.frequency;
            values.beepLength = c.length;
            values.version = c.version;
            // An accepted set of values gives no refusal, which value_or turns into the empty text
            // the table uses for acceptance.
            const auto refusal = SettingsRefusal(values);
            EXPECT_EQ(refusal.value_or(""), std::string_view(c.message));
            ConfigPage page = blankPage();
            const SetterRow row = recordingRow();
            const std::size_t before = window.boxes().size();
            // Only the capture receives the page and the setters; the hub's check works from the
            // window alone.
            const bool accepted = checkOnly ? hub.checkSettings() : CaptureWindowSettings(window, page, row);
            const auto boxes = window.boxes();
            if (*c.message == '\0') {
                EXPECT_TRUE(accepted);
                EXPECT_EQ(boxes.size(), before);
            } else {
                EXPECT_FALSE(accepted);
                // Exactly one new box proves that checking stopped at the first failure. The
                // assertion also keeps back() from being called on an empty list.
                ASSERT_EQ(boxes.size(), before + 1);
                EXPECT_EQ(boxes.back().text, U(c.message));
                EXPECT_EQ(boxes.back().caption, u"");
                EXPECT_EQ(boxes.back().kind, MessageBoxKind::Ok);
            }
        }
    }
}

// A refused capture has run the setters of the checks before the failing one only: the beep
// checks guard every setter, the version checks the version and long-press setters.
TEST(SettingsCapture, ARefusalStopsBeforeTheSettersItGuards) {
    struct Case {
        const char *name;
        std::u16string frequency, length, version;
        const char *refusal;
        // Whether the beep checks passed, and with them the setters that run ahead of the version
        // checks; the date and language bytes stand for that group.
        bool beepGroupRan;
    };
    const Case cases[] = {
        {"no frequency", u"", u"100", u"V", "请设置声音频率", false},
        {"long beep", u"2048", u"2551", u"V", "声音长度不能超过2550", false},
        {"empty version", u"2048", u"100", u"", "版本号空", true},
        {"wide version", u"2048", u"100", U("V版本"), "版本号中有非法字符", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SettingsValues values;
        values.frequency = c.frequency;
        values.beepLength = c.length;
        values.version = c.version;
        values.date = u"20171123";
        values.interfaceIndex = 1;
        values.baudIndex = 2;
        values.languageIndex = 3;
        // With long press on, a setter that ran would leave 1, so finding 0xEE below can only mean
        // that it was not called.
        values.longPress = true;
        ConfigPage page = blankPage();
        EXPECT_EQ(CaptureSettings(values, page, recordingRow()).value_or(""), std::string_view(c.refusal));
        // Four untouched bytes read back as 0xEEEEEEEE.
        EXPECT_EQ(read32(page, kDateAt), c.beepGroupRan ? 0x20171123u : 0xEEEEEEEEu);
        EXPECT_EQ(page[kLanguageAt], c.beepGroupRan ? 3 : 0xEE);
        EXPECT_EQ(page[kVersionCountAt], 0xEE);
        EXPECT_EQ(page[kLongPressAt], 0xEE);
    }
}

// Uses the largest accepted numbers: 65535 needs both frequency bytes, and 2550 ms becomes 255,
// the most one byte can hold.
TEST_F(SettingsTest, ApplyHandsEveryValueToItsSetter) {
    window.setText(IDC_FREQ, u"65535");
    window.setText(IDC_BEEP_LEN, u"2550");
    window.setText(IDC_VERSION, u"caf\u00e9");
    window.setChecked(IDC_LONG_PRESS, true);
    ConfigPage page = blankPage();
    EXPECT_EQ(apply(page, recordingRow(), true), u"");

    EXPECT_EQ(page[kBeepAt] | page[kBeepAt + 1] << 8, 65535);
    EXPECT_EQ(page[kBeepAt + 2], 255);
    EXPECT_EQ(read32(page, kDateAt), 0x20171123u);
    EXPECT_EQ(page[kInterfaceAt], 2);
    EXPECT_EQ(page[kBaudAt], 4);
    EXPECT_EQ(page[kLanguageAt], 25);
    // The text reaches the setter as one byte per character: U+00E9 arrives as the single byte
    // 0xE9, giving a count of 4, where UTF-8 would give 5.
    ASSERT_EQ(page[kVersionCountAt], 4);
    EXPECT_EQ(page[kVersionAt + 3], 0xE9);
    EXPECT_EQ(page[kVersionAt], 'c');
    EXPECT_EQ(page[kLongPressAt], 1);

    // The hub's capture request is the same apply form.
    window.setChecked(IDC_LONG_PRESS, false);
    // A fresh page, so the bytes checked below can only come from the hub's call and not from the
    // capture above.
    ConfigPage again = blankPage();
    const SetterRow row = recordingRow();
    hub.applySettings(again, row);
    EXPECT_EQ(again[kLongPressAt], 0);
    EXPECT_EQ(again[kVersionCountAt], 4);
}

// The division by ten drops the remainder, so 19 gives 1 and 5 gives 0. There is no lower limit: a
// length of 0 is accepted, while an empty text is refused.
TEST_F(SettingsTest, LengthBecomesTensOfMilliseconds) {
    const std::pair<const char16_t *, int> cases[] = {{u"5", 0}, {u"1000", 100}, {u"2550", 255}, {u"19", 1}, {u"0", 0}};
    for (auto [text, tens] : cases) {
        SCOPED_TRACE(Utf8FromUtf16(text));
        window.setText(IDC_BEEP_LEN, text);
        ConfigPage page = blankPage();
        apply(page, recordingRow(), true);
        EXPECT_EQ(page[kBeepAt + 2], tens);
    }
}

// The digits are taken as they stand, in either case, and an empty text gives 0. A character that
// is not a hex digit turns the whole result into 0xFFFFFFFF, the same value as the valid text
// ffffFFFF. Of nine digits the last eight remain: 123456789 gives 0x23456789.
TEST_F(SettingsTest, DateTextIsReadAsHexadecimal) {
    const std::pair<const char16_t *, std::uint32_t> cases[] = {
        {u"20171123", 0x20171123u},  {u"1a2B", 0x1A2Bu},           {u"", 0u},
        {u"2017 1123", 0xFFFFFFFFu}, {u"2017-11-23", 0xFFFFFFFFu}, {u"123456789", 0x23456789u},
        {u"ffffFFFF", 0xFFFFFFFFu},  {u"0g", 0xFFFFFFFFu},
    };
    for (auto [text, value] : cases) {
        SCOPED_TRACE(Utf8FromUtf16(text));
        EXPECT_EQ(ParseHexText(text), value);
        window.setText(IDC_DATE, text);
        ConfigPage page = blankPage();
        apply(page, recordingRow(), true); // a bad date is passed on, never refused
        EXPECT_EQ(read32(page, kDateAt), value);
    }
}

// A row may lack setters. The capture passes over the empty ones, yet a row with no setters at all
// still has its empty version refused.
TEST_F(SettingsTest, MissingSetterColumnsAreSkippedButStillChecked) {
    SetterRow onlyBeep;
    onlyBeep.setBeep = recordingRow().setBeep;
    ConfigPage page = blankPage();
    EXPECT_EQ(apply(page, onlyBeep, true), u"");
    EXPECT_EQ(page[kBeepAt + 2], 10);
    EXPECT_EQ(page[kVersionCountAt], 0xEE);

    window.setText(IDC_VERSION, u"");
    EXPECT_EQ(apply(page, SetterRow{}, false), U("版本号空"));
}

// Leading white space and one sign are accepted, and reading stops at the first character that is
// not a digit, so "- 5" gives 0. Leading zeros do not mean octal. Values out of range stop at the
// 32-bit limits, even where long is wider.
TEST(DecimalValue, ReadsLikeTheCLibrary) {
    const std::pair<const char16_t *, long> cases[] = {
        {u"42", 42},
        {u"  42abc", 42},
        {u"\t\r\n7", 7},
        {u"-7", -7},
        {u"+9", 9},
        {u"", 0},
        {u"abc", 0},
        {u"- 5", 0},
        {u"0050", 50},
        {u"99999999999", 2147483647L},
        {u"-99999999999", -2147483648L},
    };
    for (auto [text, value] : cases) {
        SCOPED_TRACE(Utf8FromUtf16(text));
        EXPECT_EQ(DecimalValue(text), value);
    }
}

} // namespace
} // namespace kestrel::test
