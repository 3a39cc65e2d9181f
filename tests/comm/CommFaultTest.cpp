// comm's exports when the platform under them fails, throws or is raced by a Close from another
// thread: every way out leaves the record consistent, with the reason in GetErrorCode.
#include "CheckedPlatform.h"

#include "comm/Platform.h"
#include "comm/comm.h"
#include "kestrel/sim/SimBus.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace kestrel::sim;
using namespace std::chrono_literals;
using kestrel::comm::Access;
using kestrel::comm::TransferOutcome;
using kestrel::comm::testing::CheckedPlatform;
using kestrel::comm::testing::Operation;

constexpr std::uint32_t kVendor = 0x0483;
constexpr std::uint32_t kProduct = 0x5761;

// What the simulated bus reports for a transfer that a set event woke, on every platform.
constexpr std::uint32_t kWokenError = ECANCELED;

// Takes every output report and answers each with the same bytes; feature reports are kept.
class Echo : public SimDevice {
public:
    using SimDevice::SimDevice;
    std::atomic<bool> takeOutput{true};
    OutputAcceptance onOutputReport(std::span<const std::uint8_t> report) override {
        if (!takeOutput)
            return OutputAcceptance::NotTaken;
        sendInput(report);
        return OutputAcceptance::Taken;
    }
    std::uint32_t onSetFeature(std::span<const std::uint8_t>) override { return 0; }
    std::uint32_t onGetFeature(std::span<std::uint8_t>) override { return 0; }
};

std::u16string devPath() { return std::u16string(reinterpret_cast<const char16_t *>(GetDevPath())); }

#ifdef _WIN32
std::intptr_t token(comm_handle handle) { return reinterpret_cast<std::intptr_t>(handle); }
#else
std::intptr_t token(comm_handle handle) { return handle; }
#endif

class CommFaults : public ::testing::Test {
protected:
    SimBus bus;
    CheckedPlatform platform{bus};

    void SetUp() override { kestrel::comm::InstallPlatform(&platform); }
    void TearDown() override {
        Close();
        kestrel::comm::InstallPlatform(nullptr);
        EXPECT_EQ(platform.doubleCloses(), 0) << "a handle closed twice";
        EXPECT_EQ(platform.closedEventUses(), 0) << "an event used after it was closed";
        EXPECT_EQ(platform.heldHandles(), 0u);
        EXPECT_EQ(platform.heldEvents(), 0u);
    }

    std::shared_ptr<Echo> attach(std::uint16_t product = kProduct) {
        auto device = std::make_shared<Echo>(DeviceIdentity{kVendor, product, 0x0100, u"Boot", true, 0});
        bus.attach(device);
        return device;
    }
};

// A job thread blocked in a transfer is woken by a Close from the window's thread and then
// closes itself, as it does after every failed step. Each closeHandle is slowed down so that
// the two Close calls most often overlap; what is asserted holds whether they do or not.
TEST_F(CommFaults, TwoOverlappingClosesReleaseTheDeviceOnceAndTheWokenThreadKeepsItsReason) {
    auto device = attach();
    device->takeOutput = false;
    platform.closeDelay = 30ms;
    struct Case {
        const char *name;
        std::uint32_t (*transfer)(std::uint8_t *, std::uint32_t);
        std::uint32_t (*setTimeOut)(std::uint32_t);
    };
    for (const Case &c : {Case{"RcvData", &RcvData, &SetRcvTimeOut}, Case{"SndData", &SndData, &SetSndTimeOut}}) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(OpenIndex(kVendor, kProduct, 1), 1u);
        ASSERT_EQ(c.setTimeOut(10000), 1u);
        std::vector<std::uint8_t> buffer(65);
        const int entered = platform.transfersEntered();
        auto job = std::async(std::launch::async, [&] {
            const std::uint32_t result = c.transfer(buffer.data(), 65);
            const std::uint32_t reason = GetErrorCode();
            Close();
            return std::make_pair(result, reason);
        });
        EXPECT_TRUE(platform.waitForTransfersEntered(entered)) << "the transfer never reached the bus";
        EXPECT_EQ(Close(), 1u);
        const auto [result, reason] = job.get();
        EXPECT_EQ(result, 0u);
        EXPECT_EQ(reason, kWokenError) << "the woken thread's own reason, not the reset value";
        EXPECT_EQ(GetErrorCode(), COMM_ERR_NONE);
        EXPECT_EQ(hid.IsOpen, 0u);
        EXPECT_EQ(platform.heldHandles(), 0u);
        EXPECT_EQ(platform.heldEvents(), 0u);
        EXPECT_EQ(platform.doubleCloses(), 0);
        EXPECT_EQ(platform.closedEventUses(), 0);
    }
}

