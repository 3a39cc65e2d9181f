// A whole kestrel-cli run in process: the real runner, terminal window and hub over a test
// model table, a link that opens (or not) on demand, and device steps that stand in for a
// scanner and record what the job read from the window.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <filesystem>
#include <process.h>
#endif

#include "kestrel/cli/Runner.h"
#include "kestrel/link/LinkSteps.h"

namespace kestrel::cli {
namespace {

std::string_view kInterfaces[] = {"USB键盘", "UART接口", ""};

#ifdef _WIN32
// Windows' C library has no memory streams, and its tmpfile() names files by a counter of its
// own, so test processes running side by side can collide: a file named after this process.
std::FILE *ScratchFile(std::filesystem::path &path) {
    // The process id tells apart processes that run side by side, the counter tells apart runs
    // inside one process: the first file ends in -0.txt, the next in -1.txt. The path goes back
    // through the reference because the caller has to remove the file.
    static std::atomic<unsigned> serial{0};
    path = std::filesystem::temp_directory_path() /
           ("kestrel-cli-test-" + std::to_string(_getpid()) + "-" + std::to_string(serial++) + ".txt");
    // Opened for writing and reading, since the caller reads the text back through the same
    // stream. Binary mode keeps line ends as written, which matters for an expected message that
    // contains \r\n. A null return is left for the caller to report.
    return std::fopen(path.string().c_str(), "w+b");
}
#endif

// Indexes into kModels, so the order here must follow the order of the rows there.
enum Row { RowLocked, RowAllBits, RowRadio };
// The tests spell out values from these rows, so a change here has to be carried over to them. The
// fourth value is the option mask: 0x000 keeps the option controls disabled, 0xFFF enables them.
// Row 0 is the one a run without --model uses. The number of rows matters too, as --model 3 must
// be refused with "rows 0..2".
const ModelRecord kModels[] = {
    {0, 7, 0, 0x000, "LOCKED", 1, 2048, kInterfaces, "Locked V1", "20171123", "select locked", "job locked"},
    {0, 7, 0, 0xFFF, "ALLBITS", 0, 4000, kInterfaces, "All V2", "20200101", "select all", "job all"},
    {1, 2, 0, 0xFFF, "RADIO", 0, 2500, kInterfaces, "Radio V4", "20190306", "select radio", "job radio"},
};

// What a session read from the window, taken when the device session starts.
struct Snapshot {
    // The indexes start at -1 so that one left unread cannot pass for the valid first entry, 0.
    int model = -1;
    std::u16string freq, beepLen, date, version, channel;
    int iface = -1, baud = -1, language = -1;
    bool force = false, configOnly = false, longPress = false, useDefaults = false;
};

// State shared between the test, the callbacks given to the runner and the fake link steps. It is
// global because the steps are plain functions with no argument to carry it. The flags are atomic
// since one thread waits in a loop for another to change them.
struct Device {
    // Guards sessions only; the flags below are used without it.
    std::mutex lock;
    std::vector<Snapshot> sessions;
    std::atomic<bool> opens{true};
    // True from the moment Write has stored its 0 progress until just before it returns.
    std::atomic<bool> writing{false};
    // While false, Write stays in its first loop, which has no time limit: a test that clears it
    // must also arrange for it to be set again during the run.
    std::atomic<bool> releaseWrite{true};
    std::atomic<bool> openAfterOutput{false}; // the device arrives once output has begun
    std::atomic<bool> outputBegun{false};
    std::atomic<bool> halfwayShown{false}; // the output holds the 50 % progress
} g_device;

// Plays the arrival of a device: a nonzero result means one was opened, 0 that none is there. With
// openAfterOutput set it first waits for outputBegun, for 5 s at most, and then answers by opens
// either way.
std::uint32_t Open(std::uint32_t, std::uint32_t, std::uint32_t) {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (g_device.openAfterOutput.load() && !g_device.outputBegun.load() && std::chrono::steady_clock::now() < giveUp)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return g_device.opens.load() ? 1 : 0;
}
// Used for both Close and GetErrorCode, which share this signature.
std::uint32_t Done() { return 1; }
std::uint32_t TimeOut(std::uint32_t) { return 1; }
// Used for the four data calls. It reports 1 and leaves the buffer as it was, so nothing a test
// checks may depend on received bytes.
std::uint32_t Transfer(std::uint8_t *, std::uint32_t) { return 1; }

// Runs as the first step of a session and copies the panel into a Snapshot, which is how the tests
// learn what the job would have worked with. The cast is unchecked, so this step may only be
// installed where the session is a DeviceSession.
bool Record(Session &session) {
    WindowSeam &w = static_cast<DeviceSession &>(session).window();
    Snapshot s;
    s.model = w.selection(IDC_MODEL);
    s.freq = w.text(IDC_FREQ);
    s.beepLen = w.text(IDC_BEEP_LEN);
    s.date = w.text(IDC_DATE);
    s.version = w.text(IDC_VERSION);
    s.channel = w.text(IDC_CHANNEL);
    s.iface = w.selection(IDC_IFACE);
    s.baud = w.selection(IDC_BAUD);
    s.language = w.selection(IDC_LANG);
    s.force = w.checked(IDC_FORCE);
    s.configOnly = w.checked(IDC_CONFIG_ONLY);
    s.longPress = w.checked(IDC_LONG_PRESS);
    s.useDefaults = w.checked(IDC_USE_DEFAULTS);
    // Locked only after the window has been read, so a snapshot appears in the list complete or
    // not at all. A test that sees the list become non-empty therefore knows the whole panel was
    // read.
    std::lock_guard guard(g_device.lock);
    g_device.sessions.push_back(s);
    return true;
}
bool Pass(Session &) { return true; }
// Stands for the long image write and gives tests two places to hold it: before the progress moves
// on from 0, through releaseWrite, and at 50 until the output has shown it.
bool Write(Session &session) {
    session.storeStatus(0);
    // Raised before the wait, so that a test watching this flag can act while the write is held.
    g_device.writing.store(true);
    while (!g_device.releaseWrite.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    session.storeStatus(50);
    // Held until the poller has shown it (bounded: an output style may show no progress).
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    // halfwayShown is cleared in SetUp and not between sessions, so once 50 % has been printed,
    // later sessions of the same test pass here without waiting.
    while (!g_device.halfwayShown.load() && std::chrono::steady_clock::now() < giveUp)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Cleared as the last act, so finding it false after a run that recorded a session shows that
    // the write was not cut short.
    g_device.writing.store(false);
    return true;
}
void Finish(Session &) {}

// The entries are positional. Record comes first, so a session is on record before Write begins.
const LinkSteps kSteps{Record, Pass, Pass, Pass, Pass, Write, Pass, Finish};

// What one run left behind: exit code, standard output text and message text. The code stays -1 if
// the run could not be started.
struct Outcome {
    int code = -1;
    std::string out;
    std::string messages;
};

class CliRun : public ::testing::Test {
protected:
    // g_device outlives a single test, so leftovers of the previous one are cleared here. This
    // happens once per test and not per run: a test that calls run several times keeps collecting
    // sessions and keeps the flags it has changed.
    void SetUp() override {
        std::lock_guard guard(g_device.lock);
        g_device.sessions.clear();
        g_device.opens = true;
        g_device.releaseWrite = true;
        g_device.openAfterOutput = false;
        g_device.outputBegun = false;
        g_device.halfwayShown = false;
    }

    // Does one complete run: parses the arguments, wires the runner to the fakes, lets RunCli work
    // until the job is over and then collects the messages. extra can adjust the hub after the
    // standard set-up; beforeWrite is called ahead of each piece of output.
    Outcome run(std::vector<std::string_view> arguments, OutputStyle style = OutputStyle::Lines,
                std::function<void(Hub &)> extra = {}, std::function<void()> beforeWrite = {}) {
        // Only EXPECT can be used here: the ASSERT macros return without a value, which a function
        // returning Outcome does not allow. A parse error is thus recorded and the run goes on.
        const ParseResult parsed = ParseCommandLine(arguments);
        EXPECT_TRUE(parsed.ok()) << parsed.error;
        Outcome outcome;
#ifdef _WIN32
        std::filesystem::path messagesPath;
        std::FILE *messages = ScratchFile(messagesPath);
        if (messages == nullptr) {
            ADD_FAILURE() << "no scratch file at " << messagesPath.string();
            return outcome;
        }
#else
        // The stream keeps pointers to these two variables and updates them on flush and close, so
        // they must outlive it.
        char *messageText = nullptr;
        std::size_t messageSize = 0;
        std::FILE *messages = open_memstream(&messageText, &messageSize);
#endif
        std::mutex outLock;
        RunnerIo io;
        io.style = style;
        io.write = [&](std::string_view piece) {
            // Called before outLock is taken, so a callback that stalls does so without holding
            // the lock.
            if (beforeWrite)
                beforeWrite();
            std::lock_guard guard(outLock);
            outcome.out += piece;
            // Searches the text gathered so far and not just the new piece, so a match split over
            // two pieces is still found. The two patterns belong to the two output styles: lines
            // print 50%, JSON prints "percent":50.
            if (outcome.out.find("50%") != std::string::npos || outcome.out.find("\"percent\":50") != std::string::npos)
                g_device.halfwayShown = true;
        };
        io.messages = messages;
        // signals is looked up at each call; when a test has not set it, the answer is 0, meaning
        // no signal.
        io.takeStopSignals = [this](unsigned) { return signals ? signals() : 0u; };
        io.prepareHub = [&](Hub &hub) {
            hub.setModelTable(kModels);
            LinkFunctions link;
            link.OpenIndex = Open;
            link.Close = Done;
            link.SetSndTimeOut = TimeOut;
            link.SetRcvTimeOut = TimeOut;
            link.SndData = link.RcvData = link.SetRep = link.GetRep = Transfer;
            link.GetErrorCode = Done;
            hub.useLinkFunctions(link);
            hub.setLinkSteps(&kSteps, &kSteps);
            // Pauses shortened but still far above the poller's period.
            hub.setPauseFunction([](unsigned ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms / 5)); });
            // Comes last so that a test can replace anything set above, such as the link or the
            // pause.
            if (extra)
                extra(hub);
        };
        // The callbacks hold references to locals of this function, so none of them may be called
        // after RunCli has returned.
        outcome.code = RunCli(parsed.options, io);
#ifdef _WIN32
        // Besides going back to the start, this is the repositioning that C requires between
        // writing and reading on one stream.
        std::rewind(messages);
        for (int c = std::fgetc(messages); c != EOF; c = std::fgetc(messages))
            outcome.messages += static_cast<char>(c);
        // Closed before the removal, because Windows does not delete a file that is still open
        // this way.
        std::fclose(messages);
        std::filesystem::remove(messagesPath);
#else
        // Closing brings messageText and messageSize up to date, so the copy has to follow it. The
        // buffer then belongs to the caller and is released with free.
        std::fclose(messages);
        outcome.messages.assign(messageText, messageSize);
        std::free(messageText);
#endif
        return outcome;
    }

