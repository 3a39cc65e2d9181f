// comm's open, transfer and close algorithms, run through the exports on the simulated bus.
#include "CheckedPlatform.h"
#include "comm/Platform.h"
#include "comm/comm.h"
#include "kestrel/sim/InProcessComm.h"
#include "kestrel/sim/SimBus.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace kestrel::sim;
using namespace std::chrono_literals;

// The record's handles and wake events as the core's tokens (-1 none) on either platform.
#ifdef _WIN32
std::intptr_t token(comm_handle handle) { return reinterpret_cast<std::intptr_t>(handle); }
// A null event becomes -1, the value a missing descriptor has on the other platform, so the tests
// can ask for "none" in the same way on both.
std::intptr_t wakeOf(const comm_overlapped &block) {
    return block.hEvent ? reinterpret_cast<std::intptr_t>(block.hEvent) : -1;
}
#else
std::intptr_t token(comm_handle handle) { return handle; }
std::intptr_t wakeOf(const comm_overlapped &block) { return block.WakeFd; }
#endif

constexpr std::uint32_t kScannerVendor = 0x0483;
constexpr std::uint32_t kScannerProduct = 0x5761;

// Answers every output report with the same report, byte 1 incremented; keeps feature reports.
class EchoDevice : public SimDevice {
public:
    using SimDevice::SimDevice;
    // Atomic, because the device's methods may run on the thread that makes the transfer while the
    // test changes the switches.
    std::atomic<bool> takeOutput{true};
    std::atomic<bool> reply{true};
    std::atomic<bool> replyLate{false}; // the reply misses the host's read time-out
    std::vector<std::vector<std::uint8_t>> received;
    std::array<std::uint8_t, 9> feature{};

    // A report not taken is neither recorded nor answered, so the host's send runs into its
    // time-out. A taken one is recorded as it came; one starting 0, 0x41 is answered with 0, 0x42,
    // and 0xFF in byte 1 would wrap to 0.
    OutputAcceptance onOutputReport(std::span<const std::uint8_t> report) override {
        if (!takeOutput)
            return OutputAcceptance::NotTaken;
        received.emplace_back(report.begin(), report.end());
        if (reply) {
            std::vector<std::uint8_t> answer(report.begin(), report.end());
            if (answer.size() > 1)
                ++answer[1];
            sendInput(answer, replyLate ? InputTiming::AfterHostTimeOut : InputTiming::Prompt);
        }
        return OutputAcceptance::Taken;
    }
    // Accepts just the nine-byte report and refuses other lengths with EINVAL; 0 means success.
    // The refusal code comes out of comm's GetErrorCode unchanged, which FeatureReports relies on.
    std::uint32_t onSetFeature(std::span<const std::uint8_t> report) override {
        if (report.size() != feature.size())
            return EINVAL;
        std::copy(report.begin(), report.end(), feature.begin());
        return 0;
    }
    std::uint32_t onGetFeature(std::span<std::uint8_t> report) override {
        // Besides the length, the first byte the host fills in must equal that of the stored
        // report. Before any set it is 0.
        if (report.size() != feature.size() || report[0] != feature[0])
            return EINVAL;
        std::copy(feature.begin(), feature.end(), report.begin());
        return 0;
    }
};

// The last two values are whether the device has a product string and the error that opening it
// gives, 0 for none.
DeviceIdentity scanner(std::uint16_t version, std::u16string product = u"Scanner Bootloader") {
    return {kScannerVendor, kScannerProduct, version, std::move(product), true, 0};
}

// Copies the path up to its terminator, so a test can keep it across a later open that replaces
// comm's own.
std::u16string devPath() { return std::u16string(reinterpret_cast<const char16_t *>(GetDevPath())); }

// Byte 0 is left 0 and the content starts at byte 1, the byte the echo increments.
std::vector<std::uint8_t> report65(std::uint8_t first) {
    std::vector<std::uint8_t> report(65, 0);
    report[1] = first;
    return report;
}

class CommCore : public ::testing::Test {
protected:
    // The bus is declared before its installation, so it is built first and destroyed last: it
    // outlives its time as comm's platform.
    SimBus bus;
    InstalledBus installed{bus};

    // comm on the same bus through a platform that tells when a transfer has reached it, for
    // the scope.
    struct Watched {
        explicit Watched(SimBus &bus) : bus_(bus), platform(bus) { kestrel::comm::InstallPlatform(&platform); }
        ~Watched() {
            // Close has to come first: the handles and events were opened through this platform
            // and must go back through it before the plain bus is installed again and the platform
            // is destroyed.
            Close();
            kestrel::comm::InstallPlatform(&bus_);
        }
        Watched(const Watched &) = delete;
        Watched &operator=(const Watched &) = delete;
        SimBus &bus_;
        kestrel::comm::testing::CheckedPlatform platform;
    };

