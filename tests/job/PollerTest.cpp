// The status poller over a device session and the in-memory window, run on the test thread:
// its sleep between two looks at m_status is the test's script, so each pass sees exactly the
// value the script stored.
#include <gtest/gtest.h>

#include <algorithm>

#include "TestModels.h"
#include "kestrel/job/DeviceSession.h"
#include "kestrel/job/StatusPoller.h"
#include "kestrel/testing/RecordingWindow.h"

namespace kestrel::test {
using namespace kestrel::testing;
namespace {

class PollerTest : public ::testing::Test {
protected:
    void SetUp() override {
        session.setModelTable(kTestModels);
        window.setListForTest(IDC_MODEL, {u"LOCKED", u"ALLBITS"}, RowAllBits);
    }
    // Stores `first`, then runs the poller; after each pass the next step runs, and once the
    // steps are used up EndPoll is stored.
    void run(std::uint8_t first, std::vector<std::function<void()>> steps) {
        session.m_status = first;
        std::size_t next = 0;
        poller.setSleepFunction([&] {
            if (next < steps.size())
                steps[next++]();
            else
                session.m_status = StatusCode::EndPoll;
        });
        EXPECT_EQ(poller.run(), 0u);
        EXPECT_EQ(next, steps.size());
    }
    std::function<void()> store(std::uint8_t value) {
        return [this, value] { session.m_status = value; };
    }
    std::function<void()> log(std::string_view text) {
        return [this, text] { session.replaceLog(text); };
    }
    std::function<void()> expectSlot(std::uint8_t value) {
        return [this, value] { EXPECT_EQ(session.m_status.load(), value); };
    }

