// The window after start-up with the shipped model, its layout against the template, and what
// the boxes accept as typed.
#include <cstdlib>

#include <wx/statbox.h>
#include <wx/stattext.h>

#include "WindowHarness.h"
#include "kestrel/app/DialogTemplate.h"

namespace kestrel::test {
namespace {

using app::ControlKind;

// Opens the window over a fake link before each test and reads its controls back by id; no test
// here starts a job, so what is seen is the start-up state and the boxes' own handling of input.
// The larger tests walk a table of expected rows, with a trace naming the row that failed. Typing
// needs the keyboard focus first, while F1 is handed to the window as an event and blocks until
// the about box closes. The fixture also serves the last test, in the reopened namespace below.
class StartupTest : public WindowTest {
protected:
    void SetUp() override {
        Open([](Hub &hub) { hub.useLinkFunctions(FakeLink()); });
    }
};

TEST_F(StartupTest, ShippedModelStateMatchesTheStartUpList) {
    struct Expected {
        int id;
        bool enabled, shown;
    };
    // The channel box is the odd one out: enabled but hidden, while the fields disabled here stay
    // visible.
    const Expected controls[] = {
        {IDC_MODEL, false, true},       {IDC_FREQ, false, true},         {IDC_BEEP_LEN, false, true},
        {IDC_DATE, false, true},        {IDC_VERSION, false, true},      {IDC_IFACE, false, true},
        {IDC_BAUD, false, true},        {IDC_LANG, false, true},         {IDC_INDEX, false, true},
        {IDC_CHANNEL, true, false},     {IDC_FORCE, false, true},        {IDC_LONG_PRESS, false, true},
        {IDC_CONFIG_ONLY, false, true}, {IDC_USE_DEFAULTS, false, true}, {IDC_START, true, true},
        {IDC_CLEAR_COUNT, true, true},  {IDC_MSG_VIEW, true, true},      {IDC_COUNT, true, true},
    };
    for (const Expected &c : controls) {
        SCOPED_TRACE(c.id);
        ASSERT_NE(dialog->control(c.id), nullptr);
        // IsThisEnabled reads the control's own flag; IsEnabled would also turn false when a
        // parent is disabled.
        EXPECT_EQ(dialog->control(c.id)->IsThisEnabled(), c.enabled);
        EXPECT_EQ(dialog->control(c.id)->IsShown(), c.shown);
    }
    EXPECT_TRUE(box(IDC_FORCE)->GetValue());
    EXPECT_TRUE(box(IDC_USE_DEFAULTS)->GetValue());
    EXPECT_FALSE(box(IDC_CONFIG_ONLY)->GetValue());
    EXPECT_FALSE(box(IDC_LONG_PRESS)->GetValue());

    // Most defaults are compared with the first model record, so they follow a change of the
    // table; the beep length of 100 is fixed here.
    const ModelRecord &shipped = ModelTable()[0];
    EXPECT_EQ(list(IDC_MODEL)->GetCount(), 1u);
    EXPECT_EQ(list(IDC_MODEL)->GetString(0).utf8_string(), shipped.modelName);
    EXPECT_EQ(text(IDC_MSG_VIEW), shipped.selectPrompt); // the select prompt replaced "加载完成"
    EXPECT_EQ(text(IDC_VERSION), shipped.defaultVersionText);
    EXPECT_EQ(text(IDC_DATE), shipped.defaultDate);
    EXPECT_EQ(text(IDC_FREQ), std::to_string(shipped.defaultBeepHz));
    EXPECT_EQ(text(IDC_BEEP_LEN), "100");
    EXPECT_EQ(text(IDC_COUNT), "0");
    EXPECT_EQ(dialog->GetTitle().utf8_string(), "Kestrel升级工具");

    EXPECT_EQ(list(IDC_BAUD)->GetCount(), 9u);
    EXPECT_EQ(list(IDC_BAUD)->GetString(0).utf8_string(), "600");
    EXPECT_EQ(list(IDC_BAUD)->GetString(8).utf8_string(), "115200");
    EXPECT_EQ(list(IDC_BAUD)->GetStringSelection().utf8_string(), "9600");
    EXPECT_EQ(list(IDC_LANG)->GetCount(), 26u);
    EXPECT_EQ(list(IDC_LANG)->GetSelection(), 0);
    EXPECT_EQ(list(IDC_LANG)->GetString(0).utf8_string(), "美国/美式键盘");
    EXPECT_EQ(list(IDC_LANG)->GetString(25).utf8_string(), "阿拉伯语-埃及");
    // Asserted, not just expected, because entry 8 is read below and needs nine entries.
    ASSERT_EQ(list(IDC_INDEX)->GetCount(), 9u);
    EXPECT_EQ(list(IDC_INDEX)->GetStringSelection().utf8_string(), "第 1 个");
    EXPECT_EQ(list(IDC_INDEX)->GetString(8).utf8_string(), "第 9 个");
    EXPECT_TRUE(messages.empty()) << "no message box at a normal start";
}

TEST_F(StartupTest, DefaultChannelIsAPlainNumberUpTo80) {
    const std::string shown = text(IDC_CHANNEL);
    // Guards both shown[0] and std::stoi, which throws when there is no number to read.
    ASSERT_FALSE(shown.empty());
    // No leading zero: "0" and "7" pass, "07" does not.
    EXPECT_TRUE(shown == "0" || shown[0] != '0') << shown;
    EXPECT_LE(std::stoi(shown), 80);
    // The same draw the window makes, over many seeds and every residue.
    for (unsigned seed = 0; seed < 5000; ++seed) {
        // Reseeds the process-wide generator, so each round tests the first number drawn from its
        // seed.
        std::srand(seed);
        EXPECT_LE(Hub::reduceChannel(unsigned(std::rand())), 80u) << "seed " << seed;
    }
    // Multiples of 256 must all reduce to channel 0, up to 0x7FFFFF00, the largest one below 2^31.
    for (unsigned multiple : {0u, 256u, 512u, 0x7FFFFF00u})
        EXPECT_EQ(Hub::reduceChannel(multiple), 0u);
}

TEST_F(StartupTest, ControlsFollowTheTemplateInTabOrder) {
    // Every child window, in creation (= tab) order, against the template.
    const auto items = app::MainDialogTemplate();
    const wxWindowList &children = dialog->GetChildren();
    // The loop pairs children and entries by position alone, so unequal counts would index past
    // the template or leave entries unchecked.
    ASSERT_EQ(children.size(), items.size());
    std::size_t at = 0;
    for (wxWindow *child : children) {
        // The index moves on here, which is why the trace below reports at - 1.
        const app::ControlTemplate &item = items[at++];
        SCOPED_TRACE(::testing::Message() << "template entry " << at - 1 << " id " << item.id);
        // An entry without an id of its own accepts whatever id the toolkit gave the child.
        EXPECT_EQ(child->GetId() == item.id || item.id == app::kNoId, true);
        // The template is the floor: a control only moves right or down and only grows where
        // its text needs more room (LayoutTest checks that no text is cut).
        const wxPoint position = dialog->ConvertDialogToPixels(wxPoint(item.rect.x, item.rect.y));
        EXPECT_GE(child->GetPosition().x, position.x);
        EXPECT_GE(child->GetPosition().y, position.y);
        const wxSize size = dialog->ConvertDialogToPixels(wxSize(item.rect.width, item.rect.height));
        EXPECT_GE(child->GetSize().x, size.x - 1); // edges are converted, not widths: 1 px of rounding
        // Drop lists are held to a minimum width only.
        if (item.kind != ControlKind::DropList) {
            EXPECT_GE(child->GetSize().y, size.y - 1);
        }
        switch (item.kind) {
        case ControlKind::Edit:
            EXPECT_TRUE(wxDynamicCast(child, wxTextCtrl));
            break;
        case ControlKind::DropList:
            EXPECT_TRUE(wxDynamicCast(child, wxChoice));
            break;
        case ControlKind::PushButton:
            EXPECT_TRUE(wxDynamicCast(child, wxButton));
            break;
        case ControlKind::CheckBox:
            EXPECT_TRUE(wxDynamicCast(child, wxCheckBox));
            break;
        case ControlKind::GroupBox:
            EXPECT_TRUE(wxDynamicCast(child, wxStaticBox));
            break;
        case ControlKind::Label:
            EXPECT_TRUE(wxDynamicCast(child, wxStaticText));
            break;
        case ControlKind::Icon:
            ADD_FAILURE() << "no icon in the main window";
            break;
        }
        // Entries without a text are skipped, as their controls may show a value or a label set at
        // run time.
        if (!item.text.empty()) {
            EXPECT_EQ(child->GetLabel().utf8_string(), item.text);
        }
        // AcceptsFocus speaks for the kind of control, not its present state, so the fields
        // disabled at start must still answer true.
        EXPECT_EQ(child->AcceptsFocus(), item.kind != ControlKind::GroupBox && item.kind != ControlKind::Label);
    }
    // The client area has the same kind of floor: at least 279 by 229 dialog units, converted with
    // the dialog's own font.
    const wxSize client = dialog->GetClientSize(), floor = dialog->ConvertDialogToPixels(wxSize(279, 229));
    EXPECT_GE(client.x, floor.x);
    EXPECT_GE(client.y, floor.y);
    // Spot checks against the layout as drawn up: the start button stays at the bottom left,
    // the message view stays right of the options.
    const wxRect start = dialog->control(IDC_START)->GetRect();
    // Exact, unlike the floor above: the button may move down as rows grow, but not right.
    EXPECT_EQ(start.x, dialog->ConvertDialogToPixels(wxPoint(12, 0)).x);
    EXPECT_GT(start.y, client.y / 2);
    // GetRight is the last column inside the version box, so the message view has to begin beyond
    // it.
    EXPECT_GT(dialog->control(IDC_MSG_VIEW)->GetPosition().x, dialog->control(IDC_VERSION)->GetRect().GetRight());
}

TEST_F(StartupTest, EditStylesAndFixedPitchFont) {
    struct Styles {
        int id;
        bool readOnly, rightAligned, noBorder, multiLine, fixedFont;
    };
    const Styles edits[] = {
        {IDC_MSG_VIEW, true, false, true, true, true},    {IDC_FREQ, false, true, false, false, true},
        {IDC_BEEP_LEN, false, true, false, false, true},  {IDC_DATE, false, true, false, false, true},
        {IDC_VERSION, false, false, false, false, true},  {IDC_COUNT, true, true, true, false, false},
        {IDC_CHANNEL, false, false, false, false, false},
    };
    for (const Styles &e : edits) {
        SCOPED_TRACE(e.id);
        wxTextCtrl *box = edit(e.id);
        ASSERT_NE(box, nullptr);
        // Read-only is not the same as disabled: the frequency box is disabled at start, yet must
        // count as editable here.
        EXPECT_EQ(!box->IsEditable(), e.readOnly);
        EXPECT_EQ(box->HasFlag(wxTE_RIGHT), e.rightAligned);
        EXPECT_EQ(box->GetBorder() == wxBORDER_NONE, e.noBorder);
        EXPECT_EQ(box->IsMultiLine(), e.multiLine);
        // Checked both ways: the count and channel boxes must not have the fixed-pitch font.
        EXPECT_EQ(box->GetFont() == dialog->fixedFont(), e.fixedFont);
    }
    EXPECT_TRUE(dialog->fixedFont().IsFixedWidth());
    EXPECT_TRUE(dialog->GetIcon().IsOk());
}

// Typed through the X server, as the operator types.
TEST_F(StartupTest, DigitBoxesRefuseOtherCharactersAndTheChannelTakesTwo) {
    struct Case {
        int id;
        const char *typed, *expected;
    };
    // Refused characters are dropped and the rest kept: "12a3-4 5" loses the letter, the dash and
    // the space and leaves 12345. In the channel box the third digit of "123" is refused, leaving
    // 12.
    const Case cases[] = {
        {IDC_FREQ, "12a3-4 5", "12345"},
        {IDC_BEEP_LEN, "x9y", "9"},
        {IDC_DATE, "2017ab", "2017ab"}, // the date box takes any character
        {IDC_CHANNEL, "123", "12"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.typed);
        wxTextCtrl *box = edit(c.id);
        // The frequency, beep length and date boxes are disabled at start and could not take keys
        // otherwise.
        box->Enable();
        // Empties the start-up default, which would otherwise mix with the typed text; ChangeValue
        // does so without sending a text event.
        box->ChangeValue("");
        ASSERT_TRUE(FocusForTyping(box));
        ASSERT_TRUE(Type(c.typed));
        EXPECT_EQ(box->GetValue().utf8_string(), c.expected);
    }
}

} // namespace
} // namespace kestrel::test