    std::shared_ptr<EchoDevice> attachScanner(std::uint16_t version, std::u16string product = u"Scanner Bootloader") {
        auto device = std::make_shared<EchoDevice>(scanner(version, std::move(product)));
        bus.attach(device);
        return device;
    }
    void attachOther(std::uint16_t vendor, std::uint16_t product) {
        bus.attach(std::make_shared<PassiveDevice>(DeviceIdentity{vendor, product, 0x0100, u"Keyboard", true, 0}));
    }
};

// Interleaves matching devices with others that share one identifier or none, so a count that
// looked at the vendor alone would pick a wrong device. Indexes start at 1 and follow the order of
// attaching.
TEST_F(CommCore, OpenIndexCountsOnlyDevicesMatchingBothIdentifiers) {
    attachOther(0x046D, 0xC31C);
    const std::u16string first = bus.attach(std::make_shared<EchoDevice>(scanner(0x0101)));
    attachOther(kScannerVendor, 0x5762); // right vendor, other product: not counted
    const std::u16string second = bus.attach(std::make_shared<EchoDevice>(scanner(0x0102)));
    attachOther(0x1234, kScannerProduct);
    attachOther(0x046D, 0xC077);
    const std::u16string third = bus.attach(std::make_shared<EchoDevice>(scanner(0x0103)));
    attachOther(0x0145, 0x0012);

    struct Case {
        std::uint32_t index;
        std::u16string path;
        std::int32_t version;
    };
    // 0x103 & 0xFF = 3, so the last case opens the third device, and the record holds 3.
    for (const Case &c : {Case{1, first, 0x0101}, Case{2, second, 0x0102}, Case{3, third, 0x0103},
                          Case{0x103, third, 0x0103} /* only the low byte counts */}) {
        SCOPED_TRACE(c.index);
        ASSERT_EQ(OpenIndex(kScannerVendor, kScannerProduct, c.index), 1u);
        EXPECT_EQ(hid.IsOpen, 1u);
        EXPECT_EQ(devPath(), c.path);
        EXPECT_EQ(hid.VersionNumber, c.version);
        EXPECT_EQ(hid.Index, c.index & 0xFFu);
        EXPECT_EQ(GetErrorCode(), COMM_ERR_NONE);
        EXPECT_EQ(bus.openHandleCount(), 3u);
        Close();
    }
    ASSERT_EQ(Open(kScannerVendor, kScannerProduct), 1u);
    EXPECT_EQ(devPath(), first);
    Close();

    // Index 4 is one more than the matching devices; 0 matches none because the count starts at 1.
    for (std::uint32_t index : {4u, 0u}) {
        SCOPED_TRACE(index);
        EXPECT_EQ(OpenIndex(kScannerVendor, kScannerProduct, index), 0u);
        EXPECT_EQ(GetErrorCode(), COMM_ERR_NOT_FOUND);
        EXPECT_EQ(bus.openHandleCount(), 0u);
        EXPECT_EQ(devPath(), bus.paths().back()); // the last interface looked at
        Close();
    }
    // Identifiers are compared with the device's 16-bit ones: above 0xFFFF nothing matches.
    EXPECT_EQ(OpenIndex(kScannerVendor + 0x10000, kScannerProduct, 1), 0u);
    // 0x0483 + 0x10000 is 0x10483, whose low 16 bits are the scanner's vendor. Were the identifier
    // cut down as the index is, the first scanner would be opened.
    EXPECT_EQ(GetErrorCode(), COMM_ERR_NOT_FOUND);
    Close();
}

// Even an open that finds no device creates its two wake events, and it leaves them to Close.
// Twenty rounds would show any that pile up.
TEST_F(CommCore, FailedOpenHoldsItsEventsUntilCloseAndLeaksNothing) {
    for (int round = 0; round < 20; ++round) {
        EXPECT_EQ(OpenIndex(kScannerVendor, kScannerProduct, 1), 0u);
        EXPECT_EQ(GetErrorCode(), COMM_ERR_NOT_FOUND);
        EXPECT_EQ(hid.IsOpen, 0u);
        EXPECT_EQ(token(hid.QueryHandle), -1);
        EXPECT_EQ(token(hid.ReadHandle), -1);
        EXPECT_EQ(token(hid.WriteHandle), -1);
        EXPECT_EQ(bus.eventCount(), 2u);
        Close();
        EXPECT_EQ(bus.eventCount(), 0u);
        EXPECT_EQ(bus.openHandleCount(), 0u);
    }
    // An open without the Close that should have followed a failed one does not leak either.
    EXPECT_EQ(Open(kScannerVendor, kScannerProduct), 0u);
    EXPECT_EQ(Open(kScannerVendor, kScannerProduct), 0u);
    // Two, not four: the second open has replaced the pair of the first.
    EXPECT_EQ(bus.eventCount(), 2u);
    Close();
}

