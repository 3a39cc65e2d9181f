// One wired job on a production line of 200 scanners, arriving one after another, a third of
// them with a fault of a random kind at a random exchange. A scanner stays until it leaves
// the bus (updated, or pulled out by its fault). Afterwards every scanner that was not pulled
// out holds the catalogue's firmware and page, the count equals those scanners, and comm's
// handles, the process's descriptors and the heap are where they were early in the job. The
// seed is printed; KESTREL_SOAK_SEED repeats a run.
#include <gtest/gtest.h>

#include <dirent.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "kestrel/firmware/ImageKeystream.h"
#include "kestrel/job/Hub.h"
#include "kestrel/job/MemoryWindow.h"
#include "kestrel/sim/InProcessComm.h"
#include "kestrel/sim/InProcessLink.h"
#include "kestrel/sim/ScannerDevice.h"

namespace kestrel::soak {
namespace {

using namespace std::chrono_literals;

constexpr unsigned kDevices = 200;
constexpr unsigned kSessionExchanges = 1090; // a blank scanner's whole session
constexpr auto kDeviceBound = 60s;           // far beyond any session with its retries

std::size_t openDescriptors() {
    std::size_t count = 0;
    if (DIR *dir = opendir("/proc/self/fd")) {
        while (readdir(dir) != nullptr)
            ++count;
        closedir(dir);
    }
    return count;
}

std::size_t heapInUse() { return mallinfo2().uordblks; }

struct Sample {
    std::size_t descriptors, heap, handles, events;
};

TEST(LineSoak, TwoHundredScannersWithRandomFaultsInOneJob) {
    const char *given = std::getenv("KESTREL_SOAK_SEED");
    const std::uint32_t seed = given ? std::uint32_t(std::strtoul(given, nullptr, 0)) : std::random_device{}();
    std::printf("soak seed: %u (KESTREL_SOAK_SEED=%u repeats this run)\n", seed, seed);
    RecordProperty("seed", std::to_string(seed));
    std::mt19937 random(seed);

    const ModelRecord &model = ModelTable()[0];
    const ImageRecord &image = ImageTable()[model.imageIndex];
    std::vector<std::uint8_t> firmware;
    {
        ImageStream stream(image, LinkMode::Wired);
        firmware.resize(stream.firmwareEnd());
        stream.nextBytes(firmware.data(), firmware.size());
    }
    ConfigPage page;
    {
        ConfigPageRequest request;
        request.imageIndex = model.imageIndex;
        request.useDefaults = true;
        buildConfigPage(request, page);
    }

    sim::SimBus bus(sim::TimingProfile::instant());
    sim::InstalledBus installed(bus);
    MemoryWindow window;
    Hub hub(window);
    hub.useLinkFunctions(sim::InProcessLink());
    ASSERT_TRUE(hub.initialiseControls(0));
    hub.setPauseFunction([](unsigned) { std::this_thread::sleep_for(100us); });
    hub.setPollSleepFunction([] { std::this_thread::sleep_for(1ms); });

    constexpr sim::ScannerFault kKinds[] = {sim::ScannerFault::NoReply, sim::ScannerFault::LateReply,
                                            sim::ScannerFault::WrongKeystreamWord, sim::ScannerFault::ErrorReply,
                                            sim::ScannerFault::Unplug};
    std::uniform_int_distribution<unsigned> percent(0, 99);
    std::uniform_int_distribution<unsigned> kind(0, std::size(kKinds) - 1);
    std::uniform_int_distribution<unsigned> exchange(0, kSessionExchanges - 1);

    hub.OnStartStop();
    ASSERT_TRUE(hub.jobRunning());
    unsigned verified = 0, faulted = 0, pulledOut = 0, pulledOutIntact = 0;
    Sample early{}, late{};
    for (unsigned number = 1; number <= kDevices; ++number) {
        auto scanner = std::make_shared<sim::ScannerBootloader>();
        bool pulled = false;
        if (percent(random) < 33) {
            const sim::ScannerFaultPlan plan{kKinds[kind(random)], exchange(random)};
            scanner->addFault(plan);
            ++faulted;
            // Pulled out before its finish command, its session failed and it is not counted.
            pulled = plan.kind == sim::ScannerFault::Unplug && plan.exchange < kSessionExchanges - 1;
            pulledOut += pulled;
        }
        auto device = std::make_shared<sim::ScannerDevice>(scanner);
        bus.attach(device);
        // The scanner stays on the bench until it leaves by itself: updated, or pulled out.
        const auto deadline = std::chrono::steady_clock::now() + kDeviceBound;
        while (device->plugged() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(200us);
        ASSERT_FALSE(device->plugged()) << "scanner " << number << " was never finished with";
        const bool holdsTheCatalogue = scanner->read(0x08000C00, std::uint32_t(firmware.size())) == firmware &&
                                       scanner->page() == page;
        if (!pulled) {
            // Every other fault is retried by the job's next session until the scanner is updated.
            EXPECT_TRUE(holdsTheCatalogue) << "scanner " << number;
            verified += holdsTheCatalogue;
        } else if (holdsTheCatalogue) {
            // Pulled out only before writes of erased bytes (the page's tail is 0xFF), it can still
            // hold both; its session failed all the same.
            ++pulledOutIntact;
        }
        // Both samples are taken between scanners, with the job idle-polling for the next one.
        // The least of many looks: a poll may be inside an open at any one of them, a leak
        // stays under all of them.
        if (number == 20 || number == kDevices) {
            Sample least{SIZE_MAX, SIZE_MAX, SIZE_MAX, SIZE_MAX};
            for (int look = 0; look < 50; ++look) {
                std::this_thread::sleep_for(1ms);
                least = {std::min(least.descriptors, openDescriptors()), std::min(least.heap, heapInUse()),
                         std::min(least.handles, bus.openHandleCount()), std::min(least.events, bus.eventCount())};
            }
            (number == 20 ? early : late) = least;
        }
    }
    hub.OnStartStop();
    ASSERT_TRUE(hub.waitForJobFor(30s));

    std::printf(
        "soak: %u scanners, %u with a fault (%u pulled out mid-session, %u of them with nothing "
        "but erased bytes left unwritten), %u updated and verified, count %u\n",
        kDevices, faulted, pulledOut, pulledOutIntact, verified, hub.count());
    std::printf(
        "soak: after scanner 20 / %u: descriptors %zu / %zu, heap in use %zu / %zu bytes, "
        "comm handles %zu / %zu, events %zu / %zu\n",
        kDevices, early.descriptors, late.descriptors, early.heap, late.heap, early.handles, late.handles, early.events,
        late.events);
    EXPECT_EQ(verified, kDevices - pulledOut);
    EXPECT_EQ(hub.count(), verified);
    EXPECT_EQ(late.descriptors, early.descriptors);
    EXPECT_EQ(late.handles, early.handles);
    EXPECT_EQ(late.events, early.events);
    // 180 more sessions may not leave anything behind; a few KiB of allocator noise may differ.
    EXPECT_LT(late.heap, early.heap + 64 * 1024);
    EXPECT_EQ(bus.openHandleCount(), 0u);
}

} // namespace
} // namespace kestrel::soak
