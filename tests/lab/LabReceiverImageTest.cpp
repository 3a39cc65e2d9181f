// kestrel-cli's runner with the lab rows that send a receiver family's image over the radio,
// in process over the simulated receiver, so the device's flash can be read back byte by
// byte. The device is the radio hardware both families share (a wireless scanner's 32 KiB
// flash): the image goes from address 0, its page to the image row's own page address 0x3C00
// and so the identity to 0x3DF0, while the identity is looked for at 0x7DF0 as for every
// radio device.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "kestrel/cli/Runner.h"
#include "kestrel/firmware/ConfigPage.h"
#include "kestrel/firmware/ImageKeystream.h"
#include "kestrel/sim/InProcessComm.h"
#include "kestrel/sim/InProcessLink.h"
#include "kestrel/sim/RadioReceiver.h"
#include "kestrel/sim/ReceiverDevice.h"

namespace kestrel::lab {
namespace {

constexpr std::uint32_t kReceiverPageBase = 0x3C00;
constexpr std::uint32_t kPageBytesSent = 512;
constexpr std::uint32_t kIdentityOffset = 0x1F0;
constexpr std::size_t kIdentityBytes = 12;

struct RunOutcome {
    int exitCode = -1;
    std::string out;
};

// One kestrel-cli run of `model` until one device is counted, with a blank scanner in range.
RunOutcome RunOneDevice(int model, std::shared_ptr<sim::WirelessScanner> scanner) {
    sim::SimBus bus(sim::TimingProfile::instant());
    auto receiver = std::make_shared<sim::RadioReceiver>(0x5A3C, 0x03, sim::ReceiverTiming::instant());
    receiver->placeScanner(std::move(scanner));
    bus.attach(std::make_shared<sim::ReceiverDevice>(receiver));
    sim::InstalledBus installed(bus);

    cli::Options options;
    options.model = model;
    options.devices = 1;
    options.channel = "7";
    options.timeoutSeconds = 60; // a fault ends the run as a failure, never a hang

    RunOutcome outcome;
    cli::RunnerIo io;
    io.write = [&outcome](std::string_view piece) { outcome.out += piece; };
    io.messages = stderr;
    io.takeStopSignals = [](unsigned milliseconds) {
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
        return 0u;
    };
    // The job's own pauses stay: they give the poller time to show the count that --devices
    // waits for.
    io.prepareHub = [](Hub &hub) { hub.useLinkFunctions(sim::InProcessLink()); };
    outcome.exitCode = cli::RunCli(options, io);
    return outcome;
}

TEST(LabReceiverImage, ImageBelowItsPageAndThePageWithTheNewIdentityAt0x3C00) {
    int receiverRows = 0;
    for (std::size_t model = 1; model < ModelTable().size(); ++model) {
        const ModelRecord &row = ModelTable()[model];
        const ImageRecord &image = ImageTable()[row.imageIndex];
        if (row.linkMode != std::uint32_t(LinkMode::Wireless) || image.configBase != kReceiverPageBase)
            continue;
        SCOPED_TRACE(std::string(row.modelName));
        auto scanner = std::make_shared<sim::WirelessScanner>(0x1234);
        ++receiverRows;
        const RunOutcome run = RunOneDevice(int(model), scanner);
        ASSERT_EQ(run.exitCode, 0) << run.out;
        EXPECT_TRUE(scanner->finished());

        // Everything below the page is the image's own firmware.
        ImageStream stream(image, LinkMode::Wireless);
        std::vector<std::uint8_t> firmware(kReceiverPageBase);
        ASSERT_EQ(stream.nextBytes(firmware.data(), firmware.size()), 0u); // the address of the first byte
        EXPECT_TRUE(scanner->read(0, kReceiverPageBase) == firmware);

        // A blank device gets an identity, stored with the page at the row's page address.
        const auto identityBytes = scanner->read(kReceiverPageBase + kIdentityOffset, kIdentityBytes);
        EXPECT_FALSE(std::all_of(identityBytes.begin(), identityBytes.end(), [](std::uint8_t b) { return b == 0xFF; }));
        ConfigPageRequest request;
        request.imageIndex = row.imageIndex;
        request.linkMode = LinkMode::Wireless;
        request.deviceIdentity = identityBytes.data();
        ConfigPage expected;
        buildConfigPage(request, expected);
        const auto page = scanner->read(kReceiverPageBase, kPageBytesSent);
        EXPECT_TRUE(std::equal(page.begin(), page.end(), expected.begin()));

        // Nothing lands above the page: the scanner families' page area stays erased.
        const auto above = scanner->read(kReceiverPageBase + kPageBytesSent,
                                         sim::kWirelessFlashBytes - kReceiverPageBase - kPageBytesSent);
        EXPECT_TRUE(std::all_of(above.begin(), above.end(), [](std::uint8_t b) { return b == 0xFF; }));
    }
    EXPECT_EQ(receiverRows, 2); // image rows 12 and 14
}

} // namespace
} // namespace kestrel::lab