TEST_F(CommCore, DeviceThatRefusesOpeningIsSkipped) {
    // The identifiers match, but opening this device fails with EACCES. It is not counted, so
    // index 1 means the next device and the open still succeeds.
    bus.attach(std::make_shared<EchoDevice>(DeviceIdentity{kScannerVendor, kScannerProduct, 1, u"", true, EACCES}));
    const std::u16string usable = bus.attach(std::make_shared<EchoDevice>(scanner(2)));
    ASSERT_EQ(OpenIndex(kScannerVendor, kScannerProduct, 1), 1u);
    EXPECT_EQ(devPath(), usable);
}

TEST_F(CommCore, OpenWhileOpenIsRefusedAndTheDeviceStaysUsable) {
    auto device = attachScanner(1);
    ASSERT_EQ(Open(kScannerVendor, kScannerProduct), 1u);
    ASSERT_EQ(SetRcvTimeOut(500), 1u);
    // The refusal has to come before the open touches the record. An open that went ahead would
    // put the receive time-out back to 100, so the 500 set above proves that it did not get that
    // far.
    EXPECT_EQ(OpenIndex(kScannerVendor, kScannerProduct, 1), 0u);
    EXPECT_EQ(GetErrorCode(), COMM_ERR_ALREADY_OPEN);
    EXPECT_EQ(hid.IsOpen, 1u);
    EXPECT_EQ(hid.RcvTimeOut, 500u);
    auto out = report65(7);
    EXPECT_EQ(SndData(out.data(), 65), 1u);
    std::vector<std::uint8_t> in(65);
    EXPECT_EQ(RcvData(in.data(), 65), 1u);
    EXPECT_EQ(in[1], 8);
}

TEST_F(CommCore, ReportRoundTripThroughTheDevice) {
    auto device = attachScanner(1);
    ASSERT_EQ(Open(kScannerVendor, kScannerProduct), 1u);
    auto out = report65(0x41);
    // Marks the last of the 65 bytes, so a transfer that dropped the end would show.
    out[64] = 0x99;
    ASSERT_EQ(SndData(out.data(), 65), 1u);
    EXPECT_EQ(hid.BytesWritten, 65u);
    ASSERT_EQ(device->received.size(), 1u);
    EXPECT_EQ(device->received[0], out);
    // The filler differs from the 0 expected in byte 0, so the check proves that the read wrote
    // that byte.
    std::vector<std::uint8_t> in(65, 0xEE);
    ASSERT_EQ(RcvData(in.data(), 65), 1u);
    EXPECT_EQ(hid.BytesRead, 65u);
    EXPECT_EQ(in[0], 0);
    EXPECT_EQ(in[1], 0x42);
    EXPECT_EQ(in[64], 0x99);

    // A shorter buffer gets the start of the report, never more than it holds.
    ASSERT_EQ(SndData(out.data(), 65), 1u);
    // Holds one byte more than is asked for; that fourth byte must stay 0. BytesRead tells the 3
    // bytes delivered, not the length of the report.
    std::array<std::uint8_t, 4> shortBuffer{};
    std::vector<std::uint8_t> guard(8, 0xCC);
    ASSERT_EQ(RcvData(shortBuffer.data(), 3), 1u);
    EXPECT_EQ(hid.BytesRead, 3u);
    EXPECT_EQ(shortBuffer[1], 0x42);
    EXPECT_EQ(shortBuffer[3], 0); // untouched
}

