// The job controller against scripted steps and a scripted link: what each failure does to
// the log, m_jobOk, m_stop, the pauses and the device (one device session on the test
// thread); then whole jobs of the hub on their threads.
#include <cstdio>
#include <optional>

#include <gtest/gtest.h>

#include "TestModels.h"
#include "kestrel/job/DeviceSession.h"
#include "kestrel/job/Hub.h"
#include "kestrel/testing/PollerSync.h"
#include "kestrel/testing/RecordingWindow.h"

namespace kestrel::test {
using namespace kestrel::testing;
namespace {

using namespace std::chrono_literals;

// What the scripted link and steps do, and the trace of what was called, in order.
struct Script {
    // Guards trace, which a running job adds to while the test thread counts its entries.
    std::mutex mutex;
    std::vector<std::string> trace;
    bool openOk = true;
    // Compared with the step's whole name. An empty string matches no step, so every step
    // succeeds.
    std::string failAt; // step that returns false
    bool receiverClearsJobOk = false;
    // The session's status as the step found it on entry; -1 means that the step was never
    // reached.
    int statusAtWriteImage = -1;
    int statusAtFinish = -1;
    std::uint32_t openVendor = 0, openProduct = 0, openIndex = 0;
    bool stopAtFinish = false; // FinishSession sets m_stop, as a stop press mid-session

    void add(std::string entry) {
        std::lock_guard lock(mutex);
        trace.push_back(std::move(entry));
    }
    // Returns a copy, so a test can keep and index the trace while new calls are added.
    std::vector<std::string> calls() {
        std::lock_guard lock(mutex);
        return trace;
    }
    // Counts entries that match in full: "pause 200" finds neither "pause 2000" nor a SetRep entry
    // with its bytes.
    int count(const std::string &entry) {
        std::lock_guard lock(mutex);
        return int(std::count(trace.begin(), trace.end(), entry));
    }
};
// The link functions and steps are plain function pointers and can't capture the fixture, so they
// reach its script through this pointer. SetUp sets it and TearDown clears it once the job has
// ended.
Script *script = nullptr;
// While a job runs, every exchange with the device first lets the poller show what is pending,
// as the real exchanges (milliseconds each) do.
Hub *runningHub = nullptr;
PollerSync *pollerSync = nullptr;
void letPollerCatchUp() {
    // A session run directly on the test thread has no job and no poller, so there is nothing to
    // wait for and the call returns at once.
    if (runningHub != nullptr && runningHub->jobRunning())
        pollerSync->catchUp(200ms);
}

// Keeps the arguments even when the open is scripted to fail, so a test can check which device was
// asked for without running a whole session.
std::uint32_t fakeOpenIndex(std::uint32_t vendor, std::uint32_t product, std::uint32_t index) {
    script->openVendor = vendor;
    script->openProduct = product;
    script->openIndex = index;
    letPollerCatchUp();
    script->add("OpenIndex");
    return script->openOk ? 1 : 0;
}
// Traced whether or not the open succeeded, which lets the tests see that a failed open is still
// followed by a close.
std::uint32_t fakeClose() {
    script->add("Close");
    return 1;
}
std::uint32_t fakeSndTimeOut(std::uint32_t ms) {
    script->add("SetSndTimeOut " + std::to_string(ms));
    return 1;
}
std::uint32_t fakeRcvTimeOut(std::uint32_t ms) {
    script->add("SetRcvTimeOut " + std::to_string(ms));
    return 1;
}
std::uint32_t fakeSetRep(std::uint8_t *buffer, std::uint32_t length) {
    std::string entry = "SetRep";
    // Room for one formatted byte: a space, two hex digits and the terminating null.
    char hex[4];
    for (std::uint32_t i = 0; i < length; ++i) {
        std::snprintf(hex, sizeof hex, " %02X", buffer[i]);
        entry += hex;
    }
    // The bytes become part of the entry, so comparing a trace also checks the buffer. The bytes
    // 00 and 07 alone would give "SetRep 00 07".
    script->add(entry);
    return 1;
}
// Fills three places in the table below, so the trace can't tell which of them was called. The
// scripted steps do no transfers themselves, and an unexpected one shows up as an extra entry in a
// full trace comparison.
std::uint32_t fakeTransfer(std::uint8_t *, std::uint32_t) {
    script->add("transfer");
    return 1;
}
std::uint32_t fakeErrorCode() { return 0; }

// The entries are matched by position, so their order must follow the fields of LinkFunctions.
const LinkFunctions kFakeLink{fakeOpenIndex, fakeClose,  fakeSndTimeOut, fakeRcvTimeOut, fakeTransfer,
                              fakeTransfer,  fakeSetRep, fakeTransfer,   fakeErrorCode};

bool step(Session &, const char *name) {
    letPollerCatchUp();
    // Traced before the result is decided, so a failing step is the last step in the trace,
    // followed by the session's reaction to it.
    script->add(name);
    return script->failAt != name;
}

// The unary plus turns each lambda into a plain function pointer, which works only while the
// lambdas capture nothing. Like the table above, the entries are matched by position.
const LinkSteps kFakeSteps{
    +[](Session &s) {
        const bool ok = step(s, "CheckReceiver");
        if (!ok) {
            // The text comes from the step itself, so a test can see whether the session's
            // reaction keeps it or puts its own text in its place.
            s.appendLog(std::string_view("receiver says no\r\n"));
            if (script->receiverClearsJobOk)
                s.m_jobOk = false;
        }
        return ok;
    },
    +[](Session &s) { return step(s, "Handshake"); },
    +[](Session &s) { return step(s, "CheckDeviceAnswer"); },
    +[](Session &s) {
        const bool ok = step(s, "VersionGate");
        if (!ok)
            s.appendLog(std::string_view("gate says no\r\n"));
        return ok;
    },
    +[](Session &s) { return step(s, "EraseFlash"); },
    +[](Session &s) {
        script->statusAtWriteImage = s.m_status.load();
        const bool ok = step(s, "WriteImage");
        // Leaves 37 behind whether the step succeeds or fails. The 100 expected at FinishSession
        // and the LogReady expected after a failure must therefore be set after this step.
        s.storeStatus(37);
        return ok;
    },
    +[](Session &s) { return step(s, "WriteConfigPage"); },
    +[](Session &s) {
        script->statusAtFinish = s.m_status.load();
        // The result is dropped, since this step returns nothing: naming it in failAt would not
        // fail a session.
        step(s, "FinishSession");
        if (script->stopAtFinish)
            s.m_stop.store(true);
    },
};

class JobTest : public ::testing::Test {
protected:
    void SetUp() override {
        script = &scripted;
        runningHub = &hub;
        pollerSync = &sync;
        hub.setModelTable(kTestModels);
        // Both arguments get the same scripted steps, so wired and wireless sessions leave the
        // same step names in the trace.
        hub.setLinkSteps(&kFakeSteps, &kFakeSteps);
        hub.useLinkFunctions(kFakeLink);
        hub.setPauseFunction([this](unsigned ms) { onPause(ms); });
        hub.setPollSleepFunction([this] { sync.pollSleep(); });
        session.setModelTable(kTestModels);
        session.setLinkSteps(&kFakeSteps, &kFakeSteps);
        session.m_link = kFakeLink;
        session.setPauseFunction([this](unsigned ms) { onPause(ms); });
        std::vector<std::u16string> names;
        // Names are added in table order, so an index in the list is also a row in kTestModels,
        // and a Row constant can be used to select a model.
        for (const ModelRecord &row : kTestModels)
            names.push_back(U(row.modelName));
        window.setListForTest(IDC_MODEL, names, RowLocked);
        window.setListForTest(IDC_INDEX, {u"1", u"2"}, 0);
        window.setText(IDC_FREQ, u"2048");
        window.setText(IDC_BEEP_LEN, u"100");
        // A marker: it survives if the job leaves the panel alone and is replaced by "Locked V1"
        // if the model's defaults are restored.
        window.setText(IDC_VERSION, u"operator's text");
        window.setChecked(IDC_USE_DEFAULTS, true);
    }
    void TearDown() override {
        // The stop is requested before the pause is released; the other way round, a held job
        // could start another round. The script pointers are cleared last, because the fakes use
        // them on the job's threads until the job has ended.
        hub.requestStop(JobEndReason::Stopped);
        releasePause();
        EXPECT_TRUE(hub.waitForJobFor(20s));
        script = nullptr;
        runningHub = nullptr;
        pollerSync = nullptr;
    }

