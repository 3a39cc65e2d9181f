// CPU time of one whole wired device session as the job runs it (open, handshake, probe,
// version gate, 60 erases, 1007 firmware writes, 18 page writes, finish, count, close) against
// a blank scanner on the instant simulated bus, through comm's own code. The session's fixed
// pauses are replaced by a no-op: they are wall time the job waits, not work it does.
#include <benchmark/benchmark.h>

#include "kestrel/job/Hub.h"
#include "kestrel/job/MemoryWindow.h"
#include "kestrel/sim/InProcessComm.h"
#include "kestrel/sim/InProcessLink.h"
#include "kestrel/sim/ScannerDevice.h"

namespace {

using namespace kestrel;

void BM_WiredSessionInstant(benchmark::State &state) {
    sim::SimBus bus(sim::TimingProfile::instant());
    sim::InstalledBus installed(bus);
    MemoryWindow window;
    Hub hub(window);
    hub.useLinkFunctions(sim::InProcessLink());
    if (!hub.initialiseControls(0)) {
        state.SkipWithError("no link");
        return;
    }
    // The sessions run on this thread, as the job thread runs them, over the window filled above.
    DeviceSession session(window);
    session.m_link = sim::InProcessLink();
    session.setPauseFunction([](unsigned) {});
    session.m_mode = static_cast<std::uint8_t>(session.selectedModelRecord().linkMode);
    session.m_stop = false;

    std::shared_ptr<sim::ScannerBootloader> scanner;
    for (auto _ : state) {
        state.PauseTiming();
        scanner = std::make_shared<sim::ScannerBootloader>();
        bus.attach(std::make_shared<sim::ScannerDevice>(scanner));
        state.ResumeTiming();
        session.run();
    }
    // Every pass must have been a real update, or the figure means nothing.
    if (session.m_count.load() != state.iterations() || !scanner || !scanner->finished())
        state.SkipWithError("a session did not update its scanner");
    state.counters["devices"] = benchmark::Counter(double(session.m_count.load()));
    state.SetBytesProcessed(std::int64_t(state.iterations()) * (0x0800F000 - 0x08000C00 + 1024));
}
BENCHMARK(BM_WiredSessionInstant)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