TEST_F(CommCore, TransferLengthsAndArguments) {
    auto device = attachScanner(1);
    device->reply = false;
    std::vector<std::uint8_t> buffer(400, 0x5A);

    EXPECT_EQ(SndData(buffer.data(), 65), 0u) << "nothing open yet";
    EXPECT_EQ(GetErrorCode(), COMM_ERR_NOT_OPEN);
    EXPECT_EQ(RcvData(buffer.data(), 65), 0u);
    EXPECT_EQ(GetErrorCode(), COMM_ERR_NOT_OPEN);

    ASSERT_EQ(Open(kScannerVendor, kScannerProduct), 1u);
    // Only the low byte of a length counts, and it must lie in 1..65: 0, 256 and 0xFFFFFF00 have a
    // low byte of 0, and 66 is one too many. All are refused before the device sees anything.
    for (std::uint32_t length : {0u, 66u, 256u, 0xFFFFFF00u}) {
        SCOPED_TRACE(length);
        EXPECT_EQ(SndData(buffer.data(), length), 0u);
        EXPECT_EQ(GetErrorCode(), COMM_ERR_PARAM);
        EXPECT_EQ(RcvData(buffer.data(), length), 0u);
        EXPECT_EQ(GetErrorCode(), COMM_ERR_PARAM);
    }
    EXPECT_EQ(SndData(nullptr, 65), 0u);
    EXPECT_EQ(GetErrorCode(), COMM_ERR_PARAM);
    EXPECT_EQ(RcvData(nullptr, 1), 0u);
    EXPECT_EQ(GetErrorCode(), COMM_ERR_PARAM);
    EXPECT_TRUE(device->received.empty());

    // 321 = 256 + 65, so the low byte is valid and just the first 65 bytes are sent.
    ASSERT_EQ(SndData(buffer.data(), 321), 1u); // low byte 65
    EXPECT_EQ(hid.BytesWritten, 65u);
    ASSERT_EQ(device->received.size(), 1u);
    EXPECT_EQ(device->received[0].size(), 65u);
    // A successful call leaves the last failure's code in place.
    EXPECT_EQ(GetErrorCode(), COMM_ERR_PARAM);
}

TEST_F(CommCore, TimeOutsAndTheTransferAfterThem) {
    auto device = attachScanner(1);
    ASSERT_EQ(Open(kScannerVendor, kScannerProduct), 1u);
    ASSERT_EQ(SetSndTimeOut(20), 1u);
    ASSERT_EQ(SetRcvTimeOut(20), 1u);
    auto out = report65(1);
    std::vector<std::uint8_t> in(65);
    // A good round trip first sets BytesRead to 65, so the 0 at the end of the test must come from
    // a later read, the one that timed out.
    ASSERT_EQ(SndData(out.data(), 65), 1u);
    ASSERT_EQ(RcvData(in.data(), 65), 1u);
    EXPECT_EQ(hid.BytesRead, 65u);

    device->takeOutput = false;
    EXPECT_EQ(SndData(out.data(), 65), 0u);
    EXPECT_EQ(GetErrorCode(), COMM_ERR_TIMEOUT);
    EXPECT_EQ(hid.IsOpen, 1u) << "a failed transfer leaves the device open";
    device->takeOutput = true;
    out[1] = 9;
    ASSERT_EQ(SndData(out.data(), 65), 1u);
    EXPECT_EQ(device->received.back()[1], 9);
    // The report not taken produced no echo, so one reply is pending: 9 + 1 = 10, from the second
    // send. A leftover of the failed send would show as 2.
    ASSERT_EQ(RcvData(in.data(), 65), 1u);
    EXPECT_EQ(in[1], 10);

    EXPECT_EQ(RcvData(in.data(), 65), 0u) << "no reply pending";
    EXPECT_EQ(GetErrorCode(), COMM_ERR_TIMEOUT);
    EXPECT_EQ(hid.BytesRead, 0u);
}

TEST_F(CommCore, LateReplyTimesOutAndIsDroppedAtClose) {
    auto device = attachScanner(1);
    device->replyLate = true;
    ASSERT_EQ(Open(kScannerVendor, kScannerProduct), 1u);
    ASSERT_EQ(SetRcvTimeOut(10), 1u);
    auto out = report65(1);
    std::vector<std::uint8_t> in(65);
    // The order of the rounds matters: the first reads the late reply and so leaves nothing
    // pending for the second, in which Close has to drop it.
    for (bool closeBetween : {false, true}) {
        SCOPED_TRACE(closeBetween ? "closed after the time-out" : "read again");
        ASSERT_EQ(SndData(out.data(), 65), 1u);
        EXPECT_EQ(RcvData(in.data(), 65), 0u);
        EXPECT_EQ(GetErrorCode(), COMM_ERR_TIMEOUT);
        if (!closeBetween) {
            // The late reply did come: the next read takes it, stale.
            EXPECT_EQ(RcvData(in.data(), 65), 1u);
            EXPECT_EQ(in[1], 2u);
            continue;
        }
        Close();
        ASSERT_EQ(Open(kScannerVendor, kScannerProduct), 1u);
        // Needed again because the open has put the time-out back to 100.
        ASSERT_EQ(SetRcvTimeOut(10), 1u);
        EXPECT_EQ(RcvData(in.data(), 65), 0u) << "the stale reply went with the Close";
        EXPECT_EQ(GetErrorCode(), COMM_ERR_TIMEOUT);
    }
}

