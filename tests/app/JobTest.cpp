// A job driven from the window on an in-process comm: the count box, stopping in the wait
// after a success, closing while the job runs (close box, Esc), and a damaged catalogue.
#include <mutex>
#include <thread>

#include <wx/app.h>

#include "WindowHarness.h"

namespace kestrel::test {
namespace {

// Drives update jobs through the window's own controls and compares what the controls show with
// what the Hub reports. A test opens the window with a Hub set up for it, clicks, then pumps
// events until the expected state appears, since a job carries on after the click returns. While a
// job runs, a second click on IDC_START is the stop.
class JobTest : public WindowTest {
protected:
    // An empty `pause` leaves the Hub's own pause function in place; a given one replaces it, so a
    // test can watch, hold or shorten the waits of a job.
    void OpenWith(std::function<void(unsigned)> pause) {
        Open([pause = std::move(pause)](Hub &hub) {
            hub.useLinkFunctions(FakeLink());
            hub.setLinkSteps(&SucceedingSteps(), &SucceedingSteps());
            if (pause)
                hub.setPauseFunction(pause);
        });
    }
    bool running() const { return dialog->hub().jobRunning(); }
    // IsThisEnabled reads a control's own flag, not that of its parents, so a disabled window
    // alone would not count as a disabled panel.
    bool panelDisabled() const {
        for (int id : {IDC_MODEL, IDC_CHANNEL, IDC_FORCE, IDC_CONFIG_ONLY, IDC_USE_DEFAULTS})
            if (dialog->control(id)->IsThisEnabled())
                return false;
        return true;
    }
};

TEST_F(JobTest, CompletedDeviceShowsInTheCountBoxAndStopRestoresTheWindow) {
    OpenWith({});
    Click(IDC_START);
    EXPECT_TRUE(running());
    EXPECT_EQ(text(IDC_START), "点击停止");
    EXPECT_TRUE(panelDisabled());
    ASSERT_TRUE(PumpUntil([&] { return text(IDC_COUNT) == "1"; })) << "count box: " << text(IDC_COUNT);

    Click(IDC_START);
    ASSERT_TRUE(PumpUntil([&] { return !running(); }));
    EXPECT_EQ(text(IDC_START), "开始更新");
    // Further devices may complete between the first count and the stop, so the box is compared
    // with the Hub's count and not with 1.
    EXPECT_EQ(text(IDC_COUNT), std::to_string(dialog->hub().count()));
    EXPECT_EQ(text(IDC_MSG_VIEW), ModelTable()[0].selectPrompt) << "a good job refills the panel";
    EXPECT_TRUE(dialog->control(IDC_START)->IsThisEnabled());
}

TEST_F(JobTest, StopDuringTheWaitAfterASuccessEndsTheWaitAtOnce) {
    std::mutex lock;
    std::vector<unsigned> pauses;
    std::atomic<bool> inWait{false};
    // The pause function reads this pointer, which stays null until the window exists; it must be
    // set before the click that starts the job.
    Hub *hub = nullptr;
    OpenWith([&](unsigned ms) {
        {
            std::lock_guard guard(lock);
            pauses.push_back(ms);
        }
        // The exchange lets just one slice be held. The loop gives up after 10000 sleeps of 1 ms,
        // so a stop that never comes fails the test instead of hanging it.
        if (hub->count() == 1 && !inWait.exchange(true)) {
            // First slice of the wait after the first device: hold it until stop is pressed.
            for (int i = 0; i < 10000 && !hub->stopRequested(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    hub = &dialog->hub();
    Click(IDC_START);
    ASSERT_TRUE(PumpUntil([&] { return inWait.load(); }));
    Click(IDC_START);
    ASSERT_TRUE(PumpUntil([&] { return !running(); }));
    std::lock_guard guard(lock);
    // One 200 ms slice of the wait, then the pause between sessions: no further slices.
    EXPECT_EQ(pauses, (std::vector<unsigned>{200, 200}));
    EXPECT_EQ(hub->count(), 1u);
    EXPECT_EQ(text(IDC_START), "开始更新");
}

TEST_F(JobTest, ClosingDuringAJobWaitsForItWithoutBlocking) {
    struct Way {
        const char *name;
        std::function<void(CKestrelDlg &)> close;
    };
    // Builds a close action that hands the key straight to the dialog as a char hook event, with
    // no real keyboard input.
    auto key = [](int code) {
        return [code](CKestrelDlg &dialog) {
            wxKeyEvent event(wxEVT_CHAR_HOOK);
            event.m_keyCode = code;
            event.SetEventObject(&dialog);
            dialog.ProcessWindowEvent(event);
        };
    };
    const Way ways[] = {
        {"close box", [](CKestrelDlg &dialog) { dialog.Close(); }},
        {"Esc", key(WXK_ESCAPE)},
    };
    for (const Way &way : ways) {
        // Integer division: a 200 ms pause sleeps 50 ms here.
        SCOPED_TRACE(way.name);
        // Every pause takes real time, so the close arrives while the job is busy.
        OpenWith([](unsigned ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms / 4)); });
        dialog->control(IDC_MSG_VIEW)->SetFocus();
        Click(IDC_START);
        ASSERT_TRUE(PumpUntil([&] { return dialog->hub().count() >= 1; }));
        way.close(*dialog);
        // These checks run before any more events are pumped: closing has to return at once with
        // the stop requested and the job still going.
        EXPECT_TRUE(dialog->closePending());
        EXPECT_FALSE(dialog->closed());
        EXPECT_TRUE(running()) << "the job ends in its own time";
        EXPECT_TRUE(dialog->hub().stopRequested());
        ASSERT_TRUE(PumpUntil([&] { return dialog->closed(); })) << "close never completed";
        EXPECT_FALSE(running());
        EXPECT_FALSE(dialog->hub().jobThreadHeld()) << "job thread joined before the library went";
        EXPECT_FALSE(dialog->hub().linkBound()) << "comm released";
        EXPECT_FALSE(dialog->IsShown());
        // The Hub is reached through the dialog, so its checks come first; the next way then opens
        // a fresh window.
        dialog.reset();
    }
}

TEST_F(JobTest, DamagedCatalogueLeavesTheMessageAndTheStopCaption) {
    Open([](Hub &hub) {
        hub.useLinkFunctions(FakeLink());
        hub.setImageTableCheck([] { return false; });
    });
    // The second press begins where the first ended, with the stop caption and a disabled panel
    // but no job running, and must end the same way.
    for (int press = 0; press < 2; ++press) {
        SCOPED_TRACE(press);
        Click(IDC_START);
        ASSERT_TRUE(PumpUntil([&] { return !running() && text(IDC_MSG_VIEW) == "本程序已损坏!"; }));
        // Gives late events time to overwrite the message or the caption before they are checked
        // again.
        PumpFor(std::chrono::milliseconds(50));
        EXPECT_EQ(text(IDC_MSG_VIEW), "本程序已损坏!");
        EXPECT_EQ(text(IDC_START), "点击停止");
        EXPECT_TRUE(panelDisabled());
        EXPECT_EQ(g_openCalls.load(), 0);
    }
}

} // namespace
} // namespace kestrel::test