    // A recorded pause: no time passes, but the poller gets to show the last request, as it
    // does in the real pause. A test may hold the job inside a pause.
    void onPause(unsigned ms) {
        // Traced before the hold, so a test that sees this entry knows the job has reached the
        // pause and stays there until it is released.
        scripted.add("pause " + std::to_string(ms));
        // Runs before the hold and on the pausing thread, so a stop set here is already visible
        // when the pause returns.
        if (pauseHook)
            pauseHook(ms);
        std::unique_lock lock(holdMutex);
        // Returns at once when pauses aren't held. The 20 s limit keeps a test that fails before
        // releasing from hanging the job for good.
        holdSignal.wait_for(lock, 20s, [this] { return !holdPauses; });
        // Released before the poller gets its turn, so holdPause and releasePause don't have to
        // wait for that.
        lock.unlock();
        letPollerCatchUp();
    }
    // Called before the job is started where a test must catch its first pause, as a running job
    // could already be past it.
    void holdPause() {
        std::lock_guard lock(holdMutex);
        holdPauses = true;
    }
    void releasePause() {
        {
            std::lock_guard lock(holdMutex);
            holdPauses = false;
        }
        holdSignal.notify_all();
    }
    // Bounded wait for a condition the job makes true.
    template <typename Condition>
    bool eventually(Condition condition) {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        // The condition is checked before the deadline, so it is tried at least once and one that
        // already holds costs no sleep. False means it was still unmet after 20 s.
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }
    // One session on the test thread, as the job thread would run it.
    void runSession(LinkMode mode) {
        // The number is stored unchecked, which lets a test pass a mode that doesn't exist, such
        // as LinkMode(2).
        session.m_mode = std::uint8_t(mode);
        session.m_jobOk = true;
        session.m_stop = false;
        session.m_status = StatusCode::Idle;
        // A marker text: finding it after the run proves that the session left the log untouched.
        session.replaceLog(std::string_view("previous\r\n"));
        // Set again because replacing the log may leave another status behind. After this, a
        // status other than Idle comes from the session itself.
        session.m_status = StatusCode::Idle;
        session.run();
    }
    // Copies the log under the session's own log lock.
    std::u16string log() {
        std::lock_guard lock(session.m_logLock);
        return session.m_log;
    }

