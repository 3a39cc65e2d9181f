// Start-up filling and the clear-count button (the hub), the option mask, model changes and the
// use-defaults box (the option panel), against the in-memory window.
#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include <gtest/gtest.h>

#include "TestModels.h"
#include "kestrel/job/Hub.h"
#include "kestrel/job/OptionPanel.h"
#include "kestrel/testing/RecordingWindow.h"

namespace kestrel::test {
using namespace kestrel::testing;
namespace {

// The four stubs answer 1 to each call and leave the buffers they are given untouched, so a test
// that binds them gets a link without any library being loaded.
std::uint32_t okOpen(std::uint32_t, std::uint32_t, std::uint32_t) { return 1; }
std::uint32_t okVoid() { return 1; }
std::uint32_t okTimeOut(std::uint32_t) { return 1; }
std::uint32_t okTransfer(std::uint8_t *, std::uint32_t) { return 1; }

// The entries are matched to the fields of LinkFunctions by position. A change of order between
// two fields of the same signature, such as the two okTimeOut or the four okTransfer entries,
// would still compile.
LinkFunctions completeLink() {
    return {okOpen, okVoid, okTimeOut, okTimeOut, okTransfer, okTransfer, okTransfer, okTransfer, okVoid};
}

// The order matters: it is compared element by element with the sequence of enabling calls the
// window recorded, and enabledGoverned reports its result in this order too.
const std::vector<int> kGovernedInOrder = {IDC_MODEL,      IDC_CHANNEL,     IDC_FREQ,        IDC_BEEP_LEN, IDC_DATE,
                                           IDC_VERSION,    IDC_IFACE,       IDC_BAUD,        IDC_LANG,     IDC_FORCE,
                                           IDC_LONG_PRESS, IDC_CONFIG_ONLY, IDC_USE_DEFAULTS};
// The governed controls without the model, channel, config-only and use-defaults ones. These nine
// follow the edit flag, the other four the panel flag. They keep the relative order of
// kGovernedInOrder, because the vectors are compared whole.
const std::vector<int> kValueControls = {IDC_FREQ, IDC_BEEP_LEN, IDC_DATE,  IDC_VERSION,   IDC_IFACE,
                                         IDC_BAUD, IDC_LANG,     IDC_FORCE, IDC_LONG_PRESS};

// Reads the window's final state, not its call history, so the result does not depend on the order
// in which the controls were switched.
std::vector<int> enabledGoverned(RecordingWindow &window) {
    std::vector<int> on;
    for (int control : kGovernedInOrder)
        if (window.enabled(control) == 1)
            on.push_back(control);
    return on;
}

TEST(StartUp, FillsTheShippedWindow) {
    RecordingWindow window;
    Hub hub(window);
    hub.useLinkFunctions(completeLink());
    // The drawn number is 313. Its low byte is 57, which is already within 0 to 80, so the channel
    // box must show 57 further down.
    ASSERT_TRUE(hub.initialiseControls(256 + 57));

    const ModelRecord &shipped = ModelTable()[0];
    EXPECT_EQ(window.list(IDC_MODEL).at(0), U(shipped.modelName));
    EXPECT_EQ(window.list(IDC_MODEL).size(), ModelTable().size());
    EXPECT_EQ(window.selection(IDC_MODEL), 0);
    EXPECT_EQ(window.text(IDC_COUNT), u"0");

    const auto baud = window.list(IDC_BAUD);
    // A fatal check, because front() and back() on an empty list would be undefined behaviour.
    ASSERT_EQ(baud.size(), 9u);
    EXPECT_EQ(baud.front(), u"600");
    EXPECT_EQ(baud.back(), u"115200");
    // Looks the text up through the selection instead of fixing an index. A selection of -1 would
    // turn into a huge index, and at() would throw instead of reading out of range.
    EXPECT_EQ(baud.at(std::size_t(window.selection(IDC_BAUD))), u"9600");

    const auto languages = window.list(IDC_LANG);
    ASSERT_EQ(languages.size(), 26u);
    EXPECT_EQ(languages.front(), U("美国/美式键盘"));
    // An entry from the middle is pinned as well, so that a swap or shift inside the list shows
    // even when both ends and the size still agree.
    EXPECT_EQ(languages.at(20), U("瑞士/法语,德语"));
    EXPECT_EQ(languages.back(), U("阿拉伯语-埃及"));
    EXPECT_EQ(window.selection(IDC_LANG), 0);

    EXPECT_EQ(window.text(IDC_BEEP_LEN), u"100");
    EXPECT_EQ(window.text(IDC_CHANNEL), u"57");

    // OnModelChange ran after the loading line.
    const auto messages = window.messages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0], U("加载完成\r\n"));
    EXPECT_EQ(messages[1], U(shipped.selectPrompt));
    EXPECT_EQ(window.text(IDC_VERSION), U(shipped.defaultVersionText));
    EXPECT_EQ(window.text(IDC_DATE), U(shipped.defaultDate));
    EXPECT_EQ(window.text(IDC_FREQ), u"2048");
    EXPECT_EQ(window.selection(IDC_IFACE), shipped.defaultInterface);

