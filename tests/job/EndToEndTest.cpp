// Whole jobs on the shipped model against simulated scanners on the simulated bus, through
// comm's own code linked into the test: what the device holds afterwards is compared with the
// catalogue, and what the operator saw with the expected sequence.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <functional>

#include "kestrel/firmware/ImageKeystream.h"
#include "kestrel/job/Hub.h"
#include "kestrel/link/WiredLink.h"
#include "kestrel/sim/InProcessComm.h"
#include "kestrel/sim/InProcessLink.h"
#include "kestrel/sim/ScannerDevice.h"
#include "kestrel/testing/OutcomeLog.h"
#include "kestrel/testing/PollerSync.h"
#include "kestrel/testing/RecordingWindow.h"

namespace kestrel::test {
using namespace kestrel::testing;
namespace {

using namespace std::chrono_literals;

// Before each exchange the poller may show what is pending, as it does within the
// milliseconds a real exchange takes; without it the instant simulation outruns the 10 ms poll.
PollerSync *pollerSync = nullptr;
void catchUp() {
    if (pollerSync != nullptr)
        pollerSync->catchUp(200ms);
}
std::uint32_t syncedOpenIndex(std::uint32_t vendor, std::uint32_t product, std::uint32_t index) {
    catchUp();
    return ::OpenIndex(vendor, product, index);
}
std::uint32_t syncedSndData(std::uint8_t *buffer, std::uint32_t length) {
    catchUp();
    return ::SndData(buffer, length);
}

std::vector<std::uint8_t> decipheredFirmware(const ImageRecord &image) {
    ImageStream stream(image, LinkMode::Wired);
    std::vector<std::uint8_t> bytes(stream.firmwareEnd());
    stream.nextBytes(bytes.data(), bytes.size());
    return bytes;
}

ConfigPage defaultsPage(const ModelRecord &model) {
    ConfigPageRequest request;
    request.imageIndex = model.imageIndex;
    request.linkMode = LinkMode::Wired;
    request.useDefaults = true;
    ConfigPage page;
    buildConfigPage(request, page);
    return page;
}

std::size_t countOf(const std::vector<sim::ScannerRequest> &requests, std::uint8_t opcode) {
    return std::size_t(std::count_if(requests.begin(), requests.end(), [&](auto &r) { return r.opcode == opcode; }));
}

class EndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        pollerSync = &sync;
        LinkFunctions link = sim::InProcessLink();
        link.OpenIndex = syncedOpenIndex;
        link.SndData = syncedSndData;
        hub.useLinkFunctions(link);
        ASSERT_TRUE(hub.initialiseControls(0));
        hub.setPauseFunction([this](unsigned ms) {
            {
                std::lock_guard lock(pauseMutex);
                pauses.push_back(ms);
            }
            catchUp();
            std::this_thread::sleep_for(100us); // an idle job polls for the bootloader
        });
        hub.setPollSleepFunction([this] { sync.pollSleep(); });
    }
    void TearDown() override {
        hub.requestStop(JobEndReason::Stopped);
        EXPECT_TRUE(hub.waitForJobFor(30s));
        pollerSync = nullptr;
    }

