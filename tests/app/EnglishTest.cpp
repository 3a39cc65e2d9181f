// The window with the English catalogue selected: every caption, label, list entry, message
// box and message-view text is English, the about box too, and no text of the program's own
// language is left anywhere in the window.
#include <wx/statbox.h>
#include <wx/stattext.h>

#include "WindowHarness.h"
#include "kestrel/app/AboutDlg.h"
#include "kestrel/app/DialogTemplate.h"
#include "kestrel/base/Utf.h"
#include "kestrel/i18n/Translation.h"

namespace kestrel::test {
namespace {

// Opens the main window under the English catalogue and compares what its controls show with
// literal English strings and with tr(). A sweep then gathers the window's texts and fails on
// those holding a character from the CJK or fullwidth ranges, so a string missed by the exact
// comparisons still shows up. The fixture selects the language before opening the window and
// restores it after the window is torn down, because the selection outlives a single test.
bool HasChinese(const std::string &text) {
    for (char16_t unit : Utf16FromUtf8(text))
        if ((unit >= 0x2E80 && unit <= 0x9FFF) || (unit >= 0xFF00 && unit <= 0xFFEF))
            return true;
    return false;
}

// Every text the window shows: captions and labels, edit contents and list entries.
std::vector<std::string> ShownTexts(wxWindow &window) {
    std::vector<std::string> texts{window.GetLabel().utf8_string()};
    // Only direct children are visited; the window's own label, its title, is already in the list.
    for (wxWindow *child : window.GetChildren()) {
        if (auto *choice = wxDynamicCast(child, wxChoice)) {
            // All entries are taken, not just the selected one, so an untranslated choice further
            // down is found too.
            for (unsigned i = 0; i < choice->GetCount(); ++i)
                texts.push_back(choice->GetString(i).utf8_string());
        } else if (auto *edit = wxDynamicCast(child, wxTextCtrl)) {
            // A text control keeps its contents in its value, not its label.
            texts.push_back(edit->GetValue().utf8_string());
        } else {
            texts.push_back(child->GetLabel().utf8_string());
        }
    }
    return texts;
}

class EnglishWindowTest : public WindowTest {
protected:
    void SetUp() override {
        // A failed assertion here ends SetUp before a window opens, and GoogleTest skips the test
        // body but still runs TearDown.
        ASSERT_TRUE(SelectLanguage(Language::English)) << "the build tree's catalogue";
        Open([](Hub &hub) {
            hub.useLinkFunctions(FakeLink());
            hub.setLinkSteps(&SucceedingSteps(), &SucceedingSteps());
        });
    }
    void TearDown() override {
        WindowTest::TearDown();
        SelectLanguage(Language::Own);
    }
    void ExpectAllEnglish() {
        // EXPECT rather than ASSERT, so one run reports every leftover text.
        for (const std::string &shown : ShownTexts(*dialog))
            EXPECT_FALSE(HasChinese(shown)) << shown;
    }
};

TEST_F(EnglishWindowTest, ControlsListsAndPromptsAreEnglish) {
    EXPECT_EQ(dialog->GetTitle().utf8_string(), "Kestrel Update Tool");
    EXPECT_EQ(text(IDC_START), "Start");
    EXPECT_EQ(text(IDC_CLEAR_COUNT), "Clear count");
    EXPECT_EQ(text(IDC_MSG_VIEW), tr(ModelTable()[0].selectPrompt));
    // rfind with position 0 is a prefix test. The literal is needed because comparing with tr()
    // alone would hold in any language.
    EXPECT_EQ(text(IDC_MSG_VIEW).rfind("Follow these steps:\r\n", 0), 0u) << text(IDC_MSG_VIEW);
    EXPECT_EQ(list(IDC_LANG)->GetString(0).utf8_string(), "US");
    EXPECT_EQ(list(IDC_IFACE)->GetStringSelection().utf8_string(), "USB keyboard");
    EXPECT_EQ(list(IDC_INDEX)->GetStringSelection().utf8_string(), "No. 1");
    EXPECT_EQ(list(IDC_BAUD)->GetStringSelection().utf8_string(), "9600");
    // Each template text, label and group box alike, shows its translation.
    std::vector<std::string> labels;
    for (wxWindow *child : dialog->GetChildren())
        labels.push_back(child->GetLabel().utf8_string());
    for (const app::ControlTemplate &item : app::MainDialogTemplate()) {
        if (item.text.empty())
            continue;
        SCOPED_TRACE(std::string(item.text));
        // The search goes by text, not by control id, so it doesn't matter which child carries the
        // translation.
        EXPECT_NE(std::find(labels.begin(), labels.end(), std::string(tr(item.text))), labels.end());
    }
    ExpectAllEnglish();
}

TEST_F(EnglishWindowTest, AJobShowsItsMessagesInEnglish) {
    Click(IDC_START);
    EXPECT_EQ(text(IDC_START), "Stop");
    // The result gives way to the job prompt awaited below, so the sweep runs at once, while it is
    // still in view.
    ASSERT_TRUE(PumpUntil([&] { return text(IDC_MSG_VIEW) == "Devices updated: 1\r\n"; })) << text(IDC_MSG_VIEW);
    ExpectAllEnglish();
    ASSERT_TRUE(PumpUntil([&] { return text(IDC_MSG_VIEW) == tr(ModelTable()[0].jobPrompt); })) << text(IDC_MSG_VIEW);
    Click(IDC_START);
    // The second click only asks the job to stop; the button is checked once the hub reports it
    // ended.
    ASSERT_TRUE(PumpUntil([&] { return !dialog->hub().jobRunning(); }));
    EXPECT_EQ(text(IDC_START), "Start");
    ExpectAllEnglish();
}

TEST_F(EnglishWindowTest, EveryValidationMessageAndTheClearCountQuestionAreEnglish) {
    // Each row spoils one field and keeps the others valid. 49 and 65536 lie outside the frequency
    // range, while 50 passes in later rows; 2551 is one over the length limit, and the long
    // version has 31 characters, one too many.
    const struct {
        const char *frequency, *length, *version;
        const char16_t *message;
    } cases[] = {
        {"", "100", "V1", u"Please set the beep frequency"},
        {"49", "100", "V1", u"The beep frequency is not valid"},
        {"65536", "100", "V1", u"The beep frequency is not valid"},
        {"50", "", "V1", u"Please set the beep length"},
        {"50", "2551", "V1", u"The beep length cannot exceed 2550"},
        {"50", "100", "0123456789012345678901234567890",
         u"This software takes at most 30 characters\r\nFor special needs please contact us"},
        {"50", "100", "", u"The version is empty"},
        {"50", "100", "V\u0100", u"The version holds a character that is not allowed"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(app::WxFromUtf16(c.message).utf8_string());
        // Emptied per row, so a count of one means this click raised exactly one box.
        messages.clear();
        edit(IDC_FREQ)->ChangeValue(wxString::FromUTF8(c.frequency));
        edit(IDC_BEEP_LEN)->ChangeValue(wxString::FromUTF8(c.length));
        edit(IDC_VERSION)->ChangeValue(wxString::FromUTF8(c.version));
        Click(IDC_START);
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0].text, c.message);
        EXPECT_FALSE(dialog->hub().jobRunning());
    }

    messages.clear();
    answerYes = false;
    Click(IDC_CLEAR_COUNT);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].text, u"Clear the count?");
    EXPECT_EQ(messages[0].caption, u"Warning!");
}

TEST_F(EnglishWindowTest, TheAboutBoxIsEnglish) {
    CAboutDlg about(dialog.get());
    EXPECT_EQ(about.GetTitle().utf8_string(), "About Kestrel");
    // Asserted because the next line dereferences the result.
    ASSERT_NE(about.FindWindow(wxID_OK), nullptr);
    EXPECT_EQ(about.FindWindow(wxID_OK)->GetLabel().utf8_string(), "OK");
    for (const std::string &shown : ShownTexts(about))
        EXPECT_FALSE(HasChinese(shown)) << shown;
    // Menu entries are not child windows, so the sweep cannot reach this one and its translation
    // is looked up directly.
    EXPECT_STREQ(tr("关于 Kestrel(&A)..."), "&About Kestrel...") << "the context menu's entry";
}

} // namespace
} // namespace kestrel::test
