// What the operator sees of a stop or close that waits for the device under way, Enter in a
// value box, and the labels of the window's message boxes.
#include <thread>

#include <wx/app.h>
#include <wx/msgdlg.h>
#include <wx/uiaction.h>
#include <wx/utils.h>

#include "WindowHarness.h"

namespace kestrel::test {
namespace {

class PendingTest : public WindowTest {
protected:
    // A job whose first device stays "under way" (its session holds in the wait after the
    // success) until release() is called.
    void OpenWithHeldDevice() {
        Open([this](Hub &hub) {
            hub.useLinkFunctions(FakeLink());
            hub.setLinkSteps(&SucceedingSteps(), &SucceedingSteps());
            hub.setPauseFunction([this, &hub](unsigned) {
                if (hub.count() >= 1 && !held_.exchange(true)) {
                    inDevice_ = true;
                    while (!released_.load())
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            });
        });
        Click(IDC_START);
        ASSERT_TRUE(PumpUntil([this] { return inDevice_.load(); })) << "the job never reached its device";
    }
    void release() { released_ = true; }
    void TearDown() override {
        release();
        WindowTest::TearDown();
    }
    bool startEnabled() const { return dialog->control(IDC_START)->IsThisEnabled(); }

    std::atomic<bool> held_{false}, inDevice_{false}, released_{false};
};

TEST_F(PendingTest, PendingStopDisablesTheButtonKeepsTheTextsAndIgnoresASecondPress) {
    OpenWithHeldDevice();
    ASSERT_TRUE(PumpUntil([&] { return text(IDC_MSG_VIEW).find("共更新1个设备") != std::string::npos; }));
    const std::string view = text(IDC_MSG_VIEW);
    Click(IDC_START);
    PumpFor(std::chrono::milliseconds(30));
    EXPECT_TRUE(dialog->pending());
    EXPECT_FALSE(startEnabled());
    EXPECT_TRUE(wxIsBusy());
    EXPECT_EQ(text(IDC_START), "点击停止") << "the caption stays until the job ends";
    EXPECT_EQ(text(IDC_MSG_VIEW), view) << "the pending stop writes nothing into the message view";

    Click(IDC_START); // a second press, as an impatient operator makes it
    EXPECT_TRUE(dialog->hub().jobRunning());
    release();
    ASSERT_TRUE(PumpUntil([&] { return !dialog->hub().jobRunning() && !dialog->pending(); }));
    PumpFor(std::chrono::milliseconds(50));
    EXPECT_FALSE(dialog->hub().jobRunning()) << "the second press started no new job";
    EXPECT_TRUE(startEnabled());
    EXPECT_FALSE(wxIsBusy());
    EXPECT_EQ(text(IDC_START), "开始更新");
    EXPECT_EQ(dialog->hub().count(), 1u);

    // The restored button starts the next job as usual.
    Click(IDC_START);
    EXPECT_TRUE(dialog->hub().jobRunning());
    EXPECT_TRUE(startEnabled());
}

TEST_F(PendingTest, PendingCloseShowsTheSameAndASecondRequestDoesNothingMore) {
    OpenWithHeldDevice();
    dialog->Close();
    EXPECT_TRUE(dialog->closePending());
    EXPECT_FALSE(startEnabled());
    EXPECT_TRUE(wxIsBusy());
    Click(IDC_START); // neither a press...
    dialog->Close();  // ...nor a second close changes anything
    wxKeyEvent escape(wxEVT_CHAR_HOOK);
    escape.m_keyCode = WXK_ESCAPE;
    dialog->ProcessWindowEvent(escape);
    PumpFor(std::chrono::milliseconds(30));
    EXPECT_TRUE(dialog->closePending());
    EXPECT_FALSE(dialog->closed());
    EXPECT_TRUE(dialog->IsShown());
    EXPECT_FALSE(startEnabled());

    release();
    ASSERT_TRUE(PumpUntil([&] { return dialog->closed(); }));
    EXPECT_FALSE(wxIsBusy());
    EXPECT_FALSE(dialog->hub().jobRunning());
    EXPECT_FALSE(dialog->hub().linkBound()) << "comm released once, after the job";
}

TEST_F(PendingTest, AStopPressedAfterTheJobEndedByItselfLeavesNothingPending) {
    // A Wireless row without a receiver ends its job at once.
    static constexpr std::string_view kNames[] = {"USB", ""};
    static constexpr ModelRecord kRadio[] = {
        {1, 2, 0, 0, "RADIO", 0, 2048, kNames, "V1", "20190305", "select", "job"},
    };
    Open([](Hub &hub) {
        hub.useLinkFunctions(FakeLink());
        hub.setModelTable(kRadio);
    });
    g_devicePresent = false;
    Click(IDC_START);
    ASSERT_TRUE(PumpUntil([&] { return !dialog->hub().jobRunning() && text(IDC_START) == "开始更新"; }));
    EXPECT_FALSE(dialog->pending());
    EXPECT_TRUE(startEnabled());
    EXPECT_FALSE(wxIsBusy());
}

// Typed through the X server, as the operator types.
TEST_F(PendingTest, EnterInAnEditBoxKeepsTheWindowAndTheValue) {
    Open([](Hub &hub) { hub.useLinkFunctions(FakeLink()); });
    for (int id : {IDC_FREQ, IDC_VERSION, IDC_CHANNEL}) {
        SCOPED_TRACE(id);
        wxTextCtrl *box = edit(id);
        box->Show();
        box->Enable();
        box->ChangeValue("1"); // the channel box takes two characters
        dialog->Raise();
        box->SetFocus();
        ASSERT_TRUE(PumpUntil([&] { return box->HasFocus(); }, std::chrono::seconds(5))) << "no focus";
        box->SetInsertionPointEnd(); // the focus selected the text; type after it
        wxUIActionSimulator typist;
        typist.Char(WXK_RETURN);
        typist.Char(WXK_NUMPAD_ENTER);
        typist.Char('3');
        // The digit arrives after both Enters: once it is there, they have been handled.
        ASSERT_TRUE(PumpUntil([&] { return box->GetValue().EndsWith("3"); }, std::chrono::seconds(5)))
            << box->GetValue().utf8_string();
        EXPECT_FALSE(dialog->closePending());
        EXPECT_FALSE(dialog->closed());
        EXPECT_TRUE(dialog->IsShown());
        EXPECT_EQ(box->GetValue().utf8_string(), "13") << "the value typed is kept";
    }
}

TEST_F(PendingTest, EnterOnAFocusedButtonPressesIt) {
    Open([](Hub &hub) {
        hub.useLinkFunctions(FakeLink());
        hub.setLinkSteps(&SucceedingSteps(), &SucceedingSteps());
    });
    wxWindow *start = dialog->control(IDC_START);
    dialog->Raise();
    start->SetFocus();
    ASSERT_TRUE(PumpUntil([&] { return start->HasFocus(); }, std::chrono::seconds(5))) << "no focus";
    wxUIActionSimulator typist;
    typist.Char(WXK_RETURN);
    ASSERT_TRUE(PumpUntil([&] { return dialog->hub().jobRunning(); }, std::chrono::seconds(5)))
        << "Enter did not press the start button";
    EXPECT_EQ(text(IDC_START), "点击停止");
    EXPECT_FALSE(dialog->closePending());
}

TEST(MessageBoxLabels, ButtonsSpeakTheWindowsLanguage) {
    const auto ok = CKestrelDlg::CreateMessageBox(nullptr, u"未发现comm.dll", u"", MessageBoxKind::Ok);
    EXPECT_EQ(ok->GetOKLabel().utf8_string(), "确定");
    EXPECT_EQ(ok->GetMessage().utf8_string(), "未发现comm.dll");
    EXPECT_EQ(ok->GetTitle(), wxTheApp->GetAppName()) << "no caption of its own: the program's name";
    EXPECT_EQ(ok->GetMessageDialogStyle() & (wxYES_NO | wxCANCEL), 0);

    const auto yesNo = CKestrelDlg::CreateMessageBox(nullptr, u"确认清零？", u"警告!", MessageBoxKind::YesNo);
    EXPECT_EQ(yesNo->GetYesLabel().utf8_string(), "是");
    EXPECT_EQ(yesNo->GetNoLabel().utf8_string(), "否");
    EXPECT_EQ(yesNo->GetTitle().utf8_string(), "警告!");
    EXPECT_EQ(yesNo->GetMessageDialogStyle() & wxYES_NO, wxYES_NO);
}

} // namespace
} // namespace kestrel::test