    std::shared_ptr<sim::ScannerDevice> plugIn(std::shared_ptr<sim::ScannerBootloader> bootloader) {
        auto device = std::make_shared<sim::ScannerDevice>(std::move(bootloader));
        bus.attach(device);
        return device;
    }
    // Runs a job until `devices` are counted and the prompt for the next one is up, then stops it.
    void runJobUntilCounted(std::uint32_t devices) {
        hub.OnStartStop();
        ASSERT_TRUE(hub.jobRunning());
        ASSERT_TRUE(Eventually([&] { return hub.count() >= devices && window.messages().back() == jobPrompt(); }));
        hub.OnStartStop();
        ASSERT_TRUE(hub.waitForJobFor(30s));
    }
    void expectUpdated(const sim::ScannerBootloader &scanner) {
        const ModelRecord &model = ModelTable()[0];
        const std::vector<std::uint8_t> firmware = decipheredFirmware(ImageTable()[model.imageIndex]);
        ASSERT_EQ(firmware.size(), 0x0800F000u - 0x08000C00u);
        EXPECT_TRUE(scanner.read(0x08000C00, std::uint32_t(firmware.size())) == firmware);
        const ConfigPage expected = defaultsPage(model);
        const auto page = scanner.page();
        EXPECT_TRUE(std::equal(page.begin(), page.end(), expected.begin()));
    }
    std::u16string jobPrompt() { return U(ModelTable()[0].jobPrompt); }
    std::vector<unsigned> recordedPauses() {
        std::lock_guard lock(pauseMutex);
        return pauses;
    }

    sim::SimBus bus{sim::TimingProfile::instant()};
    sim::InstalledBus installed{bus};
    RecordingWindow window;
    PollerSync sync;
    Hub hub{window};
    std::mutex pauseMutex;
    std::vector<unsigned> pauses;
};

TEST_F(EndToEnd, JobOnTheShippedModelUpdatesABlankScanner) {
    auto scanner = std::make_shared<sim::ScannerBootloader>();
    plugIn(scanner);
    runJobUntilCounted(1);

    EXPECT_EQ(hub.count(), 1u);
    EXPECT_EQ(window.text(IDC_COUNT), u"1");
    expectUpdated(*scanner);
    EXPECT_TRUE(scanner->finished());

    const auto requests = scanner->requests();
    EXPECT_EQ(countOf(requests, sim::kLoggedHandshake), 1u);
    EXPECT_EQ(countOf(requests, wired::OpProbe), 1u);
    EXPECT_EQ(countOf(requests, wired::OpInfo), 1u);
    EXPECT_EQ(countOf(requests, wired::OpErase), 60u);
    EXPECT_EQ(countOf(requests, wired::OpWrite), 1007u + 18u);
    EXPECT_EQ(countOf(requests, wired::OpFinish), 1u);

    // What the operator saw: the prompt, the device's log lines growing, every percentage
    // once and in order, the total, the prompt again, and the model's defaults at the end.
    const std::u16string log = U("发现设备\r\n当前版本是: MVAN\r\n");
    std::vector<std::u16string> expected = {jobPrompt(), log};
    for (unsigned percent = 0; percent <= 100; ++percent)
        expected.push_back(U("当前进度 " + std::to_string(percent) + "%"));
    expected.push_back(U("共更新1个设备\r\n"));
    expected.push_back(jobPrompt());
    expected.push_back(U(ModelTable()[0].selectPrompt));
    std::vector<std::u16string> seen;
    for (const std::u16string &message : window.messages()) {
        const bool partialLog = message != log && log.starts_with(message);
        if (!partialLog && (seen.empty() || seen.back() != message))
            seen.push_back(message);
    }
    // Before the first device only the start-up texts were shown.
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(std::vector<std::u16string>(seen.begin() + 2, seen.end()), expected);
    EXPECT_EQ(window.text(IDC_START), U("开始更新"));
}

// The poller is held back until the job has ended, as on a starved machine: from its first
// look (a thread that starts late) or after it (a thread that gets no time). Every text the job
// stored still reaches the view, in order, and the count box shows the count before the panel
// is refilled.
class EndToEndLatePoller : public EndToEnd, public ::testing::WithParamInterface<bool> {};