    // Order matters here: members are built from top to bottom and destroyed in reverse. The hub
    // and the session use the script, window and sync declared above them, so they must go first.
    Script scripted;
    RecordingWindow window;
    PollerSync sync;
    Hub hub{window};
    // The device session alone, over the same window and scripted link: no job, no poller.
    DeviceSession session{window};
    std::function<void(unsigned)> pauseHook;
    std::mutex holdMutex;
    std::condition_variable holdSignal;
    bool holdPauses = false;
};

using Trace = std::vector<std::string>;
// A wired open is followed by both timeouts of 500. The wireless traces go straight from OpenIndex
// to the first step.
const Trace kWiredOpen = {"OpenIndex", "SetSndTimeOut 500", "SetRcvTimeOut 500"};
// Takes the left side by value and extends the copy, so shared prefixes stay unchanged. kWiredOpen
// + Trace{"Close"} has four entries.
Trace operator+(Trace a, const Trace &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST_F(JobTest, EachFailureHasItsTextFlagsAndPauses) {
    struct Case {
        const char *name;
        LinkMode mode;
        bool openOk;
        const char *failAt;
        Trace trace;
        std::optional<const char *> log; // nullopt: m_log untouched
        bool jobOk;
        bool stop;
    };
    // The steps up to and including the gate, shared by each case that fails at the gate or later.
    const Trace toGate = {"CheckReceiver", "Handshake", "CheckDeviceAnswer", "VersionGate"};
    // Reactions differ by step. A silent wired open changes nothing, a failed handshake clears
    // m_jobOk but adds no pause, and a wireless open or receiver failure sets m_stop. From the
    // device answer on, a failure pauses 1000 and lets the job go on. At the gate the log is kept;
    // an unanswered step replaces it, so "发现设备" is gone.
    const Case cases[] = {
        {"wired open", LinkMode::Wired, false, "", {"OpenIndex", "Close"}, std::nullopt, true, false},
        {"wireless open", LinkMode::Wireless, false, "", {"OpenIndex", "Close"}, "请先连接dongle到电脑", false, true},
        {"receiver",
         LinkMode::Wireless,
         true,
         "CheckReceiver",
         {"OpenIndex", "CheckReceiver", "SetRep 00 07 00 00 00 00 00 00 00", "Close", "pause 500"},
         "receiver says no\r\n",
         true,
         true},
        {"handshake", LinkMode::Wired, true, "Handshake", kWiredOpen + Trace{"CheckReceiver", "Handshake", "Close"},
         "发现设备\r\n", false, false},
        {"device answer", LinkMode::Wired, true, "CheckDeviceAnswer",
         kWiredOpen + Trace{"CheckReceiver", "Handshake", "CheckDeviceAnswer", "Close", "pause 1000"}, "设备无应答",
         true, false},
        {"gate", LinkMode::Wired, true, "VersionGate", kWiredOpen + toGate + Trace{"Close", "pause 1000"},
         "发现设备\r\ngate says no\r\n", true, false},
        {"erase", LinkMode::Wired, true, "EraseFlash", kWiredOpen + toGate + Trace{"EraseFlash", "Close", "pause 1000"},
         "设备无应答", true, false},
        {"image", LinkMode::Wired, true, "WriteImage",
         kWiredOpen + toGate + Trace{"EraseFlash", "WriteImage", "Close", "pause 1000"}, "设备无应答", true, false},
        {"page", LinkMode::Wired, true, "WriteConfigPage",
         kWiredOpen + toGate + Trace{"EraseFlash", "WriteImage", "WriteConfigPage", "Close", "pause 1000"},
         "设备无应答", true, false},
        {"wireless gate", LinkMode::Wireless, true, "VersionGate",
         Trace{"OpenIndex"} + toGate + Trace{"Close", "pause 1000"}, "gate says no\r\n", true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // One script and one session serve all cases, so the trace must start empty. The flags,
        // status and log are reset by runSession.
        scripted.trace.clear();
        scripted.openOk = c.openOk;
        scripted.failAt = c.failAt;
        const std::uint32_t countBefore = session.m_count;
        runSession(c.mode);
        EXPECT_EQ(scripted.calls(), c.trace);
        EXPECT_EQ(log(), c.log ? U(*c.log) : u"previous\r\n");
        // Idle in the wired open case means that the window gets nothing to show while no device
        // is connected.
        EXPECT_EQ(session.m_status.load(), c.log ? StatusCode::LogReady : StatusCode::Idle);
        EXPECT_EQ(session.m_jobOk, c.jobOk);
        EXPECT_EQ(session.m_stop.load(), c.stop);
        EXPECT_EQ(session.m_count.load(), countBefore);
    }
}

TEST_F(JobTest, OpensTheModesDeviceAtIndexOne) {
    // A failed open ends the session right after the call, which is enough to check its arguments.
    scripted.openOk = false;
    runSession(LinkMode::Wired);
    EXPECT_EQ(scripted.openVendor, 0x0483u);
    EXPECT_EQ(scripted.openProduct, 0x5761u);
    EXPECT_EQ(scripted.openIndex, 1u);
    runSession(LinkMode::Wireless);
    EXPECT_EQ(scripted.openVendor, 0x0145u);
    EXPECT_EQ(scripted.openProduct, 0x0012u);
    EXPECT_EQ(scripted.openIndex, 1u);
    // Cleared so that an empty trace proves the unknown mode called nothing, not even Close. The
    // open arguments can't show this, since they still hold the wireless values.
    scripted.trace.clear();
    runSession(LinkMode(2)); // no such mode: nothing is opened
    EXPECT_TRUE(scripted.calls().empty());
}

TEST_F(JobTest, ReceiverFailureKeepsWhatTheStepDidToJobOk) {
    scripted.failAt = "CheckReceiver";
    // The failure table has m_jobOk still true after a receiver failure. Here the step clears it
    // and it stays false, so the session must leave the flag to the step, while m_stop is set in
    // both cases.
    scripted.receiverClearsJobOk = true;
    runSession(LinkMode::Wireless);
    EXPECT_FALSE(session.m_jobOk);
    EXPECT_TRUE(session.m_stop);
}

TEST_F(JobTest, CompletedDeviceCountsAndWaitsAtMostOneSecond) {
    for (LinkMode mode : {LinkMode::Wired, LinkMode::Wireless}) {
        SCOPED_TRACE(int(mode));
        scripted.trace.clear();
        // Read again for each mode, because the session keeps counting: wired goes from 0 to 1,
        // wireless from 1 to 2.
        const std::uint32_t before = session.m_count;
        runSession(mode);
        const Trace open = mode == LinkMode::Wired ? kWiredOpen : Trace{"OpenIndex"};
        // The wait after success is made of five pauses of 200, 1000 in all, so a stop can be
        // noticed between them. Close comes after the wait, not before.
        const Trace rest = {"CheckReceiver", "Handshake",       "CheckDeviceAnswer", "VersionGate", "EraseFlash",
                            "WriteImage",    "WriteConfigPage", "FinishSession",     "pause 200",   "pause 200",
                            "pause 200",     "pause 200",       "pause 200",         "Close"};
        EXPECT_EQ(scripted.calls(), open + rest);
        EXPECT_EQ(scripted.statusAtWriteImage, 0);
        // WriteImage left 37 behind, so the session itself must have raised the status to 100
        // before finishing.
        EXPECT_EQ(scripted.statusAtFinish, 100);
        EXPECT_EQ(session.m_count.load(), before + 1);
        EXPECT_EQ(session.m_status.load(), StatusCode::JobPromptReq);
        // The wireless log is empty, not "previous": an opened device clears the old log, and just
        // the wired link adds the found text.
        EXPECT_EQ(log(), mode == LinkMode::Wired ? U("发现设备\r\n") : u"");
        EXPECT_TRUE(session.m_jobOk);
    }
}

TEST_F(JobTest, StopDuringTheWaitAfterSuccessEndsItAtOnce) {
    pauseHook = [this](unsigned ms) {
        // Stops within the first pause of the wait, so one of the five possible pauses is made and
        // Close follows directly.
        if (ms == 200)
            session.m_stop = true;
    };
    runSession(LinkMode::Wired);
    const Trace calls = scripted.calls();
    // Without at least two entries, calls.end() - 2 below would point before the start.
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(Trace(calls.end() - 2, calls.end()), (Trace{"pause 200", "Close"}));
    EXPECT_EQ(scripted.count("pause 200"), 1);
    // The count starts at 0, so the stop cuts the wait short but the finished device still counts.
    EXPECT_EQ(session.m_count.load(), 1u);
}

// The record of a session alone: the step that failed, the reason the job's reaction names
// where the step named none, and whether the device was counted; sessions are numbered within
// the job.
TEST_F(JobTest, TheSessionsRecordNamesTheFailedStepAndTheReactionsReason) {
    struct Case {
        const char *failAt;
        std::optional<SessionStep> step; // none: updated
        std::optional<Reason> reason;
    };
    // The scripted steps just return false and name no reason, so each reason expected here has to
    // come from the session. The last row has no failing step and is the updated device.
    const Case cases[] = {
        {"Handshake", SessionStep::Handshake, Reason::HandshakeFailed},
        {"CheckDeviceAnswer", SessionStep::CheckDeviceAnswer, Reason::NoAnswer},
        {"VersionGate", SessionStep::VersionGate, Reason::GateRefused},
        {"EraseFlash", SessionStep::EraseFlash, Reason::EraseFailed},
        {"WriteImage", SessionStep::WriteImage, Reason::WriteFailed},
        {"WriteConfigPage", SessionStep::WriteConfigPage, Reason::PageWriteFailed},
        {"", std::nullopt, std::nullopt},
    };
    std::vector<DeviceOutcome> outcomes;
    session.setOutcomeListener([&](const DeviceOutcome &outcome) {
        outcomes.push_back(outcome);
        // True tells the session that the record was kept; a listener returning false is tested
        // separately.
        return true;
    });
    // Called once before all cases, so their sessions are numbered 1 to 7 without a restart.
    session.beginJob();
    unsigned number = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.failAt);
        outcomes.clear();
        scripted.failAt = c.failAt;
        const std::uint32_t before = session.m_count;
        runSession(LinkMode::Wired);
        ASSERT_EQ(outcomes.size(), 1u);
        const DeviceOutcome &outcome = outcomes[0];
        EXPECT_EQ(outcome.session, ++number);
        EXPECT_EQ(outcome.modelName, "LOCKED");
        EXPECT_EQ(outcome.link, LinkMode::Wired);
        // Must match before the failure is read below, since an updated device has none.
        ASSERT_EQ(outcome.failure.has_value(), c.step.has_value());
        if (c.step) {
            EXPECT_EQ(outcome.failure->step, *c.step);
            EXPECT_EQ(outcome.failure->reason, c.reason);
        }
        // The first six cases fail and leave the count at 0; the last one raises it from 0 to 1,
        // and the record already carries the new total.
        const std::uint32_t after = before + (c.step ? 0u : 1u);
        EXPECT_EQ(outcome.counted, !c.step);
        EXPECT_EQ(outcome.count, after);
        EXPECT_EQ(session.m_count.load(), after);
        EXPECT_FALSE(session.recordLost());
    }
    // A wired poll that finds no device is no session.
    outcomes.clear();
    scripted.openOk = false;
    runSession(LinkMode::Wired);
    EXPECT_TRUE(outcomes.empty());
    scripted.openOk = true;
    // Starts the numbering again: after the seven sessions above, the next one is number 1.
    session.beginJob();
    runSession(LinkMode::Wired);
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0].session, 1u);
}