    const auto indices = window.list(IDC_INDEX);
    ASSERT_EQ(indices.size(), 9u);
    EXPECT_EQ(indices.front(), U("第 1 个"));
    EXPECT_EQ(indices.back(), U("第 9 个"));
    EXPECT_EQ(window.selection(IDC_INDEX), 0);
    EXPECT_EQ(window.enabled(IDC_INDEX), 0);

    EXPECT_TRUE(window.checked(IDC_FORCE));
    EXPECT_FALSE(window.checked(IDC_CONFIG_ONLY));
    EXPECT_TRUE(window.checked(IDC_USE_DEFAULTS));
    EXPECT_FALSE(window.checked(IDC_LONG_PRESS));

    // Mask 0: only the channel box is enabled, and it is hidden for a Wired model.
    EXPECT_EQ(enabledGoverned(window), std::vector<int>{IDC_CHANNEL});
    EXPECT_EQ(window.visible(IDC_CHANNEL), 0);
    EXPECT_TRUE(window.boxes().empty());
}

TEST(StartUp, MissingCommShowsItsBoxAndStillFillsTheRest) {
    RecordingWindow window;
    Hub hub(window);
    // Whether a libcomm.so is on this machine's search path decides which branch runs.
#ifdef _WIN32
    HMODULE present = LoadLibraryW(L"comm.dll");
    if (present != nullptr)
        FreeLibrary(present);
#else
    void *present = dlopen("libcomm.so", RTLD_NOW | RTLD_LOCAL);
    // The handle is closed at once and from here on only compared with null. It records whether
    // the library could be found and is not used to call into it.
    if (present != nullptr)
        dlclose(present);
#endif
    // An explicit path that cannot be loaded must leave the hub unbound, so that
    // initialiseControls starts without a link.
    ASSERT_FALSE(hub.bindLinkLibraryFrom("/nonexistent/libcomm.so"));
    EXPECT_FALSE(hub.linkBound());

    const bool bound = hub.initialiseControls(0);
    const auto boxes = window.boxes();
    if (present == nullptr) {
        EXPECT_FALSE(bound);
        // The text names comm.dll on every platform, also where the probe above looked for
        // libcomm.so.
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].text, U("未发现comm.dll"));
        EXPECT_EQ(boxes[0].caption, u"");
        EXPECT_EQ(boxes[0].kind, MessageBoxKind::Ok);
    } else {
        // A library that loads need not end up bound, so this branch only asks that the return
        // value agrees with the hub's own state.
        EXPECT_EQ(bound, hub.linkBound());
    }
    EXPECT_EQ(window.list(IDC_INDEX).size(), 9u);
    EXPECT_TRUE(window.checked(IDC_USE_DEFAULTS));
    EXPECT_EQ(window.text(IDC_CHANNEL), u"0");
}

// The low byte is taken first, then 80 is subtracted for as long as the value is above 80. So 161
// gives 81 and then 1, 160 stops at 80, and 256 has low byte 0 and stays 0. Zero comes only from a
// low byte of 0.
TEST(StartUp, ReducedChannelIsAlwaysZeroToEighty) {
    const std::pair<unsigned, unsigned> cases[] = {
        {0, 0},   {80, 80},  {81, 1},  {160, 80}, {161, 1},           {240, 80},
        {241, 1}, {255, 15}, {256, 0}, {512, 0},  {256 * 7 + 57, 57}, {0xFFFFFFFFu, 15},
    };
    for (auto [drawn, channel] : cases) {
        SCOPED_TRACE(drawn);
        EXPECT_EQ(Hub::reduceChannel(drawn), channel);
    }
    // 1024 values run through each low byte four times, so the upper bound is checked for every
    // possible remainder.
    for (unsigned drawn = 0; drawn < 1024; ++drawn)
        ASSERT_LE(Hub::reduceChannel(drawn), 80u);
}

class PanelTest : public ::testing::Test {
protected:
    void SetUp() override {
        panel.setModelTable(kTestModels, false);
        // The list is filled in table order, which lets a TestRow serve both as list index and as
        // row of the model table.
        std::vector<std::u16string> names;
        for (const ModelRecord &row : kTestModels)
            names.push_back(U(row.modelName));
        window.setListForTest(IDC_MODEL, names, 0);
    }
    // Moves the selection only. A test calls the panel's handler itself afterwards, and so decides
    // what runs for the new row.
    void select(TestRow row) { window.setSelection(IDC_MODEL, row); }

