// The simulated bus itself: timing profiles and their charges, input readiness, unplug from a
// device callback, and what happens to input nobody reads.
#include "kestrel/sim/SimBus.h"
#include "kestrel/sim/InProcessComm.h"

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace {

using namespace kestrel::sim;
using namespace std::chrono_literals;

constexpr std::uint16_t kVendor = 0x0145;
constexpr std::uint16_t kProduct = 0x0012;

// Replies to each output report after charging a fixed amount of work; leaves the bus when a
// report starts with 0xBB, as a bootloader that reboots after its last command.
class WorkingDevice : public SimDevice {
public:
    explicit WorkingDevice(Duration work) : SimDevice({kVendor, kProduct, 1, u"Receiver", true, 0}), work_(work) {}
    OutputAcceptance onOutputReport(std::span<const std::uint8_t> report) override {
        charge(work_);
        sendInput(report);
        if (report.size() > 1 && report[1] == 0xBB)
            unplug();
        return OutputAcceptance::Taken;
    }
    std::uint32_t onGetFeature(std::span<std::uint8_t> report) override {
        charge(work_);
        report[report.size() - 1] = 0x77;
        return 0;
    }

private:
    Duration work_;
};

TEST(TimingProfile, Names) {
    EXPECT_EQ(TimingProfile::named("instant")->name, "instant");
    EXPECT_EQ(TimingProfile::named("usb-fs")->outputReport, 1ms);
    EXPECT_FALSE(TimingProfile::named("usb-hs").has_value());
}

// Also with waits that end on time: they may spin the last part, never end early.
TEST(SimBus, ChargesFramesAndDeviceWorkUnderUsbFullSpeed) {
    for (const Duration wakeAhead : {Duration::zero(), Duration(300us), Duration(5ms)}) {
        SCOPED_TRACE(wakeAhead.count());
        TimingProfile profile = TimingProfile::usbFullSpeed();
        profile.wakeAhead = wakeAhead;
        SimBus bus(profile);
        InstalledBus installed(bus);
        auto device = std::make_shared<WorkingDevice>(3ms);
        bus.attach(device);
        ASSERT_EQ(Open(kVendor, kProduct), 1u);
        std::vector<std::uint8_t> report(65, 0), answer(65);
        const auto started = std::chrono::steady_clock::now();
        constexpr int kExchanges = 5;
        for (int i = 0; i < kExchanges; ++i) {
            report[1] = static_cast<std::uint8_t>(i);
            ASSERT_EQ(SndData(report.data(), 65), 1u);
            ASSERT_EQ(RcvData(answer.data(), 65), 1u);
            EXPECT_EQ(answer[1], i);
        }
        std::array<std::uint8_t, 9> feature{};
        ASSERT_EQ(GetRep(feature.data(), 9), 1u);
        EXPECT_EQ(feature[8], 0x77);
        const auto took = std::chrono::steady_clock::now() - started;
        // Each exchange: an output frame, 3 ms of work, an input frame; the feature: work and a frame.
        const Duration bound = kExchanges * (1ms + 3ms + 1ms) + (3ms + 1ms);
        EXPECT_EQ(bus.clock().charged(), bound);
        EXPECT_GE(took, bound) << "the charges are a lower bound of the wall time";
        bus.clock().resetCharged();
        EXPECT_EQ(bus.clock().charged(), Duration::zero());
        Close();
    }
}

TEST(SimBus, InstantProfileSumsDeviceWorkWithoutWaiting) {
    SimBus bus;
    InstalledBus installed(bus);
    bus.attach(std::make_shared<WorkingDevice>(10s));
    ASSERT_EQ(Open(kVendor, kProduct), 1u);
    std::vector<std::uint8_t> report(65, 0), answer(65);
    ASSERT_EQ(SndData(report.data(), 65), 1u);
    ASSERT_EQ(RcvData(answer.data(), 65), 1u) << "readable at once, though 10 s were charged";
    EXPECT_EQ(bus.clock().charged(), 10s);
}

TEST(SimBus, DeviceLeavingFromItsOwnCallback) {
    SimBus bus;
    InstalledBus installed(bus);
    auto device = std::make_shared<WorkingDevice>(Duration::zero());
    bus.attach(device);
    ASSERT_EQ(Open(kVendor, kProduct), 1u);
    std::vector<std::uint8_t> report(65, 0), answer(65);
    report[1] = 0xBB;
    EXPECT_EQ(SndData(report.data(), 65), 1u) << "the last command is taken before the device leaves";
    EXPECT_FALSE(device->plugged());
    EXPECT_TRUE(bus.paths().empty());
    EXPECT_EQ(RcvData(answer.data(), 65), 0u);
    EXPECT_EQ(GetErrorCode(), static_cast<std::uint32_t>(ENODEV));
    Close();
    // Plugged in again it is a new device with a new path.
    const std::u16string again = bus.attach(device);
    EXPECT_EQ(again, u"/sim/hidraw1");
    EXPECT_EQ(Open(kVendor, kProduct), 1u);
}

TEST(SimBus, WakeEndsAWaitingRead) {
    SimBus bus;
    bus.attach(std::make_shared<PassiveDevice>(DeviceIdentity{kVendor, kProduct, 1, u"", true, 0}));
    const kestrel::comm::Handle handle = bus.openPath(bus.paths()[0], kestrel::comm::Access::Read);
    std::uint32_t error = 0;
    const kestrel::comm::Event wake = bus.createEvent(error);
    std::array<std::uint8_t, 65> buffer{};
    auto waiting = std::async(std::launch::async, [&] { return bus.read(handle, wake, buffer.data(), 65, 5000); });
    std::this_thread::sleep_for(10ms);
    bus.setEvent(wake);
    const kestrel::comm::TransferOutcome outcome = waiting.get();
    EXPECT_EQ(outcome.kind, kestrel::comm::TransferOutcome::Kind::Failed);
    EXPECT_EQ(outcome.systemError, static_cast<std::uint32_t>(ECANCELED));
    // Reset, the same event lets the next read wait (here: time out) again.
    bus.resetEvent(wake);
    EXPECT_EQ(bus.read(handle, wake, buffer.data(), 65, 1).kind, kestrel::comm::TransferOutcome::Kind::TimedOut);
    bus.closeEvent(wake);
    bus.closeHandle(handle);
    EXPECT_EQ(bus.openHandleCount(), 0u);
}

TEST(SimBus, InputNobodyReadsIsDropped) {
    SimBus bus;
    InstalledBus installed(bus);
    auto device = std::make_shared<PassiveDevice>(DeviceIdentity{kVendor, kProduct, 1, u"", true, 0});
    bus.attach(device);
    const std::array<std::uint8_t, 3> report{0, 1, 2};
    EXPECT_TRUE(device->sendInput(report)); // the device sent it; no host had it open
    ASSERT_EQ(Open(kVendor, kProduct), 1u);
    ASSERT_EQ(SetRcvTimeOut(5), 1u);
    std::array<std::uint8_t, 65> answer{};
    EXPECT_EQ(RcvData(answer.data(), 65), 0u);
    EXPECT_EQ(GetErrorCode(), COMM_ERR_TIMEOUT);
    EXPECT_TRUE(device->sendInput(report));
    ASSERT_EQ(RcvData(answer.data(), 65), 1u);
    EXPECT_EQ(hid.BytesRead, 3u);
    EXPECT_EQ(answer[2], 2);
    EXPECT_EQ(bus.attach(device), u"") << "already on a bus";
    device->unplug();
    EXPECT_FALSE(device->sendInput(report));
}

} // namespace