TEST_P(EndToEndLatePoller, EveryTextIsStillShownInOrder) {
    pollerSync = nullptr; // the job runs on without waiting for the poller
    auto holdUntilTheJobEnds = [this] {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (hub.statusRequest() != StatusCode::EndPoll && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
    };
    if (GetParam())
        hub.setPollerStartFunction(holdUntilTheJobEnds);
    else
        hub.setPollSleepFunction(holdUntilTheJobEnds);
    auto scanner = std::make_shared<sim::ScannerBootloader>();
    scanner->addFault({sim::ScannerFault::WrongKeystreamWord, 1}); // the first session fails at the probe
    plugIn(scanner);
    hub.OnStartStop();
    ASSERT_TRUE(Eventually([&] { return hub.count() >= 1; }));
    hub.OnStartStop();
    ASSERT_TRUE(hub.waitForJobFor(30s));
    expectUpdated(*scanner);
    EXPECT_EQ(window.text(IDC_COUNT), u"1");

    const std::vector<std::u16string> expected = {U("发现设备\r\n"), U("设备无应答"),
                                                  U("发现设备\r\n当前版本是: MVAN\r\n"), U("共更新1个设备\r\n"),
                                                  U(ModelTable()[0].selectPrompt)};
    const auto messages = window.messages();
    auto at = messages.begin();
    for (const std::u16string &text : expected) {
        at = std::find(at, messages.end(), text);
        ASSERT_NE(at, messages.end()) << "not shown in order: " << Utf8FromUtf16(text);
    }
    EXPECT_EQ(messages.back(), U(ModelTable()[0].selectPrompt));
}

INSTANTIATE_TEST_SUITE_P(HeldBack, EndToEndLatePoller, ::testing::Bool(),
                         [](const auto &info) { return info.param ? "FromItsStart" : "AfterItsFirstLook"; });

// A fault at one exchange of the first session; the scanner is then plugged in again where it
// left the bus. The next session must update it completely.
struct FaultCase {
    const char *name;
    sim::ScannerFault fault;
    unsigned exchange;
    const char *shown;  // a text the operator saw, or empty
    bool devicePause;   // the session ended with its 1000 ms pause
    bool panelRefilled; // m_jobOk survived the failure
};

class EndToEndAfterFault : public EndToEnd, public ::testing::WithParamInterface<FaultCase> {};

// Exchanges on a blank scanner: 0 handshake, 1 probe, 2 information, 3 information block,
// 4..63 erases, 64..1070 firmware writes, 1071..1088 page writes, 1089 finish.
const FaultCase kFaultCases[] = {
    {"HandshakeSilent", sim::ScannerFault::NoReply, 0, "", false, false},
    {"HandshakeWrongWord", sim::ScannerFault::WrongKeystreamWord, 0, "", false, false},
    {"ProbeWrongWord", sim::ScannerFault::WrongKeystreamWord, 1, "设备无应答", true, true},
    {"InformationSilent", sim::ScannerFault::NoReply, 2, "验证信息失败[2]", true, true},
    {"InformationBlockLate", sim::ScannerFault::LateReply, 3, "目标不合法, 请与我司联系[2]", true, true},
    {"EraseRefused", sim::ScannerFault::ErrorReply, 4, "设备无应答", true, true},
    {"LastEraseSilent", sim::ScannerFault::NoReply, 63, "设备无应答", true, true},
    {"FirmwareWriteSilent", sim::ScannerFault::NoReply, 500, "设备无应答", true, true},
    {"FirmwareWriteWrongWord", sim::ScannerFault::WrongKeystreamWord, 1070, "设备无应答", true, true},
    {"UnplugDuringFirmware", sim::ScannerFault::Unplug, 700, "设备无应答", true, true},
    {"PageWriteSilent", sim::ScannerFault::NoReply, 1080, "设备无应答", true, true},
};

TEST_P(EndToEndAfterFault, NextSessionUpdatesTheDevice) {
    const FaultCase &c = GetParam();
    auto scanner = std::make_shared<sim::ScannerBootloader>();
    scanner->addFault({c.fault, c.exchange});
    auto device = plugIn(scanner);

    hub.OnStartStop();
    // The operator plugs the scanner in again if the fault took it off the bus; one that left
    // after its finish command is done, even before the job has counted it.
    ASSERT_TRUE(Eventually([&] {
        if (!device->plugged() && !scanner->finished())
            device = plugIn(scanner);
        return hub.count() >= 1 && window.messages().back() == jobPrompt();
    }));
    hub.OnStartStop();
    ASSERT_TRUE(hub.waitForJobFor(30s));

    EXPECT_EQ(hub.count(), 1u);
    expectUpdated(*scanner);
    const auto messages = window.messages();
    if (*c.shown != '\0') {
        const std::u16string text = U(c.shown);
        EXPECT_TRUE(std::any_of(messages.begin(), messages.end(),
                                [&](const std::u16string &m) { return m.find(text) != std::u16string::npos; }));
    }
    const auto paused = recordedPauses();
    EXPECT_EQ(std::count(paused.begin(), paused.end(), 1000u) >= 1, c.devicePause);
    EXPECT_EQ(messages.back() == U(ModelTable()[0].selectPrompt), c.panelRefilled);
}

INSTANTIATE_TEST_SUITE_P(Faults, EndToEndAfterFault, ::testing::ValuesIn(kFaultCases),
                         [](const auto &info) { return std::string(info.param.name); });

// --inspect over a line of four units: each is reported as it is, the finish lets it go, and
// no erase or write request reaches any of them (their flash is as before).
TEST_F(EndToEnd, InspectionReportsEachScannerAndWritesNothing) {
    const ModelRecord &model = ModelTable()[0];
    const ImageRecord &image = ImageTable()[model.imageIndex];
    const std::vector<std::uint8_t> firmware = decipheredFirmware(image);
    const ConfigPage page = defaultsPage(model);
    struct Unit {
        const char *name;
        std::function<void(sim::ScannerBootloader &)> arrange;
        bool firmwareMatches;
        bool pageMatches;
    };
    const Unit units[] = {
        {"blank", [](sim::ScannerBootloader &) {}, false, false},
        {"up to date",
         [&](sim::ScannerBootloader &s) {
             s.writeFlash(0x08000C00, firmware);
             s.setPage(page);
         },
         true, true},
        {"wrong model", [](sim::ScannerBootloader &s) { s.setInformationBlock(0x20171024, FamilyTag("MVA1"), 0, 0); },
         false, false},
        {"old bootloader", [](sim::ScannerBootloader &s) { s.setBootVersion(0x10); }, false, false},
    };

    OutcomeLog recorded;
    hub.setOutcomeListener(recorded.listener());
    hub.setInspect(true);
    std::vector<std::shared_ptr<sim::ScannerBootloader>> scanners;
    std::vector<std::vector<std::uint8_t>> before;
    hub.OnStartStop();
    for (const Unit &unit : units) {
        auto scanner = std::make_shared<sim::ScannerBootloader>();
        unit.arrange(*scanner);
        before.push_back(scanner->flash());
        scanners.push_back(scanner);
        auto device = plugIn(scanner);
        ASSERT_TRUE(Eventually([&] { return recorded.size() == scanners.size() && !device->plugged(); })) << unit.name;
    }
    hub.OnStartStop();
    ASSERT_TRUE(hub.waitForJobFor(30s));
    EXPECT_EQ(hub.count(), 0u);
    EXPECT_EQ(hub.inspectedCount(), 4u);

    const std::vector<DeviceOutcome> outcomes = recorded.outcomes();
    ASSERT_EQ(outcomes.size(), std::size(units));
    for (std::size_t i = 0; i < std::size(units); ++i) {
        SCOPED_TRACE(units[i].name);
        const DeviceOutcome &o = outcomes[i];
        EXPECT_EQ(ClassifyOutcome(o).result, "inspected");
        EXPECT_FALSE(o.failure.has_value());
        EXPECT_FALSE(o.counted);
        ASSERT_TRUE(o.reported.inspection.has_value());
        const InspectionReport &inspection = *o.reported.inspection;
        EXPECT_EQ(inspection.firmwareMatches, units[i].firmwareMatches);
        EXPECT_EQ(inspection.pageMatches, units[i].pageMatches);
        const auto held = scanners[i]->flash();
        const std::vector<std::uint8_t> area(held.begin() + 0xC00, held.begin() + 0xF000);
        EXPECT_EQ(inspection.firmwareAreaBytes, area.size());
        EXPECT_EQ(inspection.firmwareAreaCrc, ImageCrc(area.data(), area.size()));
        EXPECT_EQ(inspection.firmwareCrc, ImageCrc(area.data(), firmware.size()));
        EXPECT_TRUE(std::equal(inspection.page.begin(), inspection.page.end(), held.begin() + 0xF000));
        // Nothing erased, nothing written: the flash is as it was, and the bootloader was let go.
        EXPECT_TRUE(held == before[i]);
        const auto requests = scanners[i]->requests();
        EXPECT_EQ(countOf(requests, wired::OpErase), 0u);
        EXPECT_EQ(countOf(requests, wired::OpWrite), 0u);
        EXPECT_EQ(countOf(requests, wired::OpFinish), 1u);
        EXPECT_TRUE(o.reported.bootVersionRead);
        EXPECT_TRUE(o.reported.infoBlockRead);
    }
    EXPECT_EQ(outcomes[0].reported.tag, 0xFFFFFFFFu);
    EXPECT_EQ(outcomes[1].reported.tag, image.tag);
    EXPECT_EQ(outcomes[1].reported.buildDate, image.buildDate);
    EXPECT_EQ(outcomes[2].reported.tag, FamilyTag("MVA1"));
    EXPECT_EQ(outcomes[3].reported.bootVersion, 0x10);
    // The up-to-date unit's page, decoded where the row's setters write: its version text.
    const auto text = std::find_if(outcomes[1].pageFields.begin(), outcomes[1].pageFields.end(),
                                   [](const PageField &f) { return f.name == "version_text"; });
    ASSERT_NE(text, outcomes[1].pageFields.end());
    EXPECT_EQ(text->offset, 0x316u);
    ASSERT_TRUE(text->text.has_value());
    EXPECT_EQ(*text->text, std::string(reinterpret_cast<const char *>(page.data() + 0x317), page[0x316]));
}

// --verify: the whole range written is read back, 64 bytes at a time, between the last page
// write and the finish; the read-back's own progress line follows the write's 100 and comes
// before the count.
TEST_F(EndToEnd, VerifiedUpdateReadsBackEveryByteBeforeItIsCounted) {
    OutcomeLog recorded;
    hub.setOutcomeListener(recorded.listener());
    hub.setVerify(true);
    auto scanner = std::make_shared<sim::ScannerBootloader>();
    plugIn(scanner);
    runJobUntilCounted(1);

    EXPECT_EQ(hub.count(), 1u);
    expectUpdated(*scanner);
    const auto requests = scanner->requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().opcode, wired::OpFinish);
    const auto lastWrite = std::find_if(requests.rbegin(), requests.rend(),
                                        [](const sim::ScannerRequest &r) { return r.opcode == wired::OpWrite; });
    const std::vector<sim::ScannerRequest> readBack(lastWrite.base(), requests.end() - 1);
    ASSERT_EQ(readBack.size(), 58368u / 64 + 1024u / 64);
    for (std::size_t i = 0; i < readBack.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(readBack[i].opcode, wired::OpRead);
        EXPECT_EQ(readBack[i].count, 64u);
        EXPECT_EQ(readBack[i].address, 0x08000C00u + 64u * std::uint32_t(i));
    }
    EXPECT_EQ(countOf(requests, wired::OpErase), 60u);
    EXPECT_EQ(countOf(requests, wired::OpWrite), 1007u + 18u);

    std::vector<std::u16string> expected;
    for (unsigned percent = 0; percent <= 100; ++percent)
        expected.push_back(U("当前进度 " + std::to_string(percent) + "%"));
    for (unsigned percent = 0; percent <= 100; ++percent)
        expected.push_back(U("校验进度 " + std::to_string(percent) + "%"));
    expected.push_back(U("共更新1个设备\r\n"));
    std::vector<std::u16string> seen;
    for (const std::u16string &message : window.messages()) {
        if (message.starts_with(u"当前进度") || message.starts_with(u"校验进度") || message.starts_with(u"共更新"))
            if (seen.empty() || seen.back() != message)
                seen.push_back(message);
    }
    EXPECT_EQ(seen, expected);

    const std::vector<DeviceOutcome> outcomes = recorded.outcomes();
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_TRUE(outcomes[0].counted);
    EXPECT_FALSE(outcomes[0].failure.has_value());
    EXPECT_EQ(outcomes[0].reported.verified, std::optional<bool>(true));
}