    // Declared before the panel and the hub because both are constructed with a reference to it.
    // Members are destroyed in reverse order, so the window outlives them.
    RecordingWindow window;
    OptionPanel panel{window};
    Hub hub{window}; // the clear-count button
};

// A value control needs the edit flag and its mask bit. Model, config-only and use-defaults need
// the panel flag and their bit. The channel needs the panel flag alone, which is why the locked
// row still enables it.
TEST_F(PanelTest, MaskAndFlagsDecideEachControlInOrder) {
    struct Case {
        TestRow row;
        bool edit;
        bool panel;
        std::vector<int> enabled;
    };
    const std::vector<Case> cases = {
        {RowLocked, false, true, {IDC_CHANNEL}},
        {RowLocked, true, true, {IDC_CHANNEL}},
        {RowLocked, true, false, {}},
        {RowAllBits, true, true, kGovernedInOrder},
        {RowAllBits, false, true, {IDC_MODEL, IDC_CHANNEL, IDC_CONFIG_ONLY, IDC_USE_DEFAULTS}},
        {RowAllBits, true, false, kValueControls},
        {RowAllBits, false, false, {}},
        {RowNoInterfaces, true, true, {IDC_CHANNEL, IDC_IFACE, IDC_USE_DEFAULTS}},
        // 0x7FF: everything but the force-upgrade box.
        {RowRadio13,
         true,
         true,
         {IDC_MODEL, IDC_CHANNEL, IDC_FREQ, IDC_BEEP_LEN, IDC_DATE, IDC_VERSION, IDC_IFACE, IDC_BAUD, IDC_LANG,
          IDC_LONG_PRESS, IDC_CONFIG_ONLY, IDC_USE_DEFAULTS}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << "row " << c.row << " edit " << c.edit << " panel " << c.panel);
        select(c.row);
        // Drops the calls of the previous case, so that the order read below belongs to this one
        // call.
        window.clearEnableOrder();
        panel.SetOptionsEnabled(c.edit, c.panel);
        // Every governed control is set once per call, the ones being disabled included. No state
        // from the previous row can therefore linger.
        EXPECT_EQ(window.enableOrder(), kGovernedInOrder);
        EXPECT_EQ(enabledGoverned(window), c.enabled);
    }
}

TEST(OptionMask, TheQueryAnswersForEveryControlWithoutTouchingTheWindow) {
    struct Row {
        int control;
        std::uint32_t bit; // 0: no bit of its own
    };
    const Row rows[] = {{IDC_MODEL, 0x001},       {IDC_FREQ, 0x002},         {IDC_BEEP_LEN, 0x004},
                        {IDC_DATE, 0x008},        {IDC_IFACE, 0x010},        {IDC_BAUD, 0x020},
                        {IDC_LANG, 0x040},        {IDC_VERSION, 0x080},      {IDC_LONG_PRESS, 0x100},
                        {IDC_CONFIG_ONLY, 0x200}, {IDC_USE_DEFAULTS, 0x400}, {IDC_FORCE, 0x800},
                        {IDC_CHANNEL, 0}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.control);
        EXPECT_EQ(OptionPanel::maskAllows(0, row.control), row.bit == 0);
        EXPECT_TRUE(OptionPanel::maskAllows(0xFFF, row.control));
        // The channel has no bit, so the two checks below would not hold for it: it is allowed
        // under each mask.
        if (row.bit != 0) {
            EXPECT_TRUE(OptionPanel::maskAllows(row.bit, row.control));
            // Together with the line above this shows that the control depends on its own bit and
            // no other. For the interface list, 0x010 alone allows it and 0xFEF, all the other
            // bits, does not.
            EXPECT_FALSE(OptionPanel::maskAllows(0xFFF & ~row.bit, row.control));
        }
    }
}