TEST_F(CommCore, TimeOutSetters) {
    using Setter = std::uint32_t (*)(std::uint32_t);
    struct Case {
        const char *name;
        Setter set;
        // A pointer to the record's field lets one loop check either setter against the field it
        // writes.
        std::uint32_t HidDeviceRecord::*field;
    };
    attachScanner(1);
    for (const Case &c : {Case{"SetSndTimeOut", &SetSndTimeOut, &HidDeviceRecord::SndTimeOut},
                          Case{"SetRcvTimeOut", &SetRcvTimeOut, &HidDeviceRecord::RcvTimeOut}}) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(c.set(777), 1u);
        ASSERT_EQ(Open(kScannerVendor, kScannerProduct), 1u);
        EXPECT_EQ(hid.*c.field, 100u) << "the open replaces an earlier time-out";
        // The range is 1..65535. A refused value must leave the field alone, hence the check after
        // each.
        for (std::uint32_t refused : {0u, 65536u, 0xFFFFFFFFu}) {
            EXPECT_EQ(c.set(refused), 0u);
            EXPECT_EQ(GetErrorCode(), COMM_ERR_PARAM);
            EXPECT_EQ(hid.*c.field, 100u);
        }
        EXPECT_EQ(c.set(65535), 1u);
        EXPECT_EQ(hid.*c.field, 65535u);
        EXPECT_EQ(c.set(1), 1u);
        EXPECT_EQ(hid.*c.field, 1u);
        Close();
        EXPECT_EQ(hid.*c.field, 1u) << "Close keeps the time-outs";
    }
}

TEST_F(CommCore, RecordAfterOpenAndClose) {
    auto device = attachScanner(0x0217);
    ASSERT_EQ(Open(kScannerVendor, kScannerProduct), 1u);
    EXPECT_EQ(GetErrorCode(), COMM_ERR_NONE);
    EXPECT_EQ(hid.VendorId, kScannerVendor);
    EXPECT_EQ(hid.ProductId, kScannerProduct);
    EXPECT_EQ(hid.VersionNumber, 0x0217);
    EXPECT_EQ(hid.RcvTimeOut, 100u);
    EXPECT_EQ(hid.SndTimeOut, 100u);
    EXPECT_EQ(hid.Index, 1u);
    EXPECT_NE(token(hid.QueryHandle), -1);
    EXPECT_NE(token(hid.ReadHandle), -1);
    EXPECT_NE(token(hid.WriteHandle), -1);
    ASSERT_EQ(SetRcvTimeOut(500), 1u);
    auto out = report65(1);
    std::vector<std::uint8_t> in(65);
    ASSERT_EQ(SndData(out.data(), 65), 1u);
    ASSERT_EQ(RcvData(in.data(), 65), 1u);
    // 66 is out of range, so the record now holds an error code; only then does the check for
    // COMM_ERR_NONE after Close show that Close clears it.
    EXPECT_EQ(SndData(out.data(), 66), 0u); // leaves a failure code behind
    const std::u16string path = devPath();

    // The second pass calls Close on a closed record: it must succeed again and change nothing.
    // The identifiers, version, error code and handles go back to their empty values, while the
    // index, BytesRead, the time-outs and the path stay.
    for (int time = 0; time < 2; ++time) {
        SCOPED_TRACE(time);
        EXPECT_EQ(Close(), 1u);
        EXPECT_EQ(hid.VendorId, 0u);
        EXPECT_EQ(hid.ProductId, 0u);
        EXPECT_EQ(hid.VersionNumber, -1);
        EXPECT_EQ(hid.Index, 1u);
        EXPECT_EQ(hid.ErrorCode, COMM_ERR_NONE);
        EXPECT_EQ(hid.IsOpen, 0u);
        EXPECT_EQ(hid.BytesWritten, 0u);
        EXPECT_EQ(hid.BytesRead, 65u);
        EXPECT_EQ(hid.RcvTimeOut, 500u);
        EXPECT_EQ(hid.SndTimeOut, 100u);
        EXPECT_EQ(devPath(), path);
        EXPECT_EQ(token(hid.QueryHandle), -1);
        EXPECT_EQ(token(hid.ReadHandle), -1);
        EXPECT_EQ(token(hid.WriteHandle), -1);
        EXPECT_EQ(wakeOf(hid.ReadOverlapped), -1);
        EXPECT_EQ(wakeOf(hid.WriteOverlapped), -1);
        EXPECT_EQ(bus.openHandleCount(), 0u);
        EXPECT_EQ(bus.eventCount(), 0u);
    }
    EXPECT_EQ(SndData(out.data(), 65), 0u);
    EXPECT_EQ(GetErrorCode(), COMM_ERR_NOT_OPEN);
}