// A write the scanner acknowledges while one bit of it stays set: the read-back stops at that
// address, the finish still goes out, the device is not counted, and the next session (the
// scanner plugged in again) updates and verifies it.
TEST_F(EndToEnd, VerifyCatchesABitThatStayedSetAndTheNextSessionUpdatesTheDevice) {
    const std::vector<std::uint8_t> firmware = decipheredFirmware(ImageTable()[ModelTable()[0].imageIndex]);
    std::size_t offset = 0x1234;
    while (firmware[offset] == 0xFF)
        ++offset;
    const std::uint32_t address = 0x08000C00u + std::uint32_t(offset);
    const std::uint8_t written = firmware[offset];
    const auto stuck = static_cast<std::uint8_t>(written | (~written & -~written));

    OutcomeLog recorded;
    hub.setOutcomeListener(recorded.listener());
    hub.setVerify(true);
    auto scanner = std::make_shared<sim::ScannerBootloader>();
    scanner->keepBitSetOnce(address);
    auto device = plugIn(scanner);
    bool pluggedAgain = false;
    hub.OnStartStop();
    ASSERT_TRUE(Eventually([&] {
        if (!pluggedAgain && !device->plugged() && recorded.size() == 1) {
            device = plugIn(scanner); // once, after the failed session's finish
            pluggedAgain = true;
        }
        return hub.count() >= 1 && window.messages().back() == jobPrompt();
    }));
    hub.OnStartStop();
    ASSERT_TRUE(hub.waitForJobFor(30s));

    EXPECT_EQ(hub.count(), 1u);
    expectUpdated(*scanner);
    const auto requests = scanner->requests();
    EXPECT_EQ(countOf(requests, wired::OpFinish), 2u);
    // Both sessions read the information block; the first read back up to the bad chunk.
    EXPECT_EQ(countOf(requests, wired::OpRead), 2u + offset / 64 + 1 + 58368u / 64 + 1024u / 64);
    const auto paused = recordedPauses();
    EXPECT_GE(std::count(paused.begin(), paused.end(), 1000u), 1);

    const std::vector<DeviceOutcome> outcomes = recorded.outcomes();
    ASSERT_EQ(outcomes.size(), 2u);
    const DeviceOutcome &failed = outcomes[0];
    EXPECT_FALSE(failed.counted);
    ASSERT_TRUE(failed.failure.has_value());
    EXPECT_EQ(failed.failure->step, SessionStep::VerifyWritten);
    EXPECT_EQ(failed.failure->reason, Reason::VerifyMismatch);
    EXPECT_FALSE(failed.failure->call.has_value());
    EXPECT_EQ(failed.reported.verified, std::optional<bool>(false));
    EXPECT_EQ(failed.reported.verifyAddress, address);
    EXPECT_EQ(failed.reported.verifyExpected, std::optional<std::uint8_t>(written));
    EXPECT_EQ(failed.reported.verifyRead, std::optional<std::uint8_t>(stuck));
    // Not counted, yet written: the record says what went into the device.
    EXPECT_EQ(failed.firmwareBytes, outcomes[1].firmwareBytes);
    EXPECT_NE(failed.firmwareBytes, 0u);
    EXPECT_EQ(failed.firmwareCrc, outcomes[1].firmwareCrc);
    char text[64];
    std::snprintf(text, sizeof text, "校验失败 0x%08X\r\n", unsigned(address));
    ASSERT_FALSE(failed.texts.empty());
    EXPECT_EQ(failed.texts.back(), U(text));
    EXPECT_TRUE(outcomes[1].counted);
    EXPECT_EQ(outcomes[1].reported.verified, std::optional<bool>(true));
}

