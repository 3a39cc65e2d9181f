// One whole wireless device session as the job runs it (open the receiver, version, address,
// search, hand-over, handshake, version gate, 64 erases, 662 firmware writes, 11 page writes,
// finish, count, close) against a blank wireless scanner, through comm's own code on the
// simulated bus.
//
// Instant: CPU time per device; every pause is skipped.
// usb-fs: wall time per device. The 5 ms polling pauses are slept, as they are part of every
// exchange; the job's pauses between devices (200 ms and more) are not. The lower bound is
// what the bus charges (1 ms per feature report) plus the radio round trips and the device's
// erase and programming time; bound_ratio is wall time over that bound.
#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>

#include "kestrel/job/Hub.h"
#include "kestrel/job/MemoryWindow.h"
#include "kestrel/sim/InProcessComm.h"
#include "kestrel/sim/InProcessLink.h"
#include "kestrel/sim/ReceiverDevice.h"

namespace {

using namespace kestrel;

constexpr std::string_view kInterfaces[] = {"USB键盘", ""};
constexpr ModelRecord kWirelessModel[] = {
    {1, 13, 0, 0, "HPF1无线扫描枪", 0, 2700, kInterfaces, "V1.0", "20170508", "select", "job", true},
};
constexpr unsigned kJobPauseMs = 200;

void RunWirelessSessions(benchmark::State &state, const sim::TimingProfile &profile, sim::ReceiverTiming timing,
                         bool slowPolls) {
    sim::SimBus bus(profile);
    sim::InstalledBus installed(bus);
    auto receiver = std::make_shared<sim::RadioReceiver>(0x5A3C, 0x03, timing);
    bus.attach(std::make_shared<sim::ReceiverDevice>(receiver));
    MemoryWindow window;
    Hub hub(window);
    hub.setModelTable(kWirelessModel);
    hub.useLinkFunctions(sim::InProcessLink());
    if (!hub.initialiseControls(0)) {
        state.SkipWithError("no link");
        return;
    }
    // The sessions run on this thread, as the job thread runs them, over the window filled above.
    DeviceSession session(window);
    session.setModelTable(kWirelessModel);
    session.m_link = sim::InProcessLink();
    session.setPauseFunction([slowPolls](unsigned ms) {
        if (slowPolls && ms < kJobPauseMs)
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    });
    session.m_mode = static_cast<std::uint8_t>(LinkMode::Wireless);
    session.m_stop = false;
    session.m_jobOk = true;

    std::shared_ptr<sim::WirelessScanner> scanner;
    double wallSeconds = 0;
    double boundSeconds = 0;
    for (auto _ : state) {
        state.PauseTiming();
        scanner = std::make_shared<sim::WirelessScanner>(0x1234);
        receiver->placeScanner(scanner);
        bus.clock().resetCharged();
        const double radioBefore = receiver->radioMicros();
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        session.run();
        wallSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        boundSeconds += std::chrono::duration<double>(bus.clock().charged()).count() +
                        (receiver->radioMicros() - radioBefore) / 1e6;
    }
    // Every pass must have been a real update, or the figure means nothing.
    if (session.m_count.load() != state.iterations() || !scanner || !scanner->finished())
        state.SkipWithError("a session did not update its scanner");
    state.counters["devices"] = benchmark::Counter(double(session.m_count.load()));
    state.SetBytesProcessed(std::int64_t(state.iterations()) * (0x7C00 + 512));
    if (slowPolls && boundSeconds > 0) {
        state.counters["bound_ratio"] = benchmark::Counter(wallSeconds / boundSeconds);
        state.counters["bound_s"] = benchmark::Counter(boundSeconds / double(state.iterations()));
    }
}

void BM_WirelessSessionInstant(benchmark::State &state) {
    RunWirelessSessions(state, sim::TimingProfile::instant(), sim::ReceiverTiming::instant(), false);
}
BENCHMARK(BM_WirelessSessionInstant)->Unit(benchmark::kMillisecond);

void BM_WirelessSessionUsbFs(benchmark::State &state) {
    RunWirelessSessions(state, sim::TimingProfile::usbFullSpeed(), sim::ReceiverTiming::usbFs(), true);
}
BENCHMARK(BM_WirelessSessionUsbFs)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

} // namespace

BENCHMARK_MAIN();
