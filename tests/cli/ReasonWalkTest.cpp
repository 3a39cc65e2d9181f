// Every reason of the failure table, walked through the simulated line's faults (a muted
// receiver command, a scripted comm call or step where the line cannot make the failure): each
// session's result and reason, the operator texts the table gives for it, and what comm said
// in the device event's system_error.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <set>
#include <thread>

#include "kestrel/job/Hub.h"
#include "kestrel/job/MemoryWindow.h"
#include "kestrel/link/WiredLink.h"
#include "kestrel/link/WirelessLink.h"
#include "kestrel/record/DeviceRecord.h"
#include "kestrel/sim/InProcessComm.h"
#include "kestrel/sim/InProcessLink.h"
#include "kestrel/sim/RadioReceiver.h"
#include "kestrel/sim/ReceiverDevice.h"
#include "kestrel/sim/ScannerDevice.h"
#include "kestrel/sim/WirelessScanner.h"

namespace kestrel::cli {
namespace {

using namespace std::chrono_literals;
using namespace kestrel::record;
using sim::ReceiverFault;
using sim::ScannerFault;

constexpr std::string_view kInterfaces[] = {"PS2键盘", "UART接口", "USB键盘", "USB转UART", ""};
// Row order matters: kWired, kMve1 and kRadio below index this table, and a walk's index serves
// both to read its row here and as the selection in the model box.
const ModelRecord kModels[] = {
    {0, 7, 0, 0xFFF, "MVAN ALL", 2, 2048, kInterfaces, "Decoder Q7 V7.94", "20171123", "select", "job"},
    {0, 8, 0, 0xFFF, "MVE1 ALL", 2, 2048, kInterfaces, "Decoder E1", "20171024", "select", "job"},
    {1, 13, 0, 0xFFF, "HPF1 RADIO", 0, 2700, kInterfaces, "V1.0", "20170508", "select", "job", true},
};
constexpr int kWired = 0;
constexpr int kMve1 = 1;
constexpr int kRadio = 2;

const ImageRecord &ImageOf(int model) { return ImageTable()[kModels[model].imageIndex]; }

// The hooks of the running case around comm's own calls.
std::function<void(const std::uint8_t *)> beforeSetRep;
std::function<bool()> failSndData; // true: this SndData fails without reaching comm
// Zero means no script, and comm's own code is passed on. Once set, the value stays until the test
// clears it, so it also answers for later failures in the same session.
std::uint32_t scriptedError = 0;   // what GetErrorCode says after such a failure

// The hook runs before comm gets the report, so a receiver it mutes is already silent for this
// very command. The test for an empty hook is needed, since calling an empty std::function throws.
std::uint32_t HookedSetRep(std::uint8_t *buffer, std::uint32_t length) {
    if (beforeSetRep)
        beforeSetRep(buffer);
    return ::SetRep(buffer, length);
}
std::uint32_t HookedSndData(std::uint8_t *buffer, std::uint32_t length) {
    if (failSndData && failSndData()) {
        scriptedError = 0xE100000Au; // what a report the device never takes ends with
        return 0;
    }
    return ::SndData(buffer, length);
}
std::uint32_t HookedGetErrorCode() { return scriptedError != 0 ? scriptedError : ::GetErrorCode(); }

// Mutes the receiver when a register command (RxRegRead 0x04 / RxRegWrite 0x84) for `reg`
// goes out for the `nth` time (from 1).
std::function<void(const std::uint8_t *)> MuteAt(std::shared_ptr<sim::RadioReceiver> receiver, std::uint8_t command,
                                                 std::uint8_t reg, unsigned nth) {
    // Copying a std::function copies the lambda's captures; the shared counter keeps one count for
    // all copies, and lets the lambda, whose call operator is const, change it.
    auto seen = std::make_shared<unsigned>(0);
    return [receiver, command, reg, nth, seen](const std::uint8_t *report) {
        // The counter moves only when command and register both match, as && stops earlier
        // otherwise. With RxRegWrite, kRegChannel and 2, the first channel write (the search
        // channel) passes and the second (the job channel) finds the receiver mute. Nothing here
        // unmutes it, so later commands meet a mute receiver too.
        if (report[1] == command && report[2] == reg && ++*seen == nth)
            receiver->setMuted(true);
    };
}

// What a walk may change before its session starts. Both the wired scanner and the receiver with
// its radio scanner are built for each walk, but just the side the model's link needs is put on
// the bus.
struct Rig {
    sim::SimBus &bus;
    std::shared_ptr<sim::ScannerBootloader> scanner = std::make_shared<sim::ScannerBootloader>();
    std::shared_ptr<sim::RadioReceiver> receiver = std::make_shared<sim::RadioReceiver>();
    std::shared_ptr<sim::WirelessScanner> radioScanner = std::make_shared<sim::WirelessScanner>(0x2468);
    const LinkSteps *wiredSteps = nullptr;
    bool force = false;
    bool configOnly = false;
    bool verify = false;
    bool inspect = false;
};

enum class Said { Nothing, TimeOut, Gone };

// One row of the walk. arrange runs after the global hooks are cleared and before the device is
// attached or the hub built, so faults, hooks and options are all in place when the session
// begins.
struct Walk {
    const char *name;
    int model;
    Reason reason;
    Said said;
    std::function<void(Rig &)> arrange;
};

// Makes the session find nothing to write: the information block equals the image's, and the page
// is filled from its first byte. Both are needed, since the session goes on from a matching block
// to read the page start.
void UpToDate(sim::ScannerBootloader &scanner) {
    const ImageRecord &image = ImageOf(kWired);
    scanner.setInformationBlock(image.buildDate, image.tag, image.variant, image.configStamp);
    std::array<std::uint8_t, 1024> page;
    page.fill(0x5A);
    scanner.setPage(page);
}
void UpToDate(sim::WirelessScanner &scanner) {
    const ImageRecord &image = ImageOf(kRadio);
    scanner.setInformationBlock(image.buildDate, image.tag, image.variant, image.configStamp);
    const std::array<std::uint8_t, 4> pageStart{0x5A, 0x5A, 0x5A, 0x5A};
    scanner.writeFlash(wireless::kConfigProbeAddress, pageStart);
}

bool RefusingGate(Session &) { return false; } // a gate that names nothing

// Copies the wired steps and swaps the gate alone, so the rest of the session runs as usual. The
// static keeps the table alive for the whole run; the rig and the hub get its address.
const LinkSteps &StepsWithRefusingGate() {
    static const LinkSteps steps = [] {
        LinkSteps s = WiredSteps();
        s.VersionGate = RefusingGate;
        return s;
    }();
    return steps;
}

// Wired exchanges of a blank scanner: 0 handshake, 1 probe, 2 information, 3 information
// block, 4..63 erases, 64..1070 firmware writes, 1071..1088 page writes. Wireless radio reads:
// 0 the information block, then the page start of an up-to-date scanner or else the identity.
const std::vector<Walk> kWalks = {
    {"wired: handshake unanswered", kWired, Reason::HandshakeFailed, Said::TimeOut,
     [](Rig &r) {
         r.scanner->addFault({ScannerFault::NoReply, 0});
     }},
    {"wired: probe unanswered", kWired, Reason::NoAnswer, Said::TimeOut,
     [](Rig &r) {
         r.scanner->addFault({ScannerFault::NoReply, 1});
     }},
    {"wired: information request not taken", kWired, Reason::InfoSendFailed, Said::TimeOut,
     [](Rig &) {
         // This counter runs from 1, unlike the faults, which count from 0: sends 1 and 2 are
         // handshake and probe, and send 3 is the information request. The request itself fails
         // here, whereas the next walk loses only the reply to it, which gives a different reason.
         auto sends = std::make_shared<unsigned>(0);
         failSndData = [sends] { return ++*sends == 3; };
     }},
    {"wired: information unanswered", kWired, Reason::NoReply, Said::TimeOut,
     [](Rig &r) {
         r.scanner->addFault({ScannerFault::NoReply, 2});
     }},
    {"wired: old bootloader", kWired, Reason::BootTooOld, Said::Nothing,
     [](Rig &r) { r.scanner->setBootVersion(0x10); }},
    {"wired: new bootloader", kWired, Reason::BootTooNew, Said::Nothing,
     [](Rig &r) { r.scanner->setBootVersion(0x20); }},
    {"wired: MVE1 on an old chip", kMve1, Reason::ChipUnsupported, Said::Nothing,
     [](Rig &r) { r.scanner->setBootVersion(0x12); }},
    {"wired: information block unanswered", kWired, Reason::InfoReadFailed, Said::TimeOut,
     [](Rig &r) {
         r.scanner->addFault({ScannerFault::NoReply, 3});
     }},
    {"wired: wrong model", kWired, Reason::WrongModel, Said::Nothing,
     [](Rig &r) { r.scanner->setInformationBlock(0, FamilyTag("MVA1"), 0, 0); }},
    {"wired: config stamps differ", kWired, Reason::ConfigIncompatible, Said::Nothing,
     [](Rig &r) { r.configOnly = true; }},
    {"wired: page start unanswered", kWired, Reason::PageReadFailed, Said::TimeOut,
     [](Rig &r) {
         // An up-to-date block is what makes exchange 4 the page start read. On a blank scanner
         // the same index would be the first erase.
         UpToDate(*r.scanner);
         r.scanner->addFault({ScannerFault::NoReply, 4});
     }},
    // The finish after the verdict goes unanswered (the scanner leaves): still nothing failed.
    {"wired: up to date", kWired, Reason::UpToDate, Said::Nothing, [](Rig &r) { UpToDate(*r.scanner); }},
    {"wired: a gate that names nothing", kWired, Reason::GateRefused, Said::Nothing,
     [](Rig &r) { r.wiredSteps = &StepsWithRefusingGate(); }},
    {"wired: erase refused", kWired, Reason::EraseFailed, Said::Nothing,
     [](Rig &r) {
         r.scanner->addFault({ScannerFault::ErrorReply, 33});
     }},
    {"wired: firmware write garbled", kWired, Reason::WriteFailed, Said::Nothing,
     [](Rig &r) {
         // 567 - 64 = 503 firmware writes come before this one. A reply does arrive, though a
         // wrong one, so comm has no failure to report.
         r.scanner->addFault({ScannerFault::WrongKeystreamWord, 567});
     }},
    {"wired: page write unanswered", kWired, Reason::PageWriteFailed, Said::TimeOut,
     [](Rig &r) {
         r.scanner->addFault({ScannerFault::NoReply, 1080});
     }},
    {"wired: pulled out while written", kWired, Reason::Unplugged, Said::Gone,
     [](Rig &r) {
         // The same exchange as the garbled write, but now the device is gone: comm fails with the
         // platform's code, and the reason becomes Unplugged instead of WriteFailed.
         r.scanner->addFault({ScannerFault::Unplug, 567});
     }},
    {"wired: config only", kWired, Reason::ConfigOnly, Said::Nothing,
     [](Rig &r) {
         const ImageRecord &image = ImageOf(kWired);
         // Only the build date is the walk's own; tag, variant and stamp are the image's. The
         // matching stamp matters: with configOnly on a scanner whose stamp differs, the session
         // ends in ConfigIncompatible, as an earlier walk shows.
         r.scanner->setInformationBlock(0x20161018, image.tag, image.variant, image.configStamp);
         r.configOnly = true;
     }},
    {"wired: verify finds a bit that stayed set", kWired, Reason::VerifyMismatch, Said::Nothing,
     [](Rig &r) {
         r.scanner->keepBitSetOnce(0x08000C00 + 0x800);
         r.verify = true;
     }},
    {"wireless: verify read unanswered", kRadio, Reason::VerifyReadFailed, Said::Nothing,
     [](Rig &r) {
         // Radio reads: 0 the information block, 1 the identity, 2 the first read-back.
         r.receiver->addFault({ReceiverFault::StatusFailure, 2, 50, wireless::WlRead});
         r.verify = true;
     }},
    {"wired: inspection's information block unanswered", kWired, Reason::InspectReadFailed, Said::TimeOut,
     [](Rig &r) {
         // Exchanges: 0 handshake, 1 probe, 2 information, 3 information block.
         r.scanner->addFault({ScannerFault::NoReply, 3});
         // The fault is the one that gives InfoReadFailed in a normal session; the inspect option
         // alone changes the reason.
         r.inspect = true;
     }},
    {"wireless: silent receiver", kRadio, Reason::ReceiverNoVersion, Said::Nothing,
     [](Rig &r) { r.receiver->setMuted(true); }},
    {"wireless: receiver too new", kRadio, Reason::ReceiverIncompatible, Said::Nothing,
     [](Rig &r) { r.receiver->setVersion(0x84); }},
    {"wireless: address unreadable", kRadio, Reason::ReceiverInfoFailed, Said::Nothing,
     [](Rig &r) { beforeSetRep = MuteAt(r.receiver, wireless::RxRegRead, wireless::kRegAddressLow, 1); }},
    {"wireless: search channel not set", kRadio, Reason::ReceiverFailed, Said::Nothing,
     [](Rig &r) { beforeSetRep = MuteAt(r.receiver, wireless::RxRegWrite, wireless::kRegChannel, 1); }},
    {"wireless: receiver pulled out during the search", kRadio, Reason::ReceiverUnplugged, Said::Gone,
     [](Rig &r) {
         // Of the wireless walks this is the one where comm itself fails. In the others the
         // receiver's silence or its answers tell of the failure, so system_error stays null.
         r.receiver->addFault({ReceiverFault::Unplug, 0, 1});
     }},
    {"wireless: time-out register not set", kRadio, Reason::ReceiverTimeout, Said::Nothing,
     [](Rig &r) { beforeSetRep = MuteAt(r.receiver, wireless::RxRegWrite, wireless::kRegTimeOut, 1); }},
    {"wireless: job channel not set", kRadio, Reason::ReceiverChannelFailed, Said::Nothing,
     [](Rig &r) { beforeSetRep = MuteAt(r.receiver, wireless::RxRegWrite, wireless::kRegChannel, 2); }},
    {"wireless: hand-over never answered", kRadio, Reason::ResyncFailed, Said::Nothing,
     [](Rig &r) {
         r.receiver->addFault({ReceiverFault::StatusFailure, 0, 10, wireless::WlSetChannel});
         r.receiver->addFault({ReceiverFault::StatusFailure, 0, 10, wireless::WlLocate});
     }},
    {"wireless: information block unreadable", kRadio, Reason::InfoReadFailed, Said::Nothing,
     [](Rig &r) {
         r.receiver->addFault({ReceiverFault::StatusFailure, 0, 50, wireless::WlRead});
     }},
    {"wireless: wrong model", kRadio, Reason::WrongModel, Said::Nothing,
     [](Rig &r) { r.radioScanner->setInformationBlock(0, FamilyTag("MVAN"), 0, 0); }},
    {"wireless: page start unreadable", kRadio, Reason::PageReadFailed, Said::Nothing,
     [](Rig &r) {
         UpToDate(*r.radioScanner);
         // After UpToDate, radio read 1 is the page start. The last walk sets the same fault
         // without UpToDate, and there read 1 is the identity.
         r.receiver->addFault({ReceiverFault::StatusFailure, 1, 50, wireless::WlRead});
     }},
    {"wireless: up to date", kRadio, Reason::UpToDate, Said::Nothing, [](Rig &r) { UpToDate(*r.radioScanner); }},
    {"wireless: identity unreadable", kRadio, Reason::IdentityReadFailed, Said::Nothing,
     [](Rig &r) {
         r.receiver->addFault({ReceiverFault::StatusFailure, 1, 50, wireless::WlRead});
     }},
};

// The session's texts hold the table's texts for its link, in order and each whole (a format
// up to its first conversion).
void ExpectTableTexts(const ReasonRow &row, LinkMode link, const std::vector<std::u16string> &texts) {
    const auto &own = link == LinkMode::Wired ? row.wired : row.wireless;
    // The iterator only moves forward: the table's texts must come in their order, while other
    // texts may stand between them.
    auto at = texts.begin();
    for (const char *text : own) {
        if (text == nullptr)
            break;
        const std::string expected(text);
        // Without a '%', find gives npos and substr keeps the whole text, so literal equals
        // expected and the shown text must match exactly. A format such as "block %u failed" would
        // be cut to "block ", and any shown text starting so would do.
        const std::string literal = expected.substr(0, expected.find('%'));
        at = std::find_if(at, texts.end(), [&](const std::u16string &shown) {
            const std::string utf8 = Utf8FromUtf16(shown);
            return literal == expected ? utf8 == expected : utf8.starts_with(literal);
        });
        ASSERT_NE(at, texts.end()) << "the operator never saw \"" << expected << "\"";
        ++at;
    }
}

// Cuts one value out of the JSON by text search. The value must follow the colon directly; an
// object ends at its first '}', so it may hold no nested object, and another value ends at the
// next comma.
std::string SystemErrorField(const std::string &json) {
    const std::string key = "\"system_error\":";
    const std::size_t at = json.find(key);
    if (at == std::string::npos)
        return "<absent>";
    const std::size_t begin = at + key.size();
    const std::size_t end = json[begin] == '{' ? json.find('}', begin) + 1 : json.find(',', begin);
    return json.substr(begin, end - begin);
}

std::string Expected(Said said) {
    switch (said) {
    case Said::Nothing:
        return "null";
    case Said::TimeOut:
        return "{\"code\":3774873610,\"name\":\"COMM_ERR_TIMEOUT\"}";
    case Said::Gone:
        // The simulated bus fails as hidraw does, on every platform.
        return "{\"code\":" + std::to_string(ENODEV) + ",\"name\":\"" + std::string(SystemErrorName(ENODEV)) + "\"}";
    }
    return {};
}

// Each walk gets its own bus, rig, window and hub, and runs one job up to its first outcome. The
// walks run one after another because the hooks are shared. The reasons seen are collected, so
// that the end can compare them with the whole table.
TEST(ReasonWalk, EveryReasonOfTheTableComesWithItsResultTextsAndWhatCommSaid) {
#ifndef _WIN32
    // Expected takes this name from SystemErrorName itself, so a wrong name would agree with
    // itself there; it is pinned here once.
    EXPECT_EQ(SystemErrorName(ENODEV), "ENODEV");
#endif
    std::set<Reason> walked;
    for (const Walk &walk : kWalks) {
        SCOPED_TRACE(walk.name);
        sim::SimBus bus(sim::TimingProfile::instant());
        sim::InstalledBus installed(bus);
        Rig rig{bus};
        // Cleared before arrange, which may set them. A hook left from the walk before would act
        // on this session and hold that walk's receiver.
        beforeSetRep = nullptr;
        failSndData = nullptr;
        scriptedError = 0;
        walk.arrange(rig);
        const bool radio = kModels[walk.model].linkMode == 1;
        if (radio) {
            rig.receiver->placeScanner(rig.radioScanner);
            bus.attach(std::make_shared<sim::ReceiverDevice>(rig.receiver));
        } else {
            bus.attach(std::make_shared<sim::ScannerDevice>(rig.scanner));
        }

        MemoryWindow window;
        Hub hub(window);
        LinkFunctions link = sim::InProcessLink();
        link.SetRep = HookedSetRep;
        link.SndData = HookedSndData;
        link.GetErrorCode = HookedGetErrorCode;
        hub.useLinkFunctions(link);
        hub.setModelTable(kModels);
        if (rig.wiredSteps)
            hub.setLinkSteps(rig.wiredSteps, nullptr);
        hub.setVerify(rig.verify);
        hub.setInspect(rig.inspect);
        // Replaces each pause the hub asks for by about 100 microseconds, whatever its length, yet
        // still gives other threads a chance to run.
        hub.setPauseFunction([](unsigned) { std::this_thread::sleep_for(100us); });
        ASSERT_TRUE(hub.initialiseControls(0));
        window.setSelection(IDC_MODEL, walk.model);
        hub.OnModelChange();
        window.setChecked(IDC_USE_DEFAULTS, false);
        hub.OnUseDefaults();
        window.setChecked(IDC_FORCE, rig.force);
        window.setChecked(IDC_CONFIG_ONLY, rig.configOnly);
        window.setText(IDC_CHANNEL, u"7");

        std::mutex lock;
        std::vector<DeviceOutcome> outcomes;
        hub.setOutcomeListener([&](const DeviceOutcome &outcome) {
            // The outcome may come on the job's thread, hence the lock. The reading below takes
            // none, because the job has ended by then.
            std::lock_guard guard(lock);
            outcomes.push_back(outcome);
            // Asks for the stop from within the first outcome, since the device may still be
            // attached and another session could begin; the test insists on exactly one.
            hub.requestStop(JobEndReason::Stopped);
            return true;
        });
        ASSERT_EQ(hub.OnStartStop().result, StartResult::Started);
        ASSERT_TRUE(hub.waitForJobFor(60s)) << "the job did not end";
        ASSERT_EQ(outcomes.size(), 1u);
        const DeviceOutcome &outcome = outcomes.front();

        const ReasonRow &row = ReasonOf(walk.reason);
        const OutcomeClass kind = ClassifyOutcome(outcome);
        EXPECT_EQ(kind.reason, row.code);
        EXPECT_EQ(kind.result, ResultName(row.result));
        const std::string event = DeviceEventJson(outcome);
        EXPECT_NE(event.find("\"reason\":\"" + std::string(row.code) + "\""), std::string::npos) << event;
        EXPECT_EQ(SystemErrorField(event), Expected(walk.said)) << event;
        if (walk.reason == Reason::ConfigOnly) {
            EXPECT_FALSE(outcome.failure.has_value());
        } else {
            ASSERT_TRUE(outcome.failure.has_value());
            EXPECT_EQ(outcome.failure->reason, walk.reason);
            // A comm call is named exactly where comm was asked.
            EXPECT_EQ(outcome.failure->call.has_value(), walk.said != Said::Nothing);
        }
        ExpectTableTexts(row, outcome.link, outcome.texts);
        // Where the table has no text for either link, the operator must see the device-found line
        // and nothing else. ConfigOnly is exempt.
        if (row.wired[0] == nullptr && row.wireless[0] == nullptr && walk.reason != Reason::ConfigOnly) {
            EXPECT_EQ(outcome.texts, std::vector<std::u16string>{u"发现设备\r\n"}) << "a reason without a text";
        }
        walked.insert(walk.reason);
    }
    beforeSetRep = nullptr;
    failSndData = nullptr;
    scriptedError = 0;
    // The reverse check: a row added to the table fails here until a walk reaches its reason.
    for (const ReasonRow &row : ReasonTable())
        EXPECT_TRUE(walked.count(row.reason)) << row.code << " was not walked";
}

TEST(SystemErrorNames, ComesFromCommOrThePlatformAndAnUnknownCodeHasNone) {
    const struct {
        std::uint32_t code;
        std::string_view name;
    } cases[] = {
        {0xE100000Au, "COMM_ERR_TIMEOUT"},
        {0xE100000Bu, "COMM_ERR_WAIT"},
        {0xE1000000u, "COMM_ERR_NONE"},
        {0xE1000099u, ""},
        {0, ""},
#ifdef _WIN32
        {1167, "ERROR_DEVICE_NOT_CONNECTED"},
        {31, "ERROR_GEN_FAILURE"},
        {995, "ERROR_OPERATION_ABORTED"},
#else
        {ENODEV, "ENODEV"},
        {EIO, "EIO"},
        {ECANCELED, "ECANCELED"},
#endif
        {0x00FFFFFFu, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(SystemErrorName(c.code), c.name);
    }
    DeviceOutcome outcome;
    outcome.failure = StepFailure{SessionStep::WriteImage, Reason::WriteFailed, CommFailure{CommCall::RcvData, 0},
                                  std::nullopt};
    // An unknown code must still be written as a number, 0xE1000099 being 3774873753, with null
    // instead of an empty string for the name.
    outcome.systemError = SystemErrorOf(0xE1000099u);
    EXPECT_EQ(SystemErrorField(DeviceEventJson(outcome)), "{\"code\":3774873753,\"name\":null}");
}

} // namespace
} // namespace kestrel::cli