TEST_F(JobTest, ARecordThatCannotBeKeptStopsTheJobThroughItsFailureStop) {
    int stops = 0;
    // Stands in for the job: the session calls it instead of setting m_stop itself.
    session.setFailureStop([&] { ++stops; });
    session.setOutcomeListener([](const DeviceOutcome &) { return false; });
    session.beginJob();
    // The lost record must stop the job after a completed session as well as after a refused one.
    for (const char *failAt : {"", "VersionGate"}) {
        SCOPED_TRACE(failAt);
        // Reset for each session, as each lost record has to call the failure stop exactly once.
        stops = 0;
        scripted.trace.clear();
        scripted.failAt = failAt;
        runSession(LinkMode::Wired);
        EXPECT_TRUE(session.recordLost());
        EXPECT_EQ(stops, 1);
        EXPECT_FALSE(session.m_stop.load()); // the job decides how it stops
        EXPECT_EQ(session.m_count.load(), 0u);
        EXPECT_EQ(scripted.count("Close"), 1);
        EXPECT_EQ(scripted.count("pause 200"), 0); // no wait for a device that is not counted
    }
    // A lost record stays marked until the next job begins, which clears it.
    session.beginJob();
    EXPECT_FALSE(session.recordLost());
}

TEST_F(JobTest, StopPressedDuringASessionStillShowsTheDeviceCount) {
    // The wait after the device is skipped, so the job prompt follows the device-done request
    // at once; the count box and the total line must still appear for the counted device.
    scripted.stopAtFinish = true;
    hub.OnStartStop();
    ASSERT_TRUE(hub.waitForJobFor(20s));
    // Exactly one: the stop set in FinishSession must also keep the job from opening a second
    // session.
    EXPECT_EQ(hub.count(), 1u);
    EXPECT_EQ(window.text(IDC_COUNT), u"1");
    const auto messages = window.messages();
    EXPECT_NE(std::find(messages.begin(), messages.end(), U("共更新1个设备\r\n")), messages.end());
}