TEST_F(CommCore, CloseFromAnotherThreadWakesAWaitingTransfer) {
    auto device = attachScanner(1);
    // With no output taken, SndData waits in the bus; RcvData waits because nothing was sent and
    // so no reply exists.
    device->takeOutput = false;
    Watched watched(bus);
    struct Case {
        const char *name;
        std::uint32_t (*transfer)(std::uint8_t *, std::uint32_t);
        std::uint32_t (*setTimeOut)(std::uint32_t);
    };
    for (const Case &c : {Case{"RcvData", &RcvData, &SetRcvTimeOut}, Case{"SndData", &SndData, &SetSndTimeOut}}) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(Open(kScannerVendor, kScannerProduct), 1u);
        ASSERT_EQ(c.setTimeOut(5000), 1u);
        std::vector<std::uint8_t> buffer(65);
        const auto started = std::chrono::steady_clock::now();
        // The record is Close's to reset, so the waiting thread reports only its result here;
        // the wake's own code is shown on the bus (SimBus.WakeEndsAWaitingRead).
        const int entered = watched.platform.transfersEntered();
        // The count was read before this thread starts, so a higher one can come just from the
        // transfer under test, not from one of an earlier case.
        auto waiting = std::async(std::launch::async, [&] { return c.transfer(buffer.data(), 65); });
        // Close must not come before the transfer is inside the platform: the transfer would then
        // fail as not open and prove nothing about the wake. An EXPECT lets Close and get run even
        // if the wait fails.
        EXPECT_TRUE(watched.platform.waitForTransfersEntered(entered)) << "the transfer never reached the bus";
        Close();
        const std::uint32_t result = waiting.get();
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                                started);
        EXPECT_EQ(result, 0u);
        EXPECT_LT(took, 4s) << "woken, not the 5 s time-out waited out";
        RecordProperty(std::string(c.name) + "_close_ms", std::to_string(took.count()));
        EXPECT_EQ(bus.openHandleCount(), 0u);
    }
}

// Close is allowed from another thread at any moment, an open under way included: it closes what
// that open opened or nothing, and no handle is ever left (a leaked one would keep the device
// claimed, and the next open would not find it).
TEST_F(CommCore, CloseRacingOpenLeavesNoHandleAndTheNextOpenFindsTheDevice) {
    attachScanner(1);
    std::atomic<bool> done{false};
    // Closes in a tight loop, so over the 3000 rounds a Close can fall at many points of the open
    // and the send.
    std::thread closer([&] {
        while (!done.load()) {
            Close();
            std::this_thread::yield();
        }
    });
    std::vector<std::uint8_t> report = report65(1);
    for (int round = 0; round < 3000; ++round) {
        // Either result is fine here, and so is a failed send, as the other thread may close at
        // any moment. What counts is checked after the join: nothing is held, and the device can
        // be opened.
        if (OpenIndex(kScannerVendor, kScannerProduct, 1) == 1)
            SndData(report.data(), 65);
        Close();
    }
    done = true;
    // The join comes before the counts; with the closer still running they could change while
    // being read.
    closer.join();
    EXPECT_EQ(bus.openHandleCount(), 0u);
    EXPECT_EQ(bus.eventCount(), 0u);
    ASSERT_EQ(OpenIndex(kScannerVendor, kScannerProduct, 1), 1u) << std::hex << GetErrorCode();
    Close();
    EXPECT_EQ(bus.openHandleCount(), 0u);
}

TEST_F(CommCore, UnplugDuringTransfersFailsThemAtOnce) {
    auto device = attachScanner(1);
    Watched watched(bus);
    ASSERT_EQ(Open(kScannerVendor, kScannerProduct), 1u);
    ASSERT_EQ(SetRcvTimeOut(5000), 1u);
    std::vector<std::uint8_t> buffer(65);
    // Reads the error code on the same thread right after the transfer, before another call of the
    // test can replace it.
    auto waiting = std::async(std::launch::async, [&] {
        const std::uint32_t result = RcvData(buffer.data(), 65);
        return std::make_pair(result, GetErrorCode());
    });
    // The platform is new and no transfer has been made through it, so the count starts at 0.
    EXPECT_TRUE(watched.platform.waitForTransfersEntered(0)) << "the read never reached the bus";
    device->unplug();
    const auto [result, code] = waiting.get();
    EXPECT_EQ(result, 0u);
    EXPECT_EQ(code, static_cast<std::uint32_t>(ENODEV));
    // An unplug does not close: the record stays open, and the handles are held until Close.
    EXPECT_EQ(hid.IsOpen, 1u);

    // Everything on the gone device fails with the same code; Close then releases it all.
    EXPECT_EQ(SndData(buffer.data(), 65), 0u);
    EXPECT_EQ(GetErrorCode(), static_cast<std::uint32_t>(ENODEV));
    EXPECT_EQ(SetRep(buffer.data(), 9), 0u);
    EXPECT_EQ(GetErrorCode(), static_cast<std::uint32_t>(ENODEV));
    Close();
    EXPECT_EQ(bus.openHandleCount(), 0u);
    // The unplugged device is no longer found, so the open fails with COMM_ERR_NOT_FOUND rather
    // than with the ENODEV its old handles gave.
    EXPECT_EQ(Open(kScannerVendor, kScannerProduct), 0u);
    EXPECT_EQ(GetErrorCode(), COMM_ERR_NOT_FOUND);
}