TEST_F(CommFaults, ClosesFromSeveralThreadsAtOnceReleaseEachHandleOnce) {
    attach();
    platform.closeDelay = 10ms;
    for (int round = 0; round < 5; ++round) {
        ASSERT_EQ(OpenIndex(kVendor, kProduct, 1), 1u);
        std::atomic<int> ready{0};
        std::vector<std::thread> closers;
        for (int i = 0; i < 4; ++i)
            closers.emplace_back([&] {
                ++ready;
                while (ready < 4)
                    std::this_thread::yield();
                EXPECT_EQ(Close(), 1u);
                // Whichever call released the device, it is released when any of them returns.
                EXPECT_EQ(platform.heldHandles(), 0u);
            });
        for (std::thread &closer : closers)
            closer.join();
        EXPECT_EQ(platform.doubleCloses(), 0);
        EXPECT_EQ(platform.closedEventUses(), 0);
        EXPECT_EQ(platform.heldEvents(), 0u);
    }
    // The library is as usable afterwards as before.
    ASSERT_EQ(OpenIndex(kVendor, kProduct, 1), 1u);
    std::array<std::uint8_t, 65> report{};
    report[1] = 7;
    ASSERT_EQ(SndData(report.data(), 65), 1u);
    std::array<std::uint8_t, 65> answer{};
    ASSERT_EQ(RcvData(answer.data(), 65), 1u);
    EXPECT_EQ(answer[1], 7);
}

// The reason a Close cut short stays the thread's own only until its next call.
TEST_F(CommFaults, TheCutShortReasonLastsUntilTheThreadsNextCall) {
    attach()->takeOutput = false;
    ASSERT_EQ(OpenIndex(kVendor, kProduct, 1), 1u);
    ASSERT_EQ(SetRcvTimeOut(10000), 1u);
    std::array<std::uint8_t, 65> buffer{};
    std::promise<void> closed;
    const int entered = platform.transfersEntered();
    auto job = std::async(std::launch::async, [&] {
        const std::uint32_t result = RcvData(buffer.data(), 65);
        const std::uint32_t first = GetErrorCode();
        closed.get_future().wait();
        const std::uint32_t again = GetErrorCode();
        SndData(buffer.data(), 65); // the device is gone: not open
        return std::array<std::uint32_t, 4>{result, first, again, GetErrorCode()};
    });
    EXPECT_TRUE(platform.waitForTransfersEntered(entered)) << "the read never reached the bus";
    Close();
    closed.set_value();
    const auto codes = job.get();
    EXPECT_EQ(codes[0], 0u);
    EXPECT_EQ(codes[1], kWokenError);
    EXPECT_EQ(codes[2], kWokenError);
    EXPECT_EQ(codes[3], COMM_ERR_NOT_OPEN);
}

