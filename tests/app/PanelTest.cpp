// The option panel on model rows that the shipped row (mask 0) cannot show, the clear-count
// confirmation, and a start refused by the settings check.
#include "WindowHarness.h"

namespace kestrel::test {
namespace {

// Checks how the option panel follows the chosen model row and the use-defaults box, and what its
// buttons do when the user or the settings check says no. The rows below replace the built-in
// models, and their masks decide which controls may be enabled. Each test starts with a new window
// on row 0, changes controls as a user would, then reads back texts, enabling, recorded message
// boxes and the Hub's state.
constexpr std::string_view kInterfaces[] = {"USB键盘", "串口", ""};
// Row 0: model list, frequency, date, language, long press and use-defaults allowed.
constexpr std::uint32_t kSomeBits = 0x001 | 0x002 | 0x008 | 0x040 | 0x100 | 0x400;
// Rows 1 to 3 share the full mask, so they differ from row 0 in enabling. The trailing true on
// rows 1 and 2 goes with the one-digit channel; row 3 leaves it out and keeps two digits.
constexpr ModelRecord kRows[] = {
    {0, 7, 0, kSomeBits, "WIRED", 1, 2048, kInterfaces, "W V1", "20171123", "select wired", "job wired"},
    {1, 13, 0, 0xFFF, "RADIO13", 0, 3000, kInterfaces, "R V2", "20190305", "select r13", "job r13", true},
    {1, 14, 0, 0xFFF, "RADIO14", 0, 3100, kInterfaces, "R V3", "20190307", "select r14", "job r14", true},
    {1, 2, 0, 0xFFF, "RADIO2", 0, 2500, kInterfaces, "R V4", "20190306", "select r2", "job r2"},
};

class PanelTest : public WindowTest {
protected:
    void SetUp() override {
        Open([](Hub &hub) {
            hub.useLinkFunctions(FakeLink());
            hub.setModelTable(kRows);
        });
    }
    bool enabled(int id) const { return dialog->control(id)->IsThisEnabled(); }
};

// Value controls and whether row 0's mask allows them.
struct Governed {
    int id;
    bool inMask;
};
// Must agree with kSomeBits: a bit added there needs its flag changed here. Model list,
// use-defaults and config-only are not listed, as the tests check them by themselves.
constexpr Governed kValueControls[] = {
    {IDC_FREQ, true},  {IDC_BEEP_LEN, false}, {IDC_DATE, true},   {IDC_VERSION, false},   {IDC_IFACE, false},
    {IDC_BAUD, false}, {IDC_LANG, true},      {IDC_FORCE, false}, {IDC_LONG_PRESS, true},
};

TEST_F(PanelTest, UncheckingUseDefaultsEnablesExactlyTheMaskedValueControls) {
    for (const Governed &g : kValueControls)
        EXPECT_FALSE(enabled(g.id)) << g.id << " before";
    EXPECT_TRUE(enabled(IDC_MODEL));
    EXPECT_TRUE(enabled(IDC_USE_DEFAULTS));
    EXPECT_FALSE(enabled(IDC_CONFIG_ONLY)); // bit 9 not set

    Toggle(IDC_USE_DEFAULTS, false);
    for (const Governed &g : kValueControls)
        EXPECT_EQ(enabled(g.id), g.inMask) << g.id;
    // The channel box has no entry in the table above. Only its enabling is checked here; whether
    // it is shown depends on the row and has its own test.
    EXPECT_TRUE(enabled(IDC_CHANNEL));
    EXPECT_FALSE(enabled(IDC_CONFIG_ONLY));

    Toggle(IDC_USE_DEFAULTS, true);
    for (const Governed &g : kValueControls)
        EXPECT_FALSE(enabled(g.id)) << g.id << " after checking again";
}

// Choosing a model rewrites the texts at once, but enabling is worked out when use-defaults is
// toggled. Row 0's enabling therefore outlasts the change to row 3 until the box is checked and
// unchecked again.
TEST_F(PanelTest, ModelChangeRefillsButDoesNotReevaluateEnabling) {
    Toggle(IDC_USE_DEFAULTS, false);
    Choose(IDC_MODEL, 3); // mask 0xFFF: everything would be allowed
    EXPECT_EQ(text(IDC_VERSION), "R V4");
    EXPECT_EQ(text(IDC_MSG_VIEW), "select r2");
    EXPECT_EQ(text(IDC_FREQ), "2500");
    for (const Governed &g : kValueControls)
        EXPECT_EQ(enabled(g.id), g.inMask) << g.id << " kept row 0's enabling";
    EXPECT_FALSE(enabled(IDC_CONFIG_ONLY));

    Toggle(IDC_USE_DEFAULTS, true);
    Toggle(IDC_USE_DEFAULTS, false); // the next evaluation follows the new row
    for (const Governed &g : kValueControls)
        EXPECT_TRUE(enabled(g.id)) << g.id;
    EXPECT_TRUE(enabled(IDC_CONFIG_ONLY));
}

TEST_F(PanelTest, ChannelBoxFollowsTheLinkModeAndTheOneDigitRadios) {
    struct Case {
        int row;
        const char *before, *after;
        bool shown;
    };
    // On the one-digit rows the last digit stays: 57 gives 7, 80 gives 0, and an empty box becomes
    // 0. Row 0 comes last, so the box has to be hidden after having been shown.
    const Case cases[] = {
        {1, "57", "7", true}, {1, "80", "0", true},  {1, "", "0", true},     {2, "57", "7", true},
        {2, "9", "9", true},  {3, "57", "57", true}, {0, "57", "57", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << "row " << c.row << " text '" << c.before << "'");
        // The text goes in before the row is chosen, because the choice is what trims it.
        // ChangeValue sends no text event, so nothing else reacts to it. Some cases choose the row
        // already selected, and the rule must apply then too.
        edit(IDC_CHANNEL)->ChangeValue(wxString::FromUTF8(c.before));
        Choose(IDC_MODEL, c.row);
        EXPECT_EQ(text(IDC_CHANNEL), c.after);
        EXPECT_EQ(dialog->control(IDC_CHANNEL)->IsShown(), c.shown);
    }
}

TEST_F(PanelTest, ClearCountAsksAndOnlyYesClears) {
    // The Hub's counter and the box are set separately, so a clear that reached only one of them
    // would show.
    dialog->hub().setCount(5);
    edit(IDC_COUNT)->ChangeValue("5");

    answerYes = false;
    Click(IDC_CLEAR_COUNT);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].text, u"确认清零？");
    EXPECT_EQ(messages[0].caption, u"警告!");
    EXPECT_EQ(messages[0].kind, MessageBoxKind::YesNo);
    EXPECT_EQ(dialog->hub().count(), 5u);
    EXPECT_EQ(text(IDC_COUNT), "5");