TEST_F(JobTest, JobUpdatesDevicesUntilStoppedThenRestoresTheModelDefaults) {
    hub.OnStartStop();
    EXPECT_TRUE(hub.jobRunning());
    EXPECT_EQ(window.text(IDC_START), U("点击停止"));
    // Waiting for the second device proves that the job goes on by itself after the first.
    ASSERT_TRUE(eventually([&] { return hub.count() >= 2; }));
    // Locked while it runs; the device index list is not the panel's.
    for (int control : {IDC_MODEL, IDC_CHANNEL, IDC_FREQ, IDC_CONFIG_ONLY, IDC_USE_DEFAULTS})
        EXPECT_EQ(window.enabled(control), 0) << control;

    // The same button stops a running job. The call returns before the job has ended, so the test
    // waits before it checks the window.
    hub.OnStartStop();
    ASSERT_TRUE(hub.waitForJobFor(20s));
    EXPECT_EQ(window.jobsEnded(), 1);
    EXPECT_EQ(window.text(IDC_START), U("开始更新"));
    // The operator's text from SetUp is gone: after this job the panel is filled again from the
    // model.
    EXPECT_EQ(window.text(IDC_VERSION), u"Locked V1");
    EXPECT_EQ(window.enabled(IDC_CHANNEL), 1);
    EXPECT_EQ(window.enabled(IDC_MODEL), 0); // mask 0

    const auto messages = window.messages();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.front(), u"job locked");
    // Refilling the panel at the end selects the model again, which puts its selection message
    // last.
    EXPECT_EQ(messages.back(), u"select locked");
    const auto shown = [&](const std::u16string &text) {
        return std::find(messages.begin(), messages.end(), text) != messages.end();
    };
    EXPECT_TRUE(shown(U("共更新1个设备\r\n")));
    EXPECT_TRUE(shown(U("共更新2个设备\r\n")));
    EXPECT_TRUE(shown(U("当前进度 0%")));
    // Compared with the hub's count and not with 2, because the job may finish more devices before
    // it notices the stop.
    EXPECT_EQ(window.text(IDC_COUNT), Utf16FromUtf8(std::to_string(hub.count())));
    // Every session ends with Close and is followed by the job's own 200 ms pause.
    const Trace calls = scripted.calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back(), "pause 200");
    // Stops one entry short so that calls[i + 1] exists. The last entry was already checked to be
    // a pause, so no Close is skipped.
    for (std::size_t i = 0; i + 1 < calls.size(); ++i)
        if (calls[i] == "Close") {
            EXPECT_EQ(calls[i + 1], "pause 200") << i;
        }
}