TEST_F(CommCore, FeatureReports) {
    std::array<std::uint8_t, 9> report{0, 1, 2, 3, 4, 5, 6, 7, 8};
    // No device: the platform's invalid-handle code, IsOpen not consulted.
    EXPECT_EQ(SetRep(report.data(), 9), 0u);
    // A transfer in this state gives COMM_ERR_NOT_OPEN; feature reports go on with the missing
    // handle and get the platform's error instead.
    EXPECT_EQ(GetErrorCode(), static_cast<std::uint32_t>(EBADF));
    EXPECT_EQ(GetRep(report.data(), 9), 0u);
    EXPECT_EQ(GetErrorCode(), static_cast<std::uint32_t>(EBADF));

    auto device = attachScanner(1);
    ASSERT_EQ(Open(kScannerVendor, kScannerProduct), 1u);
    ASSERT_EQ(SetRep(report.data(), 9), 1u);
    EXPECT_EQ(device->feature, report);
    std::array<std::uint8_t, 9> answer{};
    ASSERT_EQ(GetRep(answer.data(), 9), 1u);
    EXPECT_EQ(answer, report);

    // EchoDevice takes nine bytes only, so the 8 sent here come back as EINVAL.
    EXPECT_EQ(SetRep(report.data(), 8), 0u) << "the device's own refusal";
    EXPECT_EQ(GetErrorCode(), static_cast<std::uint32_t>(EINVAL));
    EXPECT_EQ(SetRep(nullptr, 9), 0u);
    EXPECT_EQ(GetErrorCode(), COMM_ERR_PARAM);
    EXPECT_EQ(GetRep(nullptr, 9), 0u);
    EXPECT_EQ(GetErrorCode(), COMM_ERR_PARAM);
    std::vector<std::uint8_t> huge(SimBus::kMaxFeatureLength + 1);
    EXPECT_EQ(GetRep(huge.data(), static_cast<std::uint32_t>(huge.size())), 0u);
    EXPECT_EQ(GetErrorCode(), static_cast<std::uint32_t>(EINVAL));
}

TEST_F(CommCore, VersionAndProductStringFilters) {
    const std::u16string boot1 = bus.attach(std::make_shared<EchoDevice>(scanner(0x0100, u"Scanner Boot")));
    const std::u16string boot2 = bus.attach(std::make_shared<EchoDevice>(scanner(0x0200, u"Scanner Boot")));
    const std::u16string other = bus.attach(std::make_shared<EchoDevice>(scanner(0x0200, u"\u626BScanner Other")));
    // Has no product string: it is found without a product filter, but passed over when one is
    // given, even the empty prefix.
    bus.attach(std::make_shared<EchoDevice>(DeviceIdentity{kScannerVendor, kScannerProduct, 0x0200, u"", false, 0}));

    struct Case {
        std::int32_t version;
        const char *product;
        std::uint32_t index;
        std::u16string expected; // empty: not found
    };
    // Filters apply before counting. Version 0x0200 leaves boot2, other and the device without a
    // string, so index 2 is other. The prefix "Scanner Boot" leaves boot1 and boot2, so index 3
    // finds nothing.
    const std::vector<Case> cases = {
        {-1, nullptr, 4, bus.paths()[3]},
        {0x0200, nullptr, 1, boot2},
        {0x0200, nullptr, 2, other},
        {0x0300, nullptr, 1, u""},
        {-1, "Scanner B", 2, boot2},
        {-1, "Scanner Boot", 3, u""},
        {-1, "", 3, other},         // the empty prefix matches every device that has a string
        {-1, "kScanner", 1, other}, // U+626B compared by its low byte, 0x6B
        {0x0100, "Scanner Boot", 1, boot1},
        {0x0100, "Scanner Boot2", 1, u""}, // longer than the device's string
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.version << " " << (c.product ? c.product : "(any)") << " " << c.index);
        // The exported opens reset the filters, so the test calls OpenFiltered directly; version
        // -1 and a null product mean any.
        const std::uint32_t opened = kestrel::comm::OpenFiltered(kScannerVendor, kScannerProduct, c.index, c.version,
                                                                 c.product);
        EXPECT_EQ(opened, c.expected.empty() ? 0u : 1u);
        if (opened)
            EXPECT_EQ(devPath(), c.expected);
        else
            EXPECT_EQ(GetErrorCode(), COMM_ERR_NOT_FOUND);
        // A comparison of pointers: the record holds the caller's own pointer, so the text has to
        // live as long as the record may be read.
        EXPECT_EQ(hid.ProductString, c.product);
        Close();
        EXPECT_EQ(hid.ProductString, c.product) << "Close leaves the filter text";
    }
    // The exported opens reset both filters to "any".
    ASSERT_EQ(OpenIndex(kScannerVendor, kScannerProduct, 4), 1u);
    EXPECT_EQ(hid.ProductString, nullptr);
}

