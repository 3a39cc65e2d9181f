// Whole wireless jobs through the hub on the simulated bus: the job opens the receiver, the
// wireless steps update the scanner, and the receiver preparation's failures and the stop
// during the search end the job as the operator must see it.
#include <gtest/gtest.h>

#include "WirelessHarness.h"
#include "kestrel/job/Hub.h"
#include "kestrel/testing/OutcomeLog.h"
#include "kestrel/testing/PollerSync.h"
#include "kestrel/testing/RecordingWindow.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <functional>

namespace kestrel::wltest {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::OutcomeLog;
using testing::RecordingWindow;
using testing::U;

// Run before each feature report the job sends, when set (a test's own moment to act on the bus).
std::function<void()> beforeSetRep;
std::uint32_t HookedSetRep(std::uint8_t *buffer, std::uint32_t length) {
    if (beforeSetRep)
        beforeSetRep();
    return ::SetRep(buffer, length);
}

class WirelessJob : public ::testing::Test {
protected:
    void SetUp() override {
        receiver->placeScanner(scanner);
        bus.attach(device);
        hub.setModelTable(kModels);
        hub.useLinkFunctions(sim::InProcessLink());
        ASSERT_TRUE(hub.initialiseControls(0));
        window.setText(IDC_CHANNEL, u"9");
        hub.setPauseFunction([this](unsigned ms) {
            {
                std::lock_guard lock(pauseMutex);
                pauses.push_back(ms);
            }
            sync.catchUp(200ms);
            std::this_thread::sleep_for(100us);
        });
        hub.setPollSleepFunction([this] { sync.pollSleep(); });
    }
    void TearDown() override {
        hub.requestStop(JobEndReason::Stopped);
        EXPECT_TRUE(hub.waitForJobFor(30s));
        beforeSetRep = nullptr;
    }
    std::u16string log() { return hub.logText(); }
    std::vector<unsigned> recordedPauses() {
        std::lock_guard lock(pauseMutex);
        return pauses;
    }