TEST_F(JobTest, StopPressLeavesTheCaptionToTheJobThread) {
    scripted.openOk = false;
    // Set before the start, so the job is caught in its first pause and can't act on the stop
    // until it is released.
    holdPause();
    hub.OnStartStop();
    ASSERT_TRUE(eventually([&] { return scripted.count("pause 200") >= 1; }));
    hub.OnStartStop();
    EXPECT_TRUE(hub.stopRequested());
    EXPECT_TRUE(hub.jobRunning());
    // The job is still held, so a caption changed by the button press itself would show here.
    EXPECT_EQ(window.text(IDC_START), U("点击停止"));
    releasePause();
    ASSERT_TRUE(hub.waitForJobFor(20s));
    EXPECT_EQ(window.text(IDC_START), U("开始更新"));
    // No device, no message: the job prompt stayed until the panel was refilled.
    const auto messages = window.messages();
    // The whole list is compared, so a message from any of the failed opens would be noticed.
    EXPECT_EQ(messages, (std::vector<std::u16string>{u"job locked", u"select locked"}));
}

TEST_F(JobTest, SilentHandshakeFailuresKeepTheOperatorsPanel) {
    scripted.failAt = "Handshake";
    hub.OnStartStop();
    // Three handshakes show that a failed one doesn't end the job: it keeps trying until it is
    // stopped.
    ASSERT_TRUE(eventually([&] { return scripted.count("Handshake") >= 3; }));
    hub.OnStartStop();
    ASSERT_TRUE(hub.waitForJobFor(20s));
    // A failed handshake clears m_jobOk, and the job then ends without restoring the model's
    // defaults. The controls are still enabled again and the caption is reset, as checked below.
    EXPECT_EQ(window.text(IDC_VERSION), u"operator's text");
    EXPECT_NE(window.messages().back(), u"select locked");
    EXPECT_EQ(window.text(IDC_START), U("开始更新"));
    EXPECT_EQ(window.enabled(IDC_CHANNEL), 1);
}

TEST_F(JobTest, WirelessJobWithoutReceiverEndsAndKeepsItsMessage) {
    // This model uses the wireless link, where a failed open stops the job. With the wired model
    // the same failure would be polled again and again.
    window.setSelection(IDC_MODEL, RowRadioOther);
    scripted.openOk = false;
    hub.OnStartStop();
    ASSERT_TRUE(hub.waitForJobFor(20s));
    // One attempt, and no stop from the test: the job ended by itself.
    EXPECT_EQ(scripted.count("OpenIndex"), 1);
    EXPECT_EQ(window.messages().back(), U("请先连接dongle到电脑"));
    EXPECT_EQ(window.text(IDC_VERSION), u"operator's text");
    EXPECT_EQ(window.text(IDC_START), U("开始更新"));
    EXPECT_EQ(window.enabled(IDC_CHANNEL), 1);
}