namespace kestrel::test {
namespace {

TEST_F(StartupTest, F1OpensTheAboutBox) {
    std::string caption, labels;
    // The queued call below fills these by reference; they outlive it because the F1 event returns
    // only after the box has closed.
    bool found = false;
    // Runs inside the about box's modal loop: read it, then press its OK button.
    dialog->CallAfter([&] {
        for (wxWindow *top : wxTopLevelWindows) {
            auto *about = wxDynamicCast(top, wxDialog);
            // Passes over the main window and whatever is not a modal dialog, leaving the about
            // box.
            if (!about || about == dialog.get() || !about->IsModal())
                continue;
            found = true;
            caption = about->GetTitle().utf8_string();
            // The bar marks the end of each label, so a search for a text with its bar matches
            // only where a label ends.
            for (wxWindow *child : about->GetChildren())
                labels += child->GetLabel().utf8_string() + "|";
            // Without this press the modal loop would go on and the F1 call below would never
            // return.
            wxCommandEvent ok(wxEVT_BUTTON, wxID_OK);
            about->FindWindow(wxID_OK)->ProcessWindowEvent(ok);
        }
    });
    // The call above has to be queued before this event is sent, since nothing after the send runs
    // while the box is open.
    wxKeyEvent f1(wxEVT_CHAR_HOOK);
    f1.m_keyCode = WXK_F1;
    dialog->ProcessWindowEvent(f1); // returns when the box has been closed
    ASSERT_TRUE(found);
    EXPECT_EQ(caption, "关于 Kestrel");
    EXPECT_NE(labels.find("Kestrel Tool  V:1601261320|"), std::string::npos) << labels;
    EXPECT_NE(labels.find("确定|"), std::string::npos) << labels;
    // Closing the about box must leave the main window open.
    EXPECT_FALSE(dialog->closed());
}

} // namespace
} // namespace kestrel::test
