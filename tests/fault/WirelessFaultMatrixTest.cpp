// Every fault the simulated receiver and wireless scanner can inject, at the first, a middle and
// the last exchange of the steps it can hit, each in a whole wireless job: what the operator
// was shown and how the job reacted (went on, or ended by itself), that a stop ends the job
// within a bound, and that a next job leaves the scanner holding the catalogue's firmware and
// the page built for its identity.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "FaultRig.h"
#include "kestrel/firmware/ImageKeystream.h"
#include "kestrel/link/WirelessLink.h"
#include "kestrel/sim/ReceiverDevice.h"

namespace kestrel::fault {
namespace {

using sim::ReceiverFault;
using namespace kestrel::wireless;

constexpr std::string_view kInterfaces[] = {"USB键盘", ""};
constexpr ModelRecord kWirelessModel[] = {
    {1, 13, 0, 0, "HPF1无线扫描枪", 0, 2700, kInterfaces, "V1.0", "20170508", "select", "job", true},
};

// A blank scanner takes 64 erases, 662 firmware writes and 11 page writes; the version gate
// reads the information block, the page probe and the identity (reads 0, 1, 2).
struct Rig {
    sim::SimBus bus{sim::TimingProfile::instant()};
    sim::InstalledBus installed{bus};
    std::shared_ptr<sim::RadioReceiver> receiver = std::make_shared<sim::RadioReceiver>();
    std::shared_ptr<sim::WirelessScanner> scanner = std::make_shared<sim::WirelessScanner>(0x2468);
    std::shared_ptr<sim::ReceiverDevice> device = std::make_shared<sim::ReceiverDevice>(receiver);
    RecordingWindow window;
    Hub hub{window};
    PauseRecorder pauses;
};

enum class Reaction {
    Passes,  // the session updates the scanner despite the fault (a retry absorbs it)
    GoesOn,  // the session fails, the job goes on and its next session updates the scanner
    EndsJob, // the failure ends the job; a new job updates the scanner
    Lost,    // the scanner is gone: the job searches until stopped; it comes back for a new job
};
const char *reactionName(Reaction reaction) {
    switch (reaction) {
    case Reaction::Passes:
        return "updated";
    case Reaction::GoesOn:
        return "next session";
    case Reaction::EndsJob:
        return "job ends";
    case Reaction::Lost:
        return "searches";
    }
    return "";
}

struct Case {
    const char *fault;
    const char *step;
    std::function<void(Rig &)> inject;
    const char *shown; // a text the job put up for the operator; "" for none
    Reaction reaction;
    bool jobOk;                         // m_jobOk survives the first job
    std::function<void(Rig &)> recover; // what the operator does before the next job
};

ReceiverFault constexpr kStatus = ReceiverFault::StatusFailure;
auto packetFault(ReceiverFault kind, std::uint8_t type, unsigned at, unsigned times = 1) {
    return [=](Rig &rig) { rig.receiver->addFault({kind, at, times, type}); };
}
auto refusals(std::uint8_t type, unsigned times) {
    return [=](Rig &rig) { rig.scanner->refuseNext(times, type); };
}
void nothing(Rig &) {}

const std::vector<Case> &cases() {
    static const std::vector<Case> all = {
        // Receiver status not 1 once: the exchange is repeated and the session goes on.
        {"status 2 once", "Handshake", packetFault(kStatus, WlHandshake, 0), "", Reaction::Passes, true, nothing},
        {"status 2 once", "VersionGate: information block", packetFault(kStatus, WlRead, 0), "", Reaction::Passes, true,
         nothing},
        {"status 2 once", "VersionGate: identity", packetFault(kStatus, WlRead, 2), "", Reaction::Passes, true,
         nothing},
        {"status 2 once", "EraseFlash first", packetFault(kStatus, WlErase, 0), "", Reaction::Passes, true, nothing},
        {"status 2 once", "EraseFlash middle", packetFault(kStatus, WlErase, 32), "", Reaction::Passes, true, nothing},
        {"status 2 once", "EraseFlash last", packetFault(kStatus, WlErase, 63), "", Reaction::Passes, true, nothing},
        {"status 2 once", "WriteImage first", packetFault(kStatus, WlWrite, 0), "", Reaction::Passes, true, nothing},
        {"status 2 once", "WriteImage middle", packetFault(kStatus, WlWrite, 331), "", Reaction::Passes, true, nothing},
        {"status 2 once", "WriteImage last", packetFault(kStatus, WlWrite, 661), "", Reaction::Passes, true, nothing},
        {"status 2 once", "WriteConfigPage first", packetFault(kStatus, WlWrite, 662), "", Reaction::Passes, true,
         nothing},
        {"status 2 once", "WriteConfigPage last", packetFault(kStatus, WlWrite, 672), "", Reaction::Passes, true,
         nothing},
        // ... at every attempt: the step gives up.
        {"status 2 every attempt", "Handshake", packetFault(kStatus, WlHandshake, 0, kHandshakeAttempts), "",
         Reaction::GoesOn, false, nothing},
        {"status 2 every attempt", "VersionGate: information block", packetFault(kStatus, WlRead, 0, kExchangeAttempts),
         "升级失败，请重试", Reaction::GoesOn, true, nothing},
        {"status 2 every attempt", "EraseFlash first", packetFault(kStatus, WlErase, 0, kExchangeAttempts),
         "设备无应答", Reaction::GoesOn, true, nothing},
        {"status 2 every attempt", "EraseFlash last", packetFault(kStatus, WlErase, 63, kExchangeAttempts),
         "设备无应答", Reaction::GoesOn, true, nothing},
        {"status 2 every attempt", "WriteImage first", packetFault(kStatus, WlWrite, 0, kExchangeAttempts),
         "设备无应答", Reaction::GoesOn, true, nothing},
        {"status 2 every attempt", "WriteImage middle", packetFault(kStatus, WlWrite, 331, kExchangeAttempts),
         "设备无应答", Reaction::GoesOn, true, nothing},
        {"status 2 every attempt", "WriteConfigPage last", packetFault(kStatus, WlWrite, 672, kExchangeAttempts),
         "设备无应答", Reaction::GoesOn, true, nothing},
        // The radio exchange never ends (status stays 0): the wait gives up and the packet goes again.
        {"no answer", "Handshake", packetFault(ReceiverFault::NoAnswer, WlHandshake, 0), "", Reaction::Passes, true,
         nothing},
        {"no answer", "EraseFlash middle", packetFault(ReceiverFault::NoAnswer, WlErase, 32), "", Reaction::Passes,
         true, nothing},
        {"no answer", "WriteImage middle", packetFault(ReceiverFault::NoAnswer, WlWrite, 331), "", Reaction::Passes,
         true, nothing},
        // The scanner's answer is lost on the way back: the retry gets the same answer.
        {"reply lost", "EraseFlash first", packetFault(ReceiverFault::ReplyLost, WlErase, 0), "", Reaction::Passes,
         true, nothing},
        {"reply lost", "WriteImage middle", packetFault(ReceiverFault::ReplyLost, WlWrite, 331), "", Reaction::Passes,
         true, nothing},
        {"reply lost", "WriteConfigPage last", packetFault(ReceiverFault::ReplyLost, WlWrite, 672), "",
         Reaction::Passes, true, nothing},
        // Result code 1 from the scanner.
        {"result 1 once", "WriteImage first", refusals(WlWrite, 1), "", Reaction::Passes, true, nothing},
        {"result 1 once", "EraseFlash first", refusals(WlErase, 1), "", Reaction::Passes, true, nothing},
        // A read reply's result code is not examined: a refused read reads as a foreign family.
        {"result 1 once", "VersionGate: information block", refusals(WlRead, 1), "型号不匹配，无法升级",
         Reaction::GoesOn, true, nothing},
        {"result 1 fifty times", "EraseFlash first", refusals(WlErase, kExchangeAttempts), "设备无应答",
         Reaction::GoesOn, true, nothing},
        {"result 1 fifty times", "WriteImage first", refusals(WlWrite, kExchangeAttempts), "设备无应答",
         Reaction::GoesOn, true, nothing},
        // Receiver set-up and the search.
        {"odd address", "CheckReceiver: search",
         [](Rig &rig) {
             rig.receiver->addFault({ReceiverFault::OddAddress, 0, 1});
         },
         "设备地址无效,重新搜索", Reaction::Passes, true, nothing},
        {"receiver silent", "CheckReceiver: version", [](Rig &rig) { rig.receiver->setMuted(true); }, "读取版本号失败",
         Reaction::EndsJob, false, [](Rig &rig) { rig.receiver->setMuted(false); }},
        {"receiver gone", "CheckReceiver: search",
         [](Rig &rig) {
             rig.receiver->addFault({ReceiverFault::Unplug, 0, 1});
         },
         "dongle已断开", Reaction::EndsJob, false,
         [](Rig &rig) {
             rig.receiver->replug();
             rig.bus.attach(rig.device);
         }},
        {"hand-over refused", "CheckReceiver: hand-over",
         [](Rig &rig) {
             rig.receiver->addFault({kStatus, 0, kHandOverAttempts, WlSetChannel});
             rig.receiver->addFault({kStatus, 0, kHandOverAttempts, WlLocate});
         },
         "重同步失败", Reaction::EndsJob, false, nothing},
        // The scanner leaves radio range right after the hand-over; the operator brings it back.
        {"device lost", "Handshake (after the hand-over)", packetFault(ReceiverFault::DeviceLost, WlHandshake, 0), "",
         Reaction::Lost, false, [](Rig &rig) { rig.scanner->enterBootloader(); }},
        {"device lost", "WriteImage middle", packetFault(ReceiverFault::DeviceLost, WlWrite, 331), "设备无应答",
         Reaction::Lost, true, [](Rig &rig) { rig.scanner->enterBootloader(); }},
    };
    return all;
}

// Every state of m_log the job put up, sampled at each feature report (the instant bus outruns
// the 10 ms poller, which on real hardware sees each of them), and the searches made by the
// time the scanner was counted.
struct LogHistory {
    std::mutex mutex;
    std::vector<std::u16string> states;
    bool seen(const std::u16string &part) {
        std::lock_guard lock(mutex);
        return std::any_of(states.begin(), states.end(),
                           [&](const std::u16string &s) { return s.find(part) != std::u16string::npos; });
    }
};
LogHistory logs;
Rig *activeRig = nullptr;
std::atomic<unsigned> searchesAtCount{0};
void sample() {
    if (!activeRig)
        return;
    const std::u16string now = log(activeRig->hub);
    {
        std::lock_guard lock(logs.mutex);
        if (logs.states.empty() || logs.states.back() != now)
            logs.states.push_back(now);
    }
    if (activeRig->hub.count() >= 1 && searchesAtCount == 0)
        searchesAtCount = activeRig->receiver->searches();
}
std::uint32_t sampledSetRep(std::uint8_t *buffer, std::uint32_t length) {
    sample();
    return ::SetRep(buffer, length);
}
std::uint32_t sampledOpenIndex(std::uint32_t vendor, std::uint32_t product, std::uint32_t index) {
    sample();
    return ::OpenIndex(vendor, product, index);
}
std::uint32_t sampledClose() {
    sample();
    return ::Close();
}

std::vector<std::uint8_t> catalogueFirmware() {
    ImageStream stream(ImageTable()[kWirelessModel[0].imageIndex], LinkMode::Wireless);
    std::vector<std::uint8_t> bytes(stream.firmwareEnd());
    stream.nextBytes(bytes.data(), bytes.size());
    return bytes;
}

std::string shortText(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    return text;
}

TEST(WirelessFaultMatrix, EveryFaultFailsAsDocumentedStopsAndRecovers) {
    const std::vector<std::uint8_t> firmware = catalogueFirmware();
    MatrixPrinter matrix(
        "Wireless fault matrix (cell: the text put up, then: updated = the same session "
        "updated the scanner; next session = the session failed and the job's next one "
        "updated it; job ends = the failure ended the job, a new job updated it; searches = "
        "the scanner was gone, the job searched until stopped; +1s: the job's 1000 ms device "
        "pause; !ok: m_jobOk cleared)");
    long slowestStop = 0;

    for (const Case &c : cases()) {
        SCOPED_TRACE(std::string(c.fault) + " at " + c.step);
        Rig rig;
        rig.receiver->placeScanner(rig.scanner);
        rig.bus.attach(rig.device);
        rig.hub.setModelTable(kWirelessModel);
        LinkFunctions link = sim::InProcessLink();
        link.SetRep = sampledSetRep;
        link.Close = sampledClose;
        link.OpenIndex = sampledOpenIndex;
        rig.hub.useLinkFunctions(link);
        {
            std::lock_guard lock(logs.mutex);
            logs.states.clear();
        }
        searchesAtCount = 0;
        activeRig = &rig;
        ASSERT_TRUE(rig.hub.initialiseControls(0));
        rig.window.setText(IDC_CHANNEL, u"9");
        rig.pauses.attach(rig.hub);
        c.inject(rig);

        // First job: until it ends by itself, counts the scanner, or searches for a lost one.
        rig.hub.OnStartStop();
        ASSERT_TRUE(eventually([&] {
            return !rig.hub.jobRunning() || rig.hub.count() >= 1 ||
                   (c.reaction == Reaction::Lost && rig.receiver->searches() >= 2);
        })) << rig.window.shownTexts()
            << " searches " << rig.receiver->searches();
        const bool endedItself = !rig.hub.jobRunning();
        const long stopMs = stopAndMeasure(rig.hub);
        ASSERT_GE(stopMs, 0) << "the job did not end after the stop";
        slowestStop = std::max(slowestStop, stopMs);

        const bool counted = rig.hub.count() == 1;
        const bool jobOk = rig.hub.jobOk();
        const bool devicePause = rig.pauses.count(1000) > 0;
        // One search per session (two when the first answer was refused): more means a session failed.
        const unsigned searchesPerSession = c.fault == std::string("odd address") ? 2 : 1;
        const bool firstSession = counted && searchesAtCount <= searchesPerSession;
        EXPECT_EQ(counted, c.reaction == Reaction::Passes || c.reaction == Reaction::GoesOn);
        EXPECT_EQ(firstSession, c.reaction == Reaction::Passes) << "searches " << searchesAtCount.load();
        EXPECT_EQ(endedItself, c.reaction == Reaction::EndsJob);
        EXPECT_EQ(jobOk, c.jobOk);
        if (*c.shown) {
            EXPECT_TRUE(logs.seen(Utf16FromUtf8(c.shown))) << "never put up: " << c.shown;
        }
        std::string cell = *c.shown ? shortText(c.shown) + ", " : std::string();
        cell += reactionName(c.reaction);
        if (devicePause)
            cell += " +1s";
        if (!jobOk)
            cell += " !ok";

        if (!counted) {
            c.recover(rig);
            rig.hub.OnStartStop();
            ASSERT_TRUE(eventually([&] { return rig.hub.count() >= 1; })) << "the next job did not update";
            const long secondStop = stopAndMeasure(rig.hub);
            ASSERT_GE(secondStop, 0) << "the second job did not end after the stop";
            slowestStop = std::max(slowestStop, secondStop);
        }
        EXPECT_EQ(rig.hub.count(), 1u);

        ConfigPageRequest request;
        request.imageIndex = kWirelessModel[0].imageIndex;
        request.linkMode = LinkMode::Wireless;
        request.useDefaults = rig.hub.useDefaultsChecked();
        const auto identity = rig.scanner->identity();
        request.deviceIdentity = identity.data();
        request.applySettings = [&](ConfigPage &page, const SetterRow &row) { rig.hub.applySettings(page, row); };
        ConfigPage page;
        buildConfigPage(request, page);
        const std::vector<std::uint8_t> held = rig.scanner->page();
        const bool intact = rig.scanner->read(0, std::uint32_t(firmware.size())) == firmware &&
                            std::equal(held.begin(), held.end(), page.begin());
        EXPECT_TRUE(intact) << "the scanner does not hold the catalogue's firmware and its page";
        EXPECT_TRUE(rig.scanner->finished());
        matrix.set(c.fault, c.step, cell + (intact ? "" : " LOST"));
        activeRig = nullptr;
    }
    matrix.print();
    std::printf("slowest stop to job end: %ld ms (bound %lld ms)\n", slowestStop,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(kStopBound).count()));
}

} // namespace
} // namespace kestrel::fault