TEST_F(JobTest, DamagedCatalogueEndsEveryJobAtOnceWithoutRestoringTheWindow) {
    hub.setImageTableCheck([] { return false; });
    // The caption still offers a stop after the first press. The second press must nevertheless
    // start a new job and not count as a stop, which jobsEnded shows by reaching 2.
    for (int press = 1; press <= 2; ++press) {
        SCOPED_TRACE(press);
        hub.OnStartStop();
        ASSERT_TRUE(hub.waitForJobFor(20s));
        EXPECT_EQ(window.jobsEnded(), press);
        EXPECT_EQ(window.messages().back(), U("本程序已损坏!"));
        EXPECT_EQ(window.text(IDC_START), U("点击停止"));
        // The controls locked at the start stay locked, unlike after a job that ended in the usual
        // way.
        EXPECT_EQ(window.enabled(IDC_CHANNEL), 0);
        EXPECT_EQ(scripted.count("OpenIndex"), 0);
    }
}

TEST_F(JobTest, RefusedSettingsStartNothing) {
    window.setText(IDC_FREQ, u"49");
    // Set beforehand, so the check below can tell a caption left alone from one that was never
    // set.
    window.setText(IDC_START, U("开始更新"));
    hub.OnStartStop();
    EXPECT_FALSE(hub.jobRunning());
    EXPECT_FALSE(hub.jobThreadHeld());
    EXPECT_EQ(window.text(IDC_START), U("开始更新"));
    // No control was even briefly disabled: the settings are checked before the panel is locked.
    EXPECT_TRUE(window.enableOrder().empty());
    ASSERT_EQ(window.boxes().size(), 1u);
    EXPECT_EQ(window.boxes()[0].text, U("声音频率无效"));
}

TEST_F(JobTest, StartSaysWhatHappenedAndTheHubWhyTheJobEnded) {
    // Refused: the settings check's own text, and no job.
    window.setText(IDC_FREQ, u"");
    // An empty frequency gets a different text from one out of range, such as the 49 in the
    // previous test.
    StartOutcome start = hub.OnStartStop();
    EXPECT_EQ(start.result, StartResult::Refused);
    EXPECT_EQ(start.text, U("请设置声音频率"));
    EXPECT_EQ(hub.lastJobEnd().reason, JobEndReason::Refused);
    window.setText(IDC_FREQ, u"2048");

    // Started, then stopped by the button: the second press only asks for the stop.
    holdPause();
    EXPECT_EQ(hub.OnStartStop().result, StartResult::Started);
    // The job must be inside its pause before the second press, or it could end before the later
    // reason is given.
    ASSERT_TRUE(eventually([&] { return scripted.count("pause 200") >= 1; }));
    EXPECT_EQ(hub.OnStartStop().result, StartResult::StopRequested);
    hub.requestStop(JobEndReason::TimeOut); // a later reason does not replace the first
    releasePause();
    ASSERT_TRUE(hub.waitForJobFor(20s));
    EXPECT_EQ(hub.lastJobEnd().reason, JobEndReason::Stopped);

    // Stopped by a front end's own rule.
    holdPause();
    EXPECT_EQ(hub.OnStartStop().result, StartResult::Started);
    ASSERT_TRUE(eventually([&] { return scripted.count("pause 200") >= 2; }));
    hub.requestStop(JobEndReason::Devices);
    releasePause();
    ASSERT_TRUE(hub.waitForJobFor(20s));
    EXPECT_EQ(hub.lastJobEnd().reason, JobEndReason::Devices);

    // A failure that ends the job, with the text it ended on.
    window.setSelection(IDC_MODEL, RowRadioOther);
    scripted.openOk = false;
    EXPECT_EQ(hub.OnStartStop().result, StartResult::Started);
    ASSERT_TRUE(hub.waitForJobFor(20s));
    // No stop was requested here, so the reason comes from the session's own failure, along with
    // the text shown to the operator.
    EXPECT_EQ(hub.lastJobEnd().reason, JobEndReason::Failure);
    EXPECT_EQ(hub.lastJobEnd().text, U("请先连接dongle到电脑"));

    // A damaged catalogue is the start's outcome.
    hub.setImageTableCheck([] { return false; });
    EXPECT_EQ(hub.OnStartStop().result, StartResult::Damaged);
    // A job has run even though the start reports the damage, so its end must be awaited before
    // the reason is read.
    ASSERT_TRUE(hub.waitForJobFor(20s));
    EXPECT_EQ(hub.lastJobEnd().reason, JobEndReason::Damaged);

    // No comm: nothing starts.
    RecordingWindow other;
    // This hub was never given link functions, so the start is turned down before any job exists,
    // and the reason is kept all the same.
    Hub unbound(other);
    EXPECT_EQ(unbound.OnStartStop().result, StartResult::NoComm);
    EXPECT_FALSE(unbound.jobRunning());
    EXPECT_EQ(unbound.lastJobEnd().reason, JobEndReason::NoComm);
}

