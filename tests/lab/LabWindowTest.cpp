// The window with the built-in table and its lab rows, as an operator reaches them: the model
// list holds every row and can be used from the shipped row on, each lab row fills the panel
// with its own values, and unchecking use-defaults enables every control of the 0xFFF mask.
#include "WindowHarness.h"

namespace kestrel::test {
namespace {

// The thirteen controls the option mask and the two flags govern.
constexpr int kGoverned[] = {IDC_MODEL,      IDC_CHANNEL,     IDC_FREQ,        IDC_BEEP_LEN, IDC_DATE,
                             IDC_VERSION,    IDC_IFACE,       IDC_BAUD,        IDC_LANG,     IDC_FORCE,
                             IDC_LONG_PRESS, IDC_CONFIG_ONLY, IDC_USE_DEFAULTS};
// Those that use-defaults locks (the edit flag).
constexpr int kValueControls[] = {IDC_FREQ, IDC_BEEP_LEN, IDC_DATE,  IDC_VERSION,   IDC_IFACE,
                                  IDC_BAUD, IDC_LANG,     IDC_FORCE, IDC_LONG_PRESS};

class LabWindowTest : public WindowTest {
protected:
    void SetUp() override {
        Open([](Hub &hub) { hub.useLinkFunctions(FakeLink()); }); // the built-in model table
    }
    bool enabled(int id) const { return dialog->control(id)->IsThisEnabled(); }
};

TEST_F(LabWindowTest, ListsEveryRowAndTheListCanBeUsedOnTheShippedRow) {
    const auto rows = ModelTable();
    ASSERT_GT(rows.size(), 1u);
    ASSERT_EQ(list(IDC_MODEL)->GetCount(), rows.size());
    for (unsigned i = 0; i < rows.size(); ++i)
        EXPECT_EQ(list(IDC_MODEL)->GetString(i).utf8_string(), rows[i].modelName) << i;
    EXPECT_EQ(list(IDC_MODEL)->GetSelection(), 0);
    EXPECT_TRUE(enabled(IDC_MODEL));
    // Otherwise the shipped row keeps its locked panel.
    for (int id : kValueControls)
        EXPECT_FALSE(enabled(id)) << id;
    EXPECT_FALSE(enabled(IDC_USE_DEFAULTS));
    EXPECT_FALSE(enabled(IDC_CONFIG_ONLY));
}

TEST_F(LabWindowTest, EachLabRowFillsThePanelAndUncheckingUseDefaultsEnablesTheWholeMask) {
    const auto rows = ModelTable();
    for (unsigned i = 1; i < rows.size(); ++i) {
        const ModelRecord &row = rows[i];
        SCOPED_TRACE(std::string(row.modelName));
        ASSERT_EQ(row.optionMask, 0xFFFu);
        Toggle(IDC_USE_DEFAULTS, true);
        edit(IDC_CHANNEL)->ChangeValue("57");
        ASSERT_TRUE(enabled(IDC_MODEL));
        Choose(IDC_MODEL, int(i));

        EXPECT_EQ(text(IDC_VERSION), row.defaultVersionText);
        EXPECT_EQ(text(IDC_DATE), row.defaultDate);
        EXPECT_EQ(text(IDC_FREQ), std::to_string(row.defaultBeepHz));
        EXPECT_EQ(text(IDC_MSG_VIEW), row.selectPrompt);
        ASSERT_LT(row.defaultInterface, list(IDC_IFACE)->GetCount());
        EXPECT_EQ(list(IDC_IFACE)->GetStringSelection().utf8_string(), row.interfaceNames[row.defaultInterface]);
        const bool wireless = row.linkMode == std::uint32_t(LinkMode::Wireless);
        EXPECT_EQ(dialog->control(IDC_CHANNEL)->IsShown(), wireless);
        const bool oneDigitRadio = wireless && (row.imageIndex == 13 || row.imageIndex == 14);
        EXPECT_EQ(text(IDC_CHANNEL), oneDigitRadio ? "7" : "57");

        Toggle(IDC_USE_DEFAULTS, false);
        for (int id : kGoverned)
            EXPECT_TRUE(enabled(id)) << id;
        Toggle(IDC_USE_DEFAULTS, true);
        for (int id : kValueControls)
            EXPECT_FALSE(enabled(id)) << id;
        EXPECT_TRUE(enabled(IDC_CONFIG_ONLY));
        EXPECT_TRUE(enabled(IDC_USE_DEFAULTS));
    }
}

} // namespace
} // namespace kestrel::test