    // Returns a copy made under the lock, so it can be called while a run is still going on, as
    // the stalled reader test does.
    std::vector<Snapshot> sessions() {
        std::lock_guard guard(g_device.lock);
        return g_device.sessions;
    }

    // Asked for pending stop signals during a run. The fixture is built anew for each test, so it
    // starts empty.
    std::function<unsigned()> signals;
};

// Each value given differs from what the window starts with for this model, for instance 3000
// against 4000 Hz, baud index 8 against 4 and force off against on. A value lost on the way would
// show as the default.
TEST_F(CliRun, PanelValuesReachTheJobWhenTheMaskEnablesThem) {
    const Outcome o = run({"--model",
                           "1",
                           "--no-use-defaults",
                           "--beep-hz",
                           "3000",
                           "--beep-ms",
                           "250",
                           "--date",
                           "20240102",
                           "--interface",
                           "UART接口",
                           "--baud",
                           "115200",
                           "--language",
                           "3",
                           "--version-text",
                           "Lab é",
                           "--channel",
                           "42",
                           "--long-press",
                           "--no-force-upgrade",
                           "--config-only",
                           "--devices",
                           "1"});
    EXPECT_EQ(o.code, kExitOk) << o.messages;
    const std::vector<Snapshot> seen = sessions();
    // Must be an ASSERT, as seen[0] is read next.
    ASSERT_EQ(seen.size(), 1u) << o.out;
    const Snapshot &s = seen[0];
    EXPECT_EQ(s.model, RowAllBits);
    EXPECT_EQ(s.freq, u"3000");
    EXPECT_EQ(s.beepLen, u"250");
    EXPECT_EQ(s.date, u"20240102");
    EXPECT_EQ(s.version, u"Lab é");
    EXPECT_EQ(s.channel, u"42");
    EXPECT_EQ(s.iface, 1);
    EXPECT_EQ(s.baud, 8);
    EXPECT_EQ(s.language, 3);
    EXPECT_FALSE(s.force);
    EXPECT_TRUE(s.configOnly);
    EXPECT_TRUE(s.longPress);
    EXPECT_FALSE(s.useDefaults);
    EXPECT_NE(o.out.find("job all\n"), std::string::npos) << o.out;
    // The fake device stores its progress values faster than the poller looks: only the one it
    // holds until it is shown is sure to be.
    EXPECT_NE(o.out.find("当前进度 50%\n"), std::string::npos) << o.out;
    // Searched as one string, so the total has to follow the count line directly.
    EXPECT_NE(o.out.find("count: 1\n共更新1个设备\n"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("ended (devices): 1 counted\n"), std::string::npos) << o.out;
}

// Frequency, date and version come from the model's row; the beep length of 100 and baud index 4
// are the same as model 0 shows in its help.
TEST_F(CliRun, StartsWithTheWindowsDefaults) {
    const Outcome o = run({"--model", "1", "--devices", "1"});
    EXPECT_EQ(o.code, kExitOk) << o.messages;
    const std::vector<Snapshot> seen = sessions();
    ASSERT_EQ(seen.size(), 1u);
    const Snapshot &s = seen[0];
    EXPECT_EQ(s.freq, u"4000");
    EXPECT_EQ(s.beepLen, u"100");
    EXPECT_EQ(s.date, u"20200101");
    EXPECT_EQ(s.version, u"All V2");
    EXPECT_EQ(s.iface, 0);
    EXPECT_EQ(s.baud, 4);
    EXPECT_EQ(s.language, 0);
    EXPECT_TRUE(s.force);
    EXPECT_FALSE(s.configOnly);
    EXPECT_FALSE(s.longPress);
    EXPECT_TRUE(s.useDefaults);
}

// Cases without --model run against row 0, whose mask is 0x000. Several pass the value the control
// already has, such as --beep-ms 100 or --baud 9600, so it is naming the option that is refused,
// not changing the value.
TEST_F(CliRun, RefusesAValueWhoseControlTheMaskKeepsDisabled) {
    const struct {
        std::vector<std::string_view> arguments;
        std::string expected;
    } cases[] = {
        {{"--beep-hz", "3000"},
         "--beep-hz: the beeper frequency box is disabled for model 0 \"LOCKED\" (option mask 0x000)"},
        {{"--beep-ms", "100"}, "--beep-ms"},
        {{"--date", "20240101"}, "--date"},
        {{"--interface", "0"}, "--interface"},
        {{"--baud", "9600"}, "--baud"},
        {{"--language", "0"}, "--language"},
        {{"--version-text", "V"}, "--version-text"},
        {{"--long-press"}, "--long-press"},
        {{"--force-upgrade"}, "--force-upgrade"},
        {{"--config-only"}, "--config-only"},
        {{"--no-use-defaults"}, "--no-use-defaults: the use-defaults box is disabled"},
        // The mask allows it, but the value fields wait for the use-defaults box.
        {{"--model", "1", "--beep-hz", "3000"},
         "disabled for model 1 \"ALLBITS\" (option mask 0xFFF); it needs --no-use-defaults"},
        {{"--model", "3"}, "--model 3: no such row (the model table has rows 0..2)"},
        {{"--model", "1", "--no-use-defaults", "--baud", "31250"},
         "--baud: no entry '31250' in the baud rate list (0 600, 1 1200,"},
        {{"--model", "1", "--channel", "123"}, "--channel: the radio channel box takes at most 2 characters"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.expected);
        // No --devices is needed to end these runs: the refusal comes before the job starts, which
        // is also why the end event is the only output.
        const Outcome o = run(c.arguments, OutputStyle::Json);
        EXPECT_EQ(o.code, kExitUsage);
        EXPECT_NE(o.messages.find(c.expected), std::string::npos) << o.messages;
        EXPECT_EQ(o.out, "{\"event\":\"end\",\"count\":0,\"reason\":\"refused\"}\n");
        EXPECT_TRUE(sessions().empty());
    }
}

TEST_F(CliRun, AChannelNeedsAModelThatTakesOptions) {
    const struct {
        std::vector<std::string_view> arguments;
        std::string refusal; // empty: taken
    } cases[] = {
        {{"--channel", "5"}, "--channel: the radio channel box is disabled for model 0 \"LOCKED\" (option mask 0x000)"},
        // Not part of the page: the window's box is usable with the use-defaults box checked.
        {{"--model", "2", "--channel", "5"}, ""},
        {{"--model", "2", "--no-use-defaults", "--channel", "5"}, ""},
        {{"--model", "2", "--no-use-defaults", "--channel", "123"},
         "--channel: the radio channel box takes at most 2 characters"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.refusal);
        {
            // A case that is taken leaves a session behind, which would spoil the exact count or
            // the emptiness check of the next case.
            std::lock_guard guard(g_device.lock);
            g_device.sessions.clear();
        }
        std::vector<std::string_view> arguments = c.arguments;
        // Ends the runs whose channel is accepted; without it they would go on waiting for further
        // devices.
        arguments.insert(arguments.end(), {"--devices", "1"});
        const Outcome o = run(arguments, OutputStyle::Json);
        if (c.refusal.empty()) {
            EXPECT_EQ(o.code, kExitOk) << o.messages;
            const std::vector<Snapshot> seen = sessions();
            ASSERT_EQ(seen.size(), 1u);
            EXPECT_EQ(seen[0].channel, u"5");
            continue;
        }
        EXPECT_EQ(o.code, kExitUsage);
        EXPECT_NE(o.messages.find(c.refusal), std::string::npos) << o.messages;
        EXPECT_TRUE(sessions().empty());
    }
}

// The values sit just outside the limits: 65536 is refused and 65535 passes, 2551 against 2550, 31
// characters against 30. The last case has two wrong values and expects only the frequency
// message, so the check stops at the first one it meets.
TEST_F(CliRun, TheSettingsCheckRefusesWithTheWindowsMessage) {
    const struct {
        std::vector<std::string_view> values;
        std::string message;
    } cases[] = {
        {{"--beep-hz", "49"}, "声音频率无效\n"},
        {{"--beep-hz", "65536"}, "声音频率无效\n"},
        {{"--beep-hz="}, "请设置声音频率\n"},
        {{"--beep-ms", "2551"}, "声音长度不能超过2550\n"},
        {{"--beep-ms", ""}, "请设置声音长度\n"},
        {{"--version-text", "1234567890123456789012345678901"}, "此软件最大支持30个字符\r\n特殊需求请与我司联系\n"},
        {{"--version-text", ""}, "版本号空\n"},
        {{"--version-text", "版本"}, "版本号中有非法字符\n"},
        {{"--beep-hz", "49", "--version-text", ""}, "声音频率无效\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        std::vector<std::string_view> arguments = {"--model", "1", "--no-use-defaults"};
        arguments.insert(arguments.end(), c.values.begin(), c.values.end());
        const Outcome o = run(arguments);
        EXPECT_EQ(o.code, kExitUsage);
        // Compares the whole text, so a second message or a prefix would fail the test.
        EXPECT_EQ(o.messages, c.message);
        EXPECT_EQ(o.out, "ended (refused): 0 counted\n");
        EXPECT_TRUE(sessions().empty());
    }
    // The limits themselves pass.
    const Outcome o = run({"--model", "1", "--no-use-defaults", "--beep-hz", "65535", "--beep-ms", "2550",
                           "--version-text", "123456789012345678901234567890", "--devices", "1"});
    EXPECT_EQ(o.code, kExitOk) << o.messages;
}

TEST_F(CliRun, StopSignalsLetTheSessionUnderWayFinish) {
    // Set before the run so that the first write is already held when it begins.
    g_device.releaseWrite = false;
    int delivered = 0;
    signals = [&]() -> unsigned {
        // Two Ctrl-C while the image is being written, then the device is let go.
        if (!g_device.writing.load() || delivered == 2)
            return 0;
        // The first call during the write makes this 1 and the write stays held; the second makes
        // it 2 and releases the write. Later calls return 0, so exactly two signals arrive.
        ++delivered;
        if (delivered == 2)
            g_device.releaseWrite = true;
        return 1;
    };
    const Outcome o = run({"--model", "1"}, OutputStyle::Json);
    EXPECT_EQ(o.code, kExitOk) << o.messages;
    EXPECT_EQ(delivered, 2);
    EXPECT_NE(o.messages.find("kestrel-cli: stopping after the session under way"), std::string::npos) << o.messages;
    EXPECT_NE(o.messages.find("kestrel-cli: waiting for the session under way to end"), std::string::npos)
        << o.messages;
    // The write was let run to its end and the device counted. (The count box may not show it:
    // once stopped, the job replaces DeviceDone before the poller takes it.)
    EXPECT_EQ(sessions().size(), 1u);
    EXPECT_FALSE(g_device.writing.load());
    // The end event still counts the device, although the stop was asked for in the middle of its
    // write.
    EXPECT_TRUE(o.out.ends_with("{\"event\":\"end\",\"count\":1,\"reason\":\"stopped\"}\n")) << o.out;
}

TEST_F(CliRun, DevicesStopsOnceTheCountBoxShowsN) {
    const Outcome o = run({"--devices", "2"}, OutputStyle::Json);
    EXPECT_EQ(o.code, kExitOk) << o.messages;
    // Exactly two, so no third session was begun after the count reached the number asked for.
    EXPECT_EQ(sessions().size(), 2u);
    EXPECT_NE(o.out.find("{\"event\":\"count\",\"value\":2}\n"), std::string::npos) << o.out;
    EXPECT_TRUE(o.out.ends_with("{\"event\":\"end\",\"count\":2,\"reason\":\"devices\"}\n")) << o.out;
}

TEST_F(CliRun, AStalledReaderOfTheOutputDoesNotHoldUpTheSession) {
    // The first write (the job prompt) stalls until the device session has read the panel, as
    // a paused pager would; it gives up after 5 s so that a fault fails instead of hanging.
    bool stalled = false;
    bool sessionReadThePanelMeanwhile = false;
    // Keeps the device away until the output has stalled. Otherwise the session might read the
    // panel before the stall, and the test would pass without showing anything.
    g_device.openAfterOutput = true;
    const Outcome o = run({"--devices", "1"}, OutputStyle::Lines, {}, [&] {
        if (stalled)
            return;
        stalled = true;
        // Must be set before the wait below: Open waits for this flag while this loop waits for
        // the session that Open lets start.
        g_device.outputBegun = true;
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (sessions().empty() && std::chrono::steady_clock::now() < giveUp)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        // Looked up again after the loop, which may also have ended by its time limit.
        sessionReadThePanelMeanwhile = !sessions().empty();
    });
    EXPECT_EQ(o.code, kExitOk);
    EXPECT_TRUE(sessionReadThePanelMeanwhile);
}

// The blocks share one SetUp, so opens stays false from the first one on. The damaged table case
// does not mind, as it ends before a device is looked for in a session.
TEST_F(CliRun, EndsOfTheJobAndTheirExitCodes) {
    {
        SCOPED_TRACE("time-out with no device");
        g_device.opens = false;
        const Outcome o = run({"--timeout", "0.3"});
        EXPECT_EQ(o.code, kExitFailure);
        EXPECT_TRUE(o.out.ends_with("ended (timeout): 0 counted\n")) << o.out;
    }
    {
        SCOPED_TRACE("a wireless job without its receiver ends on its own");
        g_device.opens = false;
        // Given neither --timeout nor --devices, so only the job itself can end this run.
        const Outcome o = run({"--model", "2"});
        EXPECT_EQ(o.code, kExitFailure);
        EXPECT_NE(o.out.find("请先连接dongle到电脑\n"), std::string::npos) << o.out;
        EXPECT_TRUE(o.out.ends_with("ended (failure): 0 counted\n")) << o.out;
    }
    {
        SCOPED_TRACE("damaged image table");
        const Outcome o = run({"--devices", "1"}, OutputStyle::Lines,
                              [](Hub &hub) { hub.setImageTableCheck([] { return false; }); });
        EXPECT_EQ(o.code, kExitDamaged);
        EXPECT_EQ(o.out, "本程序已损坏!\nended (damaged): 0 counted\n");
        EXPECT_TRUE(sessions().empty());
    }
}

// The poller's second look waits until the job has ended, as on a starved machine: the texts
// the job stored meanwhile are printed all the same, in order, and the count with them.
TEST_F(CliRun, APollerHeldBackUntilTheJobEndsLosesNoText) {
    // Replaces the poller's sleep by a wait for EndPoll, the status that marks the end of the job.
    // The 10 s limit lets a job that does not get there fail the checks instead of hanging.
    auto holdBack = [](Hub &hub) {
        hub.setPollSleepFunction([&hub] {
            const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (hub.statusRequest() != StatusCode::EndPoll && std::chrono::steady_clock::now() < giveUp)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
    };
    for (OutputStyle style : {OutputStyle::Lines, OutputStyle::Json}) {
        SCOPED_TRACE(style == OutputStyle::Json ? "json" : "lines");
        {
            SCOPED_TRACE("a wireless job without its receiver");
            g_device.opens = false;
            const Outcome o = run({"--model", "2"}, style, holdBack);
            EXPECT_EQ(o.code, kExitFailure);
            EXPECT_NE(o.out.find("请先连接dongle到电脑"), std::string::npos) << o.out;
        }
        {
            SCOPED_TRACE("wired sessions until the time-out");
            // Needed again in each pass, as the wireless block above has just turned it off.
            g_device.opens = true;
            const Outcome o = run({"--timeout", "0.5"}, style, holdBack);
            // Reaching the time-out gives the failure code even though devices were counted.
            EXPECT_EQ(o.code, kExitFailure);
            const std::size_t found = o.out.find("发现设备");
            const std::size_t count = o.out.find(style == OutputStyle::Json ? "{\"event\":\"count\",\"value\":"
                                                                            : "count: ");
            EXPECT_NE(found, std::string::npos) << o.out;
            EXPECT_NE(count, std::string::npos) << o.out;
            // Compares the first positions: the text about the found device must be printed ahead
            // of the first count.
            EXPECT_LT(found, count) << o.out;
        }
    }
}

// Without --model the help shows row 0, hence 2048, 20171123 and interface index 1. Both requests
// print to the normal output and succeed without a device.
TEST_F(CliRun, HelpShowsTheStartValuesAndListModelsEveryRow) {
    const Outcome shown = run({"--help"});
    EXPECT_EQ(shown.code, kExitOk);
    for (const char *line : {"  --beep-hz                2048\n", "  --beep-ms                100\n",
                             "  --baud                   9600 (index 4)\n", "  --date                   20171123\n",
                             "  --interface              UART接口 (index 1)\n", "  --use-defaults           on\n",
                             "  --force-upgrade          on\n"})
        EXPECT_NE(shown.out.find(line), std::string::npos) << line << shown.out;
    EXPECT_TRUE(shown.messages.empty()) << shown.messages;

    const Outcome listed = run({"--list-models"});
    EXPECT_EQ(listed.code, kExitOk);
    // Tab-separated: row, name, wired or wireless from the record's first value (0 or 1), its
    // second value, and the mask as three hex digits.
    EXPECT_EQ(listed.out, "0\tLOCKED\twired\t7\t0x000\n1\tALLBITS\twired\t7\t0xFFF\n2\tRADIO\twireless\t2\t0xFFF\n");
}

// --version wins over an option given before it that would otherwise start a job.
TEST_F(CliRun, VersionPrintsOneLineAndStartsNoJob) {
    const Outcome o = run({"--devices", "1", "--version"});
    EXPECT_EQ(o.code, kExitOk);
    EXPECT_EQ(o.out, VersionText());
    // The first line break must also be the last character, which makes it exactly one line. On
    // empty output the prefix check fails first, so size() - 1 is not reached.
    EXPECT_TRUE(o.out.starts_with("kestrel-cli ") && o.out.find('\n') == o.out.size() - 1) << o.out;
    EXPECT_TRUE(o.messages.empty()) << o.messages;
    EXPECT_TRUE(sessions().empty());
}

} // namespace
} // namespace kestrel::cli