    RecordingWindow window;
    DeviceSession session{window};
    StatusPoller poller{session, window};
};

TEST_F(PollerTest, ProgressIsRedrawnOnlyWhenItChanges) {
    run(0, {expectSlot(0), store(0), store(5), log("a\r\n"), store(5), store(0), expectSlot(0)});
    EXPECT_EQ(window.messages(),
              (std::vector<std::u16string>{U("当前进度 0%"), U("当前进度 5%"), u"a\r\n", U("当前进度 0%")}));
}

TEST_F(PollerTest, RepeatedZeroAfterAFailureIsNotRedrawn) {
    run(0, {log("设备无应答"), store(0), store(100)});
    EXPECT_EQ(window.messages(), (std::vector<std::u16string>{U("当前进度 0%"), U("设备无应答"), U("当前进度 100%")}));
}

TEST_F(PollerTest, UnknownRequestsShowNothingAndBecomeIdle) {
    std::vector<std::function<void()>> steps;
    for (int value : {101, 102, 103, 104, 108, 150, 199}) {
        steps.push_back(expectSlot(StatusCode::Idle));
        steps.push_back(store(std::uint8_t(value)));
    }
    steps.push_back(expectSlot(StatusCode::Idle));
    run(StatusCode::Idle, steps);
    EXPECT_TRUE(window.messages().empty());
    EXPECT_EQ(window.scrolls(), 0);
}

TEST_F(PollerTest, DeviceDoneAndJobPromptAreShownOnce) {
    session.m_count = 3;
    run(StatusCode::DeviceDone,
        {expectSlot(StatusCode::Idle), store(StatusCode::JobPromptReq), expectSlot(StatusCode::Idle)});
    EXPECT_EQ(window.text(IDC_COUNT), u"3");
    EXPECT_EQ(window.messages(), (std::vector<std::u16string>{U("共更新3个设备\r\n"), u"job all"}));
}

TEST_F(PollerTest, EndPollShowsTheTextsNotYetShownThenEndsThePoller) {
    for (int end : {200, 255}) {
        SCOPED_TRACE(end);
        window.clearMessages();
        session.replaceLog(std::string_view("the job's last message\r\n"));
        session.m_status = std::uint8_t(end); // replaces the text's LogReady
        poller.setSleepFunction([] { ADD_FAILURE() << "the poller made a pass"; });
        EXPECT_EQ(poller.run(), 0u);
        EXPECT_EQ(window.messages(), (std::vector<std::u16string>{u"the job's last message\r\n"}));
        EXPECT_EQ(session.m_status.load(), end); // the end request is never written back
    }
}

// The poller's first look comes only after the job stored all of `stores`: every text still
// reaches the view, in order, before the request that replaced their LogReady; progress values
// stored meanwhile are coalesced to the latest.
TEST_F(PollerTest, ALatePollerShowsEveryTextInOrderBeforeTheRequestInTheSlot) {
    struct Case {
        const char *name;
        std::vector<std::function<void()>> stores;
        std::vector<std::u16string> shown;
    };
    auto append = [this](std::string_view text) { return [this, text] { session.appendLog(text); }; };
    const std::vector<Case> cases = {
        {"the found line and the version, then the write's progress",
         {log(""), append("发现设备\r\n"), append("当前版本是: "), append("ALLBITS"), append("\r\n"), store(0),
          store(57)},
         {U("发现设备\r\n当前版本是: ALLBITS\r\n"), U("当前进度 57%")}},
        {"a failure after progress, then the job prompt",
         {store(40), log("设备无应答"), store(StatusCode::JobPromptReq)},
         {U("设备无应答"), u"job all"}},
        {"a count, then texts, then a progress value",
         {store(StatusCode::DeviceDone), append("x\r\n"), store(3)},
         {u"x\r\n", U("当前进度 3%")}},
        {"the job ends before the poller ran",
         {append("a\r\n"), log("请先连接dongle到电脑"), store(StatusCode::EndPoll)},
         {u"a\r\n", U("请先连接dongle到电脑")}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        window.clearMessages();
        session.replaceLog(std::string_view()); // a session's start
        run(StatusCode::Idle, {[&] {
                window.clearMessages();
                for (const auto &stored : c.stores)
                    stored();
            }});
        EXPECT_EQ(window.messages(), c.shown);
    }
}

TEST_F(PollerTest, APollerFarBehindMergesAppendsAndKeepsTheNewestReplacements) {
    // Appends merge into the newest unshown view, replacements queue their own: every line is
    // in what the view shows, and the view ends on the log.
    std::u16string whole;
    run(StatusCode::Idle, {[&] {
            for (int i = 0; i < 40; ++i) {
                const std::string line = "line " + std::to_string(i) + "\r\n";
                if (i % 10 == 0) {
                    session.replaceLog(std::string_view(line));
                    whole.clear();
                } else {
                    session.appendLog(std::string_view(line));
                }
                whole += Utf16FromUtf8(line);
            }
        }});
    auto messages = window.messages();
    ASSERT_EQ(messages.size(), 4u);
    EXPECT_EQ(messages.back(), whole);
    for (int i = 0; i < 40; ++i) {
        const std::u16string line = Utf16FromUtf8("line " + std::to_string(i) + "\r\n");
        EXPECT_NE(messages[std::size_t(i / 10)].find(line), std::u16string::npos) << i;
    }

    // A poller stalled for more replacements than the queue holds (many sessions): the newest
    // 64 are shown, in order; the producer never waited.
    window.clearMessages();
    run(StatusCode::Idle, {[&] {
            for (int i = 0; i < 100; ++i)
                session.replaceLog(std::string_view("text " + std::to_string(i)));
        }});
    messages = window.messages();
    ASSERT_EQ(messages.size(), 64u);
    for (std::size_t i = 0; i < messages.size(); ++i)
        EXPECT_EQ(messages[i], Utf16FromUtf8("text " + std::to_string(36 + i)));
}

TEST_F(PollerTest, LongLogIsCutToItsLast500UnitsForGood) {
    const std::u16string tail = std::u16string(498, u'y') + u"\r\n";
    session.replaceLog(u"Ab" + tail); // 502 units
    run(StatusCode::LogReady, {expectSlot(StatusCode::Idle), [&] {
                                   std::u16string kept;
                                   {
                                       std::lock_guard lock(session.m_logLock);
                                       kept = session.m_log;
                                   }
                                   EXPECT_EQ(kept, tail);
                                   session.replaceLog(u"A" + kept.substr(1));
                               }});
    const auto messages = window.messages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0], tail);
    EXPECT_EQ(messages[1].size(), 500u); // exactly 500 stays whole
    EXPECT_EQ(messages[1][0], u'A');
    EXPECT_EQ(window.scrolls(), 2);
}

TEST_F(PollerTest, RequestStoredWhileOneIsHandledSurvives) {
    bool stored = false;
    window.onSetText = [&](int control, const std::u16string &text) {
        if (control == IDC_MSG_VIEW && text == u"job all" && !stored) {
            stored = true;
            session.replaceLog(std::string_view("arrived meanwhile\r\n"));
        }
    };
    run(StatusCode::JobPromptReq, {expectSlot(StatusCode::LogReady), expectSlot(StatusCode::Idle)});
    EXPECT_EQ(window.messages(), (std::vector<std::u16string>{u"job all", u"arrived meanwhile\r\n"}));
}

TEST_F(PollerTest, LogChangedWhileItIsShownIsShownAgain) {
    // The producer appends and stores LogReady while the poller still shows the older text: the
    // slot then holds the value the poller is about to write back, yet the newer line must show.
    bool appended = false;
    window.onSetText = [&](int control, const std::u16string &text) {
        if (control == IDC_MSG_VIEW && text == u"first\r\n" && !appended) {
            appended = true;
            session.appendLog(std::string_view("second\r\n"));
        }
    };
    session.replaceLog(std::string_view("first\r\n"));
    run(StatusCode::LogReady, {});
    EXPECT_EQ(window.messages(), (std::vector<std::u16string>{u"first\r\n", u"first\r\nsecond\r\n"}));
}

TEST_F(PollerTest, LogLockIsFreeWhileTheWindowIsAsked) {
    int checks = 0;
    window.onSetText = [&](int, const std::u16string &) {
        bool free = false;
        std::thread([&] {
            free = session.m_logLock.try_lock();
            if (free)
                session.m_logLock.unlock();
        }).join();
        EXPECT_TRUE(free);
        ++checks;
    };
    session.replaceLog(std::string_view("x\r\n"));
    run(StatusCode::LogReady, {});
    EXPECT_EQ(checks, 1);
    EXPECT_EQ(window.scrolls(), 1);
}

} // namespace
} // namespace kestrel::test