TEST_F(JobTest, EveryDeviceSessionIsRecordedBeforeACountedDeviceIsCounted) {
    // Sessions: updated, then refused by the gate, then a silent handshake failure.
    std::vector<DeviceOutcome> outcomes;
    std::vector<std::uint32_t> countWhenReported;
    // The listener also directs the job: each report sets how the next session fails, and the
    // third asks for the stop. Without that stop the failed handshakes would go on without end.
    hub.setOutcomeListener([&](const DeviceOutcome &outcome) {
        outcomes.push_back(outcome);
        countWhenReported.push_back(hub.count());
        if (outcomes.size() == 1)
            scripted.failAt = "VersionGate";
        else if (outcomes.size() == 2)
            scripted.failAt = "Handshake";
        else
            hub.requestStop(JobEndReason::Stopped);
        return true;
    });
    hub.OnStartStop();
    ASSERT_TRUE(hub.waitForJobFor(20s));
    ASSERT_EQ(outcomes.size(), 3u);
    EXPECT_EQ(outcomes[0].session, 1u);
    EXPECT_FALSE(outcomes[0].failure.has_value());
    EXPECT_TRUE(outcomes[0].counted);
    EXPECT_EQ(outcomes[0].count, 1u);
    EXPECT_EQ(countWhenReported[0], 0u); // on its way to the disk before the count grows
    EXPECT_EQ(outcomes[0].modelName, "LOCKED");
    EXPECT_EQ(outcomes[0].texts, (std::vector<std::u16string>{U("发现设备\r\n")}));
    // Steps that name no reason get their step's from the job's reaction.
    ASSERT_TRUE(outcomes[1].failure.has_value());
    EXPECT_EQ(outcomes[1].failure->step, SessionStep::VersionGate);
    EXPECT_EQ(outcomes[1].failure->reason, Reason::GateRefused);
    EXPECT_FALSE(outcomes[1].counted);
    // An uncounted session still reports the total so far, here the 1 from the first device, not
    // 0.
    EXPECT_EQ(outcomes[1].count, 1u);
    ASSERT_TRUE(outcomes[2].failure.has_value());
    EXPECT_EQ(outcomes[2].failure->step, SessionStep::Handshake);
    EXPECT_EQ(outcomes[2].failure->reason, Reason::HandshakeFailed);
    EXPECT_EQ(outcomes[2].session, 3u);
    EXPECT_EQ(hub.count(), 1u);
}

TEST_F(JobTest, AnOutcomeThatCannotBeKeptStopsTheJobAndTheDeviceIsNotCounted) {
    hub.setOutcomeListener([](const DeviceOutcome &) { return false; });
    hub.OnStartStop();
    ASSERT_TRUE(hub.waitForJobFor(20s));
    EXPECT_EQ(hub.count(), 0u);
    // The device was completely updated, so the count of 0 comes from the lost record and not from
    // a failed step.
    EXPECT_EQ(scripted.count("FinishSession"), 1); // the session ran to its end
    EXPECT_EQ(scripted.count("OpenIndex"), 1);
    // Failure and not Stopped, because nobody asked for a stop; the lost record ended the job
    // after one device.
    EXPECT_EQ(hub.lastJobEnd().reason, JobEndReason::Failure);
}

TEST_F(JobTest, CloseWaitsForTheJobWithoutBlockingThenUnloads) {
    scripted.openOk = false;
    holdPause();
    hub.OnStartStop();
    ASSERT_TRUE(eventually([&] { return scripted.count("pause 200") >= 1; }));
    EXPECT_FALSE(hub.requestClose()); // returns at once: the job still runs
    EXPECT_TRUE(hub.stopRequested());
    // Refused while the job runs, and the link must stay bound since the job still uses it.
    EXPECT_FALSE(hub.finishClose());
    EXPECT_TRUE(hub.linkBound());
    releasePause();
    // Waits for the notice the window gets at the job's end; after it, finishClose must succeed
    // and give up the thread, the link and the library.
    ASSERT_TRUE(window.waitForJobsEnded(1));
    EXPECT_TRUE(hub.finishClose());
    EXPECT_FALSE(hub.jobThreadHeld());
    EXPECT_FALSE(hub.linkBound());
    EXPECT_FALSE(hub.libraryLoaded());
}

TEST_F(JobTest, CloseWithoutJobFinishesAtOnce) {
    // True says that there is no job to wait for, so finishClose can follow at once. TearDown then
    // asks the closed hub to stop and wait, which must work without a job.
    EXPECT_TRUE(hub.requestClose());
    EXPECT_TRUE(hub.finishClose());
    EXPECT_FALSE(hub.linkBound());
}

} // namespace
} // namespace kestrel::test