// A device another process has claimed is passed over as if it were not there: it is neither
// opened nor counted, and it is found again once released. The process's own claim lasts from
// the open to Close, and an open claims nothing but the device it opens.
TEST_F(CommCore, ClaimedDevicesArePassedOverAndFoundAgainOnceReleased) {
    const std::u16string a = bus.attach(std::make_shared<EchoDevice>(scanner(0x0101)));
    attachOther(0x046D, 0xC31C);
    const std::u16string b = bus.attach(std::make_shared<EchoDevice>(scanner(0x0102)));
    const std::u16string c = bus.attach(std::make_shared<EchoDevice>(scanner(0x0103)));

    struct Case {
        std::vector<std::u16string> claimedElsewhere;
        std::uint32_t index;
        std::u16string expected; // empty: not found
    };
    // With b claimed, the count is a = 1, c = 2, so index 2 gives c and index 3 nothing. With a
    // and b claimed, c is the first.
    const std::vector<Case> cases = {
        {{}, 1, a},    {{}, 3, c},  {{b}, 1, a},    {{b}, 2, c},
        {{b}, 3, u""}, {{a}, 1, b}, {{a, b}, 1, c}, {{a, b, c}, 1, u""},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(testing::Message() << k.claimedElsewhere.size() << " claimed, index " << k.index);
        for (const std::u16string &path : k.claimedElsewhere)
            ASSERT_TRUE(bus.claimElsewhere(path, true));
        const std::uint32_t opened = OpenIndex(kScannerVendor, kScannerProduct, k.index);
        EXPECT_EQ(opened, k.expected.empty() ? 0u : 1u);
        if (opened) {
            EXPECT_EQ(devPath(), k.expected);
            // Checks all three devices, those passed over too: looking at a device on the way to a
            // later index must not leave it claimed.
            for (const std::u16string &path : {a, b, c}) {
                const bool elsewhere = std::find(k.claimedElsewhere.begin(), k.claimedElsewhere.end(), path) !=
                                       k.claimedElsewhere.end();
                EXPECT_EQ(bus.claimed(path), path == k.expected || elsewhere) << "only the opened device is ours";
            }
        } else {
            EXPECT_EQ(GetErrorCode(), COMM_ERR_NOT_FOUND);
        }
        Close();
        EXPECT_FALSE(bus.claimed(k.expected)) << "released at Close";
        // The devices are shared by all cases, so a claim left here would shift the next case's
        // count.
        for (const std::u16string &path : k.claimedElsewhere)
            ASSERT_TRUE(bus.claimElsewhere(path, false));
    }
    // Released elsewhere, the device is found again at once.
    ASSERT_TRUE(bus.claimElsewhere(a, true));
    ASSERT_EQ(OpenIndex(kScannerVendor, kScannerProduct, 1), 1u);
    EXPECT_EQ(devPath(), b);
    Close();
    ASSERT_TRUE(bus.claimElsewhere(a, false));
    ASSERT_EQ(OpenIndex(kScannerVendor, kScannerProduct, 1), 1u);
    EXPECT_EQ(devPath(), a);
}

// Uses no fixture, which would install a bus, and removes whatever platform is in place before the
// first call.
TEST(CommWithoutPlatform, EveryCallFailsCleanly) {
    kestrel::comm::InstallPlatform(nullptr);
    std::array<std::uint8_t, 65> buffer{};
    EXPECT_EQ(Open(kScannerVendor, kScannerProduct), 0u);
    EXPECT_EQ(GetErrorCode(), COMM_ERR_NOT_FOUND);
    EXPECT_EQ(SndData(buffer.data(), 65), 0u);
    EXPECT_EQ(GetErrorCode(), COMM_ERR_NOT_OPEN);
    EXPECT_EQ(GetRep(buffer.data(), 9), 0u);
#ifdef _WIN32
    EXPECT_EQ(GetErrorCode(), 6u); // ERROR_INVALID_HANDLE
#else
    EXPECT_EQ(GetErrorCode(), static_cast<std::uint32_t>(EBADF));
#endif
    // Close succeeds even with nothing open and no platform to call.
    EXPECT_EQ(Close(), 1u);
}

} // namespace