TEST_F(PanelTest, ModelChangeRefillsValuesButNotEnabling) {
    // These three values differ from what start-up writes, so a model change that reset them would
    // be noticed.
    window.setText(IDC_BEEP_LEN, u"300");
    window.setText(IDC_CHANNEL, u"42");
    window.setChecked(IDC_LONG_PRESS, true);
    select(RowAllBits);
    window.clearEnableOrder();
    panel.OnModelChange();

    EXPECT_TRUE(window.enableOrder().empty());
    EXPECT_EQ(window.text(IDC_VERSION), u"All V2");
    EXPECT_EQ(window.list(IDC_IFACE), (std::vector<std::u16string>{U("USB键盘"), U("UART接口")}));
    EXPECT_EQ(window.selection(IDC_IFACE), 0);
    EXPECT_EQ(window.messages().back(), u"select all");
    EXPECT_EQ(window.text(IDC_DATE), u"20200101");
    EXPECT_EQ(window.text(IDC_FREQ), u"4000");
    EXPECT_EQ(window.visible(IDC_CHANNEL), 0);
    EXPECT_EQ(window.text(IDC_CHANNEL), u"42"); // hidden, text kept
    EXPECT_EQ(window.text(IDC_BEEP_LEN), u"300");
    EXPECT_TRUE(window.checked(IDC_LONG_PRESS));

    select(RowNoInterfaces);
    panel.OnModelChange();
    EXPECT_TRUE(window.list(IDC_IFACE).empty());
    // With no entries there is nothing to select, and the selection must be -1 instead of the 0
    // left by the row before.
    EXPECT_EQ(window.selection(IDC_IFACE), -1);
}

// For the two reducing rows the text is read as a number, cut to its low byte, and its last
// decimal digit kept: 263 becomes 7, where the last digit of the uncut number would be 3. Empty
// text counts as 0, and reading stops at the first character that is no digit after leading
// spaces. The third row leaves the text as it is, even when empty.
TEST_F(PanelTest, OneDigitRadioRowsReduceTheChannel) {
    struct Case {
        TestRow row;
        const char16_t *before;
        const char16_t *after;
    };
    const Case cases[] = {
        {RowRadio13, u"57", u"7"},     {RowRadio13, u"80", u"0"},  {RowRadio13, u"", u"0"},
        {RowRadio13, u" 9x", u"9"},    {RowRadio14, u"263", u"7"}, // low byte of 263 is 7
        {RowRadio14, u"-1", u"5"},                                 // low byte 255
        {RowRadioOther, u"57", u"57"}, {RowRadioOther, u"", u""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << "row " << c.row);
        select(c.row);
        window.setText(IDC_CHANNEL, c.before);
        panel.OnModelChange();
        EXPECT_EQ(window.visible(IDC_CHANNEL), 1);
        EXPECT_EQ(window.text(IDC_CHANNEL), c.after);
    }
}

// Ticked means the edit flag is off, unticked means it is on; the panel flag is on both times. The
// box itself therefore stays enabled for these rows and can be unticked again.
TEST_F(PanelTest, UseDefaultsBoxLocksAndUnlocksTheValueFields) {
    select(RowAllBits);
    window.setChecked(IDC_USE_DEFAULTS, false);
    panel.OnUseDefaults();
    EXPECT_EQ(enabledGoverned(window), kGovernedInOrder);

    window.setChecked(IDC_USE_DEFAULTS, true);
    panel.OnUseDefaults();
    EXPECT_EQ(enabledGoverned(window), (std::vector<int>{IDC_MODEL, IDC_CHANNEL, IDC_CONFIG_ONLY, IDC_USE_DEFAULTS}));

    // Unticking gives back only what the row's mask allows: here the interface list, and none of
    // the other value fields.
    select(RowNoInterfaces);
    window.setChecked(IDC_USE_DEFAULTS, false);
    panel.OnUseDefaults();
    EXPECT_EQ(enabledGoverned(window), (std::vector<int>{IDC_CHANNEL, IDC_IFACE, IDC_USE_DEFAULTS}));
}

TEST_F(PanelTest, ClearCountAsksFirst) {
    // The counter and its text are set separately, so that a refused question can be seen to leave
    // both alone.
    hub.setCount(7);
    window.setText(IDC_COUNT, u"7");

    // The answer has to be in place before the click, because the box is asked and answered inside
    // OnClearCount.
    window.answerNextBox(false);
    hub.OnClearCount();
    EXPECT_EQ(hub.count(), 7u);
    EXPECT_EQ(window.text(IDC_COUNT), u"7");

    window.answerNextBox(true);
    hub.OnClearCount();
    EXPECT_EQ(hub.count(), 0u);
    EXPECT_EQ(window.text(IDC_COUNT), u"0");

    const auto boxes = window.boxes();
    // Two boxes mean the question was put each time, the refused one included, and that no further
    // box followed the clearing.
    ASSERT_EQ(boxes.size(), 2u);
    for (const MessageBoxCall &box : boxes) {
        EXPECT_EQ(box.text, U("确认清零？"));
        EXPECT_EQ(box.caption, U("警告!"));
        EXPECT_EQ(box.kind, MessageBoxKind::YesNo);
    }
}

} // namespace
} // namespace kestrel::test
