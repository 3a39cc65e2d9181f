// Every fault the simulated scanner can inject, at the first, a middle and the last exchange of
// every wired step, each in a whole job on the shipped model: the stop is pressed the moment
// the faulty exchange has gone out, the job must end within a bound, the operator must have
// been shown what the failure table gives (and the job must have reacted as it says), and a
// second job must then leave the scanner holding exactly the catalogue's firmware and page.
#include <gtest/gtest.h>

#include <atomic>

#include "FaultRig.h"
#include "kestrel/firmware/ImageKeystream.h"
#include "kestrel/sim/ScannerDevice.h"

namespace kestrel::fault {
namespace {

using sim::ScannerFault;

// Exchanges of a session with a blank scanner: 0 handshake, 1 probe, 2 information, 3 the
// information block, 4..63 erases, 64..1070 firmware writes, 1071..1088 page writes, 1089 finish.
enum class Step { Handshake, Probe, Information, InformationBlock, Erase, Firmware, Page, Finish };
struct Position {
    const char *name;
    Step step;
    unsigned exchange;
};
constexpr Position kPositions[] = {
    {"Handshake", Step::Handshake, 0},
    {"CheckDeviceAnswer", Step::Probe, 1},
    {"VersionGate: information", Step::Information, 2},
    {"VersionGate: information block", Step::InformationBlock, 3},
    {"EraseFlash first", Step::Erase, 4},
    {"EraseFlash middle", Step::Erase, 33},
    {"EraseFlash last", Step::Erase, 63},
    {"WriteImage first", Step::Firmware, 64},
    {"WriteImage middle", Step::Firmware, 567},
    {"WriteImage last", Step::Firmware, 1070},
    {"WriteConfigPage first", Step::Page, 1071},
    {"WriteConfigPage middle", Step::Page, 1080},
    {"WriteConfigPage last", Step::Page, 1088},
    {"FinishSession", Step::Finish, 1089},
};
struct FaultKind {
    const char *name;
    ScannerFault fault;
};
constexpr FaultKind kFaults[] = {
    {"no reply", ScannerFault::NoReply},
    {"late reply", ScannerFault::LateReply},
    {"wrong keystream word", ScannerFault::WrongKeystreamWord},
    {"non-zero reply", ScannerFault::ErrorReply},
    {"unplug", ScannerFault::Unplug},
};

// What the failure table of the job and the steps' own messages give for a fault.
struct Expected {
    const char *shown; // in the session's log; "" for a silent failure
    bool failed;       // false: the session updated the device despite the fault
    bool devicePause;  // the job's 1000 ms pause after a device failure
    bool jobOk;        // m_jobOk survives (the panel is refilled at the end)
};

Expected expectedFor(ScannerFault fault, Step step) {
    const bool lost = fault == ScannerFault::NoReply || fault == ScannerFault::LateReply ||
                      fault == ScannerFault::Unplug;
    constexpr Expected updated{"", false, false, true};
    constexpr Expected noAnswer{"设备无应答", true, true, true};
    switch (step) {
    case Step::Handshake:
        // The handshake reply does not carry the device's verdict: a failing device still answers it.
        return fault == ScannerFault::ErrorReply ? updated : Expected{"", true, false, false};
    case Step::Probe:
        return noAnswer;
    case Step::Information:
        // The information reply is data, not checked against the keystream beyond what it carries:
        // the flipped last byte lies outside the version byte. A failure code reads as version 0xEE.
        if (lost)
            return {"验证信息失败[2]", true, true, true};
        return fault == ScannerFault::WrongKeystreamWord ? updated : Expected{"请升级本软件后使用", true, true, true};
    case Step::InformationBlock:
        if (lost)
            return {"目标不合法, 请与我司联系[2]", true, true, true};
        // The flipped byte lies past the 16 bytes read; a failure reply reads as a foreign tag 0.
        return fault == ScannerFault::WrongKeystreamWord ? updated
                                                         : Expected{"型号不匹配，无法升级[2]", true, true, true};
    case Step::Erase:
    case Step::Firmware:
    case Step::Page:
        return noAnswer;
    case Step::Finish:
        return updated; // the finish's reply is never looked at: the device counts
    }
    return {};
}

// The scanner of the running case, and the hub to stop when its faulty exchange has gone out.
std::shared_ptr<sim::ScannerBootloader> activeScanner;
Hub *activeHub = nullptr;
unsigned stopAfterExchange = 0;
std::atomic<bool> stopPressed{false};
std::chrono::steady_clock::time_point stopPressedAt;

std::uint32_t stoppingSndData(std::uint8_t *buffer, std::uint32_t length) {
    const std::uint32_t result = ::SndData(buffer, length);
    if (!stopPressed && activeScanner && activeScanner->exchanges() > stopAfterExchange) {
        stopPressedAt = std::chrono::steady_clock::now();
        activeHub->requestStop(JobEndReason::Stopped); // what the start/stop button does to a running job
        stopPressed = true;
    }
    return result;
}

std::vector<std::uint8_t> catalogueFirmware() {
    const ImageRecord &image = ImageTable()[ModelTable()[0].imageIndex];
    ImageStream stream(image, LinkMode::Wired);
    std::vector<std::uint8_t> bytes(stream.firmwareEnd());
    stream.nextBytes(bytes.data(), bytes.size());
    return bytes;
}

ConfigPage cataloguePage() {
    ConfigPageRequest request;
    request.imageIndex = ModelTable()[0].imageIndex;
    request.linkMode = LinkMode::Wired;
    request.useDefaults = true;
    ConfigPage page;
    buildConfigPage(request, page);
    return page;
}

std::string shortText(const std::u16string &text) {
    std::string out = Utf8FromUtf16(text);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

TEST(WiredFaultMatrix, EveryFaultAtEveryStepFailsAsDocumentedStopsAndRecovers) {
    const std::vector<std::uint8_t> firmware = catalogueFirmware();
    const ConfigPage page = cataloguePage();
    MatrixPrinter matrix(
        "Wired fault matrix (cell: what the failed session showed; +1s: the job's "
        "1000 ms device pause; !ok: m_jobOk cleared; updated: the fault did not fail "
        "the session; every failed case was updated by a next job)");
    long slowestStop = 0;

    for (const FaultKind &fault : kFaults) {
        for (const Position &position : kPositions) {
            SCOPED_TRACE(std::string(fault.name) + " at " + position.name);
            const Expected expected = expectedFor(fault.fault, position.step);

            sim::SimBus bus(sim::TimingProfile::instant());
            sim::InstalledBus installed(bus);
            RecordingWindow window;
            Hub hub(window);
            PauseRecorder pauses;
            LinkFunctions link = sim::InProcessLink();
            link.SndData = stoppingSndData;
            hub.useLinkFunctions(link);
            ASSERT_TRUE(hub.initialiseControls(0));
            pauses.attach(hub);

            auto scanner = std::make_shared<sim::ScannerBootloader>();
            scanner->addFault({fault.fault, position.exchange});
            auto device = std::make_shared<sim::ScannerDevice>(scanner);
            bus.attach(device);
            activeScanner = scanner;
            activeHub = &hub;
            stopAfterExchange = position.exchange;
            stopPressed = false;

            // First job: the fault, and the stop pressed right after it.
            hub.OnStartStop();
            ASSERT_TRUE(eventually([&] { return stopPressed.load(); }));
            ASSERT_TRUE(hub.waitForJobFor(std::chrono::duration_cast<std::chrono::milliseconds>(kStopBound)))
                << "the job did not end after the stop";
            const long stopMs = long(
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - stopPressedAt)
                    .count());
            slowestStop = std::max(slowestStop, stopMs);

            const std::u16string shown = log(hub);
            const bool counted = hub.count() == 1;
            const bool jobOk = hub.jobOk();
            const bool devicePause = pauses.count(1000) > 0;
            EXPECT_EQ(counted, !expected.failed);
            EXPECT_EQ(devicePause, expected.devicePause);
            EXPECT_EQ(jobOk, expected.jobOk);
            std::string cell = "updated";
            if (expected.failed && *expected.shown) {
                const std::u16string text = Utf16FromUtf8(expected.shown);
                // What the session left in the status channel; how the poller shows it is the
                // job tests' concern.
                EXPECT_NE(shown.find(text), std::u16string::npos) << "log: " << Utf8FromUtf16(shown);
                cell = shortText(text);
            } else if (expected.failed) {
                EXPECT_EQ(shown, u"发现设备\r\n") << "a silent failure logged something";
                cell = "silent";
            }
            if (devicePause)
                cell += " +1s";
            if (!jobOk)
                cell += " !ok";

            // Second job: the scanner, plugged in again where the fault took it off, is updated.
            if (!counted) {
                if (!device->plugged()) {
                    device = std::make_shared<sim::ScannerDevice>(scanner);
                    bus.attach(device);
                }
                hub.OnStartStop();
                ASSERT_TRUE(eventually([&] { return hub.count() >= 1; })) << "the next session did not update";
                const long secondStop = stopAndMeasure(hub);
                ASSERT_GE(secondStop, 0) << "the second job did not end after the stop";
                slowestStop = std::max(slowestStop, secondStop);
            }
            EXPECT_EQ(hub.count(), 1u);
            const bool intact = scanner->read(0x08000C00, std::uint32_t(firmware.size())) == firmware &&
                                scanner->page() == page;
            EXPECT_TRUE(intact) << "the device does not hold the catalogue's firmware and page";
            matrix.set(fault.name, position.name, cell + (intact ? "" : " LOST"));
            activeScanner.reset();
            activeHub = nullptr;
        }
    }
    matrix.print();
    std::printf("slowest stop to job end: %ld ms (bound %lld ms)\n", slowestStop,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(kStopBound).count()));
}

} // namespace
} // namespace kestrel::fault