    sim::SimBus bus{sim::TimingProfile::instant()};
    sim::InstalledBus installed{bus};
    std::shared_ptr<sim::RadioReceiver> receiver = std::make_shared<sim::RadioReceiver>();
    std::shared_ptr<sim::WirelessScanner> scanner = std::make_shared<sim::WirelessScanner>(0x2468);
    std::shared_ptr<sim::ReceiverDevice> device = std::make_shared<sim::ReceiverDevice>(receiver);
    RecordingWindow window;
    testing::PollerSync sync;
    Hub hub{window};
    std::mutex pauseMutex;
    std::vector<unsigned> pauses;
};

TEST_F(WirelessJob, UpdatesAScannerThenStopsSilentlyInTheNextSearch) {
    hub.OnStartStop();
    ASSERT_TRUE(hub.jobRunning());
    // The scanner leaves the bootloader after its finish; the next session searches for ever.
    ASSERT_TRUE(Eventually([&] { return hub.count() >= 1 && receiver->searches() >= 2; }));
    hub.OnStartStop();
    ASSERT_TRUE(hub.waitForJobFor(30s));

    EXPECT_EQ(hub.count(), 1u);
    EXPECT_TRUE(scanner->finished());
    const auto firmware = decipheredFirmware(ImageTable()[13]);
    EXPECT_TRUE(scanner->read(0, 0x7C00) == firmware);
    ConfigPageRequest request;
    request.imageIndex = hub.selectedModelRow().imageIndex;
    request.linkMode = LinkMode::Wireless;
    request.useDefaults = hub.useDefaultsChecked();
    const auto identity = scanner->identity();
    request.deviceIdentity = identity.data();
    request.applySettings = [this](ConfigPage &page, const SetterRow &row) { hub.applySettings(page, row); };
    ConfigPage page;
    buildConfigPage(request, page);
    const auto held = scanner->page();
    EXPECT_TRUE(std::equal(held.begin(), held.end(), page.begin()));
    EXPECT_EQ(scanner->dataChannel(), 9);

    // Stopped in the search: no message of its own, m_jobOk kept, so the panel is refilled and
    // the model's select prompt is shown. The preparation did not complete, so the receiver
    // still gets its abort.
    EXPECT_EQ(log(), U("正在搜索设备...\r\n"));
    EXPECT_EQ(window.messages().back(), U(kModels[RowScanner].selectPrompt));
    EXPECT_EQ(receiver->aborts(), 1u);
    EXPECT_EQ(window.text(IDC_START), U("开始更新"));
}

TEST_F(WirelessJob, ReceiverUnpluggedDuringTheSearchEndsTheJob) {
    receiver->placeScanner(nullptr);
    receiver->addFault({sim::ReceiverFault::Unplug, 0, 1});
    hub.OnStartStop();
    ASSERT_TRUE(hub.waitForJobFor(30s));
    EXPECT_EQ(log(), U("dongle已断开\r\n"));
    EXPECT_EQ(window.messages().back(), U("dongle已断开\r\n")) << "m_jobOk cleared: the message stays";
    const auto seen = recordedPauses();
    EXPECT_NE(std::find(seen.begin(), seen.end(), 500u), seen.end());
}

TEST_F(WirelessJob, RefusedReceiverIsAbortedAndEndsTheJob) {
    receiver->setVersion(0x84);
    hub.OnStartStop();
    ASSERT_TRUE(hub.waitForJobFor(30s));
    EXPECT_EQ(log(), U("接收器版本不兼容\r\n"));
    EXPECT_EQ(receiver->aborts(), 1u);
    EXPECT_EQ(receiver->setReports().back(), (sim::ReceiverReport{0, wireless::RxAbort}));
    EXPECT_EQ(hub.count(), 0u);
}

// --verify on the wireless link: the firmware and the 512 page bytes sent are read back 50
// bytes at a time through the receiver after the last page write and before the finish; the
// read-back's progress line comes before the count.
TEST_F(WirelessJob, VerifiedUpdateReadsBackTheFirmwareAndThePageBeforeTheFinish) {
    OutcomeLog recorded;
    hub.setOutcomeListener(recorded.listener());
    hub.setVerify(true);
    hub.OnStartStop();
    ASSERT_TRUE(Eventually([&] { return hub.count() >= 1 && receiver->searches() >= 2; }));
    hub.OnStartStop();
    ASSERT_TRUE(hub.waitForJobFor(30s));

    EXPECT_EQ(hub.count(), 1u);
    EXPECT_TRUE(scanner->finished());
    EXPECT_TRUE(scanner->read(0, 0x7C00) == decipheredFirmware(ImageTable()[13]));
    const auto requests = scanner->requests();
    const auto lastWrite = std::find_if(requests.rbegin(), requests.rend(),
                                        [](const sim::WirelessRequest &r) { return r.type == wireless::WlWrite; });
    std::vector<sim::WirelessRequest> readBack(lastWrite.base(), requests.end());
    ASSERT_FALSE(readBack.empty());
    EXPECT_EQ(readBack.back().type, wireless::WlFinish);
    readBack.pop_back();
    std::vector<std::pair<std::uint32_t, std::uint8_t>> expected;
    for (std::uint32_t at = 0; at < 0x7C00; at += 50)
        expected.emplace_back(at, std::uint8_t(std::min<std::uint32_t>(50, 0x7C00 - at)));
    for (std::uint32_t at = 0; at < 512; at += 50)
        expected.emplace_back(0x7C00 + at, std::uint8_t(std::min<std::uint32_t>(50, 512 - at)));
    std::vector<std::pair<std::uint32_t, std::uint8_t>> read;
    for (const sim::WirelessRequest &r : readBack) {
        EXPECT_EQ(r.type, wireless::WlRead);
        read.emplace_back(r.address, r.count);
    }
    EXPECT_EQ(read, expected);

    const auto messages = window.messages();
    const auto verified = std::find(messages.begin(), messages.end(), U("校验进度 100%"));
    const auto total = std::find(messages.begin(), messages.end(), U("共更新1个设备\r\n"));
    EXPECT_NE(verified, messages.end());
    EXPECT_LT(verified, total);
    const std::vector<DeviceOutcome> outcomes = recorded.outcomes();
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_TRUE(outcomes[0].counted);
    EXPECT_EQ(outcomes[0].reported.verified, std::optional<bool>(true));
}

// --inspect through the receiver: the same set-up and search, then reads only (the identity as
// the scanner holds it), the finish, and a report that is not counted.
TEST_F(WirelessJob, InspectionReadsTheScannerThroughTheReceiverAndWritesNothing) {
    OutcomeLog recorded;
    hub.setOutcomeListener(recorded.listener());
    const auto before = scanner->flash();
    hub.setInspect(true);
    hub.OnStartStop();
    ASSERT_TRUE(Eventually([&] { return hub.inspectedCount() >= 1 && receiver->searches() >= 2; }));
    hub.OnStartStop();
    ASSERT_TRUE(hub.waitForJobFor(30s));

    EXPECT_EQ(hub.count(), 0u);
    EXPECT_TRUE(scanner->finished());
    EXPECT_TRUE(scanner->flash() == before);
    for (const sim::WirelessRequest &r : scanner->requests()) {
        EXPECT_NE(r.type, wireless::WlErase);
        EXPECT_NE(r.type, wireless::WlWrite);
    }
    const std::vector<DeviceOutcome> outcomes = recorded.outcomes();
    ASSERT_EQ(outcomes.size(), 1u);
    const DeviceOutcome &o = outcomes[0];
    EXPECT_EQ(ClassifyOutcome(o).result, "inspected");
    EXPECT_FALSE(o.counted);
    ASSERT_TRUE(o.identity.has_value());
    EXPECT_EQ(*o.identity, scanner->identity());
    ASSERT_TRUE(o.reported.inspection.has_value());
    const InspectionReport &inspection = *o.reported.inspection;
    EXPECT_EQ(inspection.firmwareAreaBytes, 0x7C00u);
    EXPECT_EQ(inspection.pageAddress, 0x7C00u);
    EXPECT_EQ(inspection.page.size(), 512u);
    EXPECT_TRUE(inspection.page == scanner->page());
    EXPECT_FALSE(inspection.firmwareMatches);
    const auto area = scanner->read(0, 0x7C00);
    EXPECT_EQ(inspection.firmwareAreaCrc, ImageCrc(area.data(), area.size()));
}

// The receiver leaves the bus in the middle of the read-back: the session fails with
// verify-read-failed at the read it cut short, and its system error is that read's.
TEST_F(WirelessJob, ReceiverUnpluggedDuringTheReadBackFailsItWithTheSystemsCode) {
    LinkFunctions link = sim::InProcessLink();
    link.SetRep = HookedSetRep;
    hub.useLinkFunctions(link);
    beforeSetRep = [this] {
        const auto requests = scanner->requests();
        const auto lastWrite = std::find_if(requests.rbegin(), requests.rend(),
                                            [](const sim::WirelessRequest &r) { return r.type == wireless::WlWrite; });
        if (lastWrite != requests.rend() && lastWrite - requests.rbegin() >= 300)
            device->unplug();
    };
    OutcomeLog recorded;
    hub.setOutcomeListener(recorded.listener());
    hub.setVerify(true);
    hub.OnStartStop();
    ASSERT_TRUE(Eventually([&] { return recorded.size() >= 1; }));
    hub.OnStartStop();
    ASSERT_TRUE(hub.waitForJobFor(30s));

    EXPECT_EQ(hub.count(), 0u);
    EXPECT_FALSE(scanner->finished());
    const std::vector<DeviceOutcome> outcomes = recorded.outcomes();
    ASSERT_EQ(outcomes.size(), 1u);
    const DeviceOutcome &failed = outcomes[0];
    ASSERT_TRUE(failed.failure.has_value());
    EXPECT_EQ(failed.failure->step, SessionStep::VerifyWritten);
    EXPECT_EQ(ClassifyOutcome(failed).reason, "verify-read-failed");
    ASSERT_TRUE(failed.systemError.has_value());
    EXPECT_EQ(failed.systemError->code, std::uint32_t(ENODEV));
    // The scanner took the 300th read, whose reply could no longer be fetched.
    EXPECT_EQ(failed.reported.verified, std::optional<bool>(false));
    EXPECT_EQ(failed.reported.verifyAddress, 299u * 50u);
    char text[64];
    std::snprintf(text, sizeof text, "校验失败 0x%08X\r\n", unsigned(failed.reported.verifyAddress));
    ASSERT_FALSE(failed.texts.empty());
    EXPECT_EQ(failed.texts.back(), U(text));
}

} // namespace
} // namespace kestrel::wltest