// A read of the read-back that fails: the session fails with verify-read-failed at that
// address, and its system error is comm's code for that read, not for the finish sent after it.
struct ReadBackFault {
    const char *name;
    std::vector<sim::ScannerFaultPlan> faults;
    std::uint32_t code; // the simulated bus fails as hidraw does, on every platform
};
class EndToEndReadBackFault : public EndToEnd, public ::testing::WithParamInterface<ReadBackFault> {};

// Exchanges on a blank scanner: 0..1088 as an update's, then the read-back from 1089 on.
constexpr unsigned kFailedRead = 1089 + 400;
const ReadBackFault kReadBackFaults[] = {
    {"UnpluggedMidReadBack", {{sim::ScannerFault::Unplug, kFailedRead}}, ENODEV},
    // The finish then finds the device gone: what it leaves in comm is not the read's failure.
    {"ReadUnansweredThenUnpluggedAtTheFinish",
     {{sim::ScannerFault::NoReply, kFailedRead}, {sim::ScannerFault::Unplug, kFailedRead + 1}},
     COMM_ERR_TIMEOUT},
};

TEST_P(EndToEndReadBackFault, FailsTheSessionWithTheCodeOfTheReadThatFailed) {
    const ReadBackFault &c = GetParam();
    OutcomeLog recorded;
    hub.setOutcomeListener(recorded.listener());
    hub.setVerify(true);
    auto scanner = std::make_shared<sim::ScannerBootloader>();
    for (const sim::ScannerFaultPlan &fault : c.faults)
        scanner->addFault(fault);
    plugIn(scanner);
    hub.OnStartStop();
    ASSERT_TRUE(Eventually([&] { return recorded.size() >= 1; }));
    hub.OnStartStop();
    ASSERT_TRUE(hub.waitForJobFor(30s));

    EXPECT_EQ(hub.count(), 0u);
    const std::vector<DeviceOutcome> outcomes = recorded.outcomes();
    ASSERT_EQ(outcomes.size(), 1u);
    const DeviceOutcome &failed = outcomes[0];
    ASSERT_TRUE(failed.failure.has_value());
    EXPECT_EQ(failed.failure->step, SessionStep::VerifyWritten);
    EXPECT_EQ(ClassifyOutcome(failed).reason, "verify-read-failed");
    ASSERT_TRUE(failed.systemError.has_value());
    EXPECT_EQ(failed.systemError->code, c.code);
    const std::uint32_t address = 0x08000C00u + 64u * (kFailedRead - 1089);
    EXPECT_EQ(failed.reported.verified, std::optional<bool>(false));
    EXPECT_EQ(failed.reported.verifyAddress, address);
    char text[64];
    std::snprintf(text, sizeof text, "校验失败 0x%08X\r\n", unsigned(address));
    ASSERT_FALSE(failed.texts.empty());
    EXPECT_EQ(failed.texts.back(), U(text));
}

INSTANTIATE_TEST_SUITE_P(Faults, EndToEndReadBackFault, ::testing::ValuesIn(kReadBackFaults),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
} // namespace kestrel::test