    answerYes = true;
    Click(IDC_CLEAR_COUNT);
    // The list still holds the refused question, so two entries mean one new question.
    EXPECT_EQ(messages.size(), 2u);
    EXPECT_EQ(dialog->hub().count(), 0u);
    EXPECT_EQ(text(IDC_COUNT), "0");
}

TEST_F(PanelTest, RefusedSettingsStartNothing) {
    struct Case {
        const char *frequency, *length;
        const char16_t *message;
    };
    // 49 is refused while 50 gets past the frequency check, which lets the third case reach the
    // length check with 2551, one over the limit. An empty frequency has a message of its own and
    // is not read as 0.
    const Case cases[] = {
        {"49", "100", u"声音频率无效"},
        {"", "100", u"请设置声音频率"},
        {"50", "2551", u"声音长度不能超过2550"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.frequency);
        messages.clear();
        // Use-defaults is still checked, so both boxes are disabled to the user; ChangeValue
        // writes to them all the same, and the check goes by their text.
        edit(IDC_FREQ)->ChangeValue(c.frequency);
        edit(IDC_BEEP_LEN)->ChangeValue(c.length);
        Click(IDC_START);
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0].text, c.message);
        EXPECT_TRUE(messages[0].caption.empty()) << "the application's name is the caption";
        EXPECT_EQ(messages[0].kind, MessageBoxKind::Ok);
        EXPECT_FALSE(dialog->hub().jobRunning());
        EXPECT_EQ(text(IDC_START), "开始更新");
        EXPECT_TRUE(enabled(IDC_MODEL)) << "the panel stays as it was";
        // A job started by mistake would get this time to open the comm before the calls are
        // counted.
        PumpFor(std::chrono::milliseconds(50));
        EXPECT_EQ(g_openCalls.load(), 0);
    }
}

} // namespace
} // namespace kestrel::test