// Out of memory anywhere under an export: 0 with COMM_ERR_NO_MEMORY, never an exception through
// the C interface; a failed open gives back every handle it took, a failed transfer leaves the
// device open and usable.
TEST_F(CommFaults, AnExceptionUnderAnExportBecomesNoMemory) {
    attach();
    std::array<std::uint8_t, 65> buffer{};
    struct Case {
        Operation operation;
        bool openFirst;
        std::function<std::uint32_t()> call;
    };
    const auto open = [] { return OpenIndex(kVendor, kProduct, 1); };
    const std::vector<Case> cases = {
        {Operation::NewEvent, false, open},
        {Operation::PresentDevices, false, open},
        {Operation::Member, false, open},
        {Operation::OpenPath, false, open},
        {Operation::Attributes, false, open}, // the query handle is open by then
        {Operation::Write, true, [&] { return SndData(buffer.data(), 65); }},
        {Operation::Read, true, [&] { return RcvData(buffer.data(), 65); }},
        {Operation::SetFeature, true, [&] { return SetRep(buffer.data(), 9); }},
        {Operation::GetFeature, true, [&] { return GetRep(buffer.data(), 9); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(static_cast<int>(c.operation));
        if (c.openFirst) {
            ASSERT_EQ(open(), 1u);
        }
        platform.throwIn = c.operation;
        std::uint32_t result = 2;
        EXPECT_NO_THROW(result = c.call());
        platform.throwIn.reset();
        EXPECT_EQ(result, 0u);
        EXPECT_EQ(GetErrorCode(), COMM_ERR_NO_MEMORY);
        EXPECT_EQ(hid.IsOpen, c.openFirst ? 1u : 0u);
        if (!c.openFirst) {
            EXPECT_EQ(platform.heldHandles(), 0u);
            EXPECT_EQ(token(hid.QueryHandle), -1);
        } else {
            ASSERT_EQ(SndData(buffer.data(), 65), 1u) << "still usable";
            ASSERT_EQ(RcvData(buffer.data(), 65), 1u);
        }
        Close();
        EXPECT_EQ(platform.heldHandles(), 0u);
        EXPECT_EQ(platform.heldEvents(), 0u);
        ASSERT_EQ(open(), 1u) << "the next open finds the device";
        Close();
    }
}

// The opens that fail before a device is looked at, or part way through the list.
TEST_F(CommFaults, OpenFailuresFromThePlatform) {
    attach();
    struct Case {
        const char *name;
        std::function<void()> arm;
        std::uint32_t code;
        std::size_t eventsHeld; // until Close
    };
    const std::vector<Case> cases = {
        {"write event not created", [&] { platform.failEvent(1); }, 24u, 0},
        {"read event not created", [&] { platform.failEvent(2); }, 24u, 1},
        {"detail block not allocated", [&] { platform.noMemoryMembers = {0}; }, COMM_ERR_NO_MEMORY, 2},
        {"no device set", [&] { platform.noDeviceSet = true; }, COMM_ERR_NOT_FOUND, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        c.arm();
        EXPECT_EQ(OpenIndex(kVendor, kProduct, 1), 0u);
        EXPECT_EQ(GetErrorCode(), c.code);
        EXPECT_EQ(hid.IsOpen, 0u);
        EXPECT_EQ(platform.heldHandles(), 0u);
        EXPECT_EQ(platform.heldEvents(), c.eventsHeld);
        Close();
        EXPECT_EQ(platform.heldEvents(), 0u);
        platform.failEvent(0);
        platform.noMemoryMembers.clear();
        platform.noDeviceSet = false;
        ASSERT_EQ(OpenIndex(kVendor, kProduct, 1), 1u) << "and the next open succeeds";
        Close();
    }
}

TEST_F(CommFaults, AnInterfaceWhoseDetailCannotBeReadIsSkippedAndNotCounted) {
    attach();
    const std::u16string second = bus.attach(
        std::make_shared<Echo>(DeviceIdentity{kVendor, kProduct, 2, u"", true, 0}));
    platform.detailFailedMembers = {0};
    ASSERT_EQ(OpenIndex(kVendor, kProduct, 1), 1u);
    EXPECT_EQ(devPath(), second);
    EXPECT_EQ(GetErrorCode(), COMM_ERR_NONE);
    Close();
    EXPECT_EQ(OpenIndex(kVendor, kProduct, 2), 0u);
    EXPECT_EQ(GetErrorCode(), COMM_ERR_NOT_FOUND);
}

// The wanted device opens, but one of its transfer handles does not: the open still succeeds
// and only that direction fails, every time, until Close.
TEST_F(CommFaults, AMissingTransferHandleFailsOnlyItsDirection) {
    attach();
    std::array<std::uint8_t, 65> buffer{};
    struct Case {
        Access refused;
        std::uint32_t (*failing)(std::uint8_t *, std::uint32_t);
        std::uint32_t code;
        std::uint32_t (*working)(std::uint8_t *, std::uint32_t);
    };
    for (const Case &c : {Case{Access::Read, &RcvData, COMM_ERR_NO_READ, &SndData},
                          Case{Access::Write, &SndData, COMM_ERR_NO_WRITE, &RcvData}}) {
        SCOPED_TRACE(c.code);
        platform.refusedAccess = c.refused;
        ASSERT_EQ(OpenIndex(kVendor, kProduct, 1), 1u);
        EXPECT_EQ(GetErrorCode(), COMM_ERR_NONE);
        EXPECT_EQ(platform.heldHandles(), 2u);
        ASSERT_EQ(SetRcvTimeOut(10), 1u);
        for (int attempt = 0; attempt < 2; ++attempt) {
            EXPECT_EQ(c.failing(buffer.data(), 65), 0u);
            EXPECT_EQ(GetErrorCode(), c.code);
        }
        EXPECT_EQ(hid.IsOpen, 1u);
        // The other direction moves reports (a read finds nothing to read and times out).
        const std::uint32_t other = c.working(buffer.data(), 65);
        EXPECT_TRUE(other == 1u || GetErrorCode() == COMM_ERR_TIMEOUT) << GetErrorCode();
        Close();
        platform.refusedAccess.reset();
    }
}

// A wait that ends neither by completion, time-out nor its own failure (an abandoned wait).
TEST_F(CommFaults, AWaitThatEndsOtherwiseIsCommErrWaitAndCancelsTheTransfer) {
    attach();
    ASSERT_EQ(OpenIndex(kVendor, kProduct, 1), 1u);
    platform.transferEnd = TransferOutcome::Kind::WaitOther;
    std::array<std::uint8_t, 65> buffer{};
    for (auto transfer : {&SndData, &RcvData}) {
        const int cancelsBefore = platform.cancels();
        EXPECT_EQ(transfer(buffer.data(), 65), 0u);
        EXPECT_EQ(GetErrorCode(), COMM_ERR_WAIT);
        EXPECT_EQ(platform.cancels(), cancelsBefore + 1);
        EXPECT_EQ(hid.IsOpen, 1u);
    }
    EXPECT_EQ(hid.BytesRead, 0u);
}

} // namespace
