// One whole device session as the job runs it, wired and wireless, under the usb-fs profile of
// the simulated devices, against the lower bound of the same session:
//   wired     the sum of everything the bus charges (1 ms per report each way) and everything
//             the scanner charges (20 ms per erased 1 KiB page, 52.5 us per programmed
//             half-word): nothing faster is possible with one request answered by one reply;
//   wireless  the bus's 1 ms per feature report, plus the pause the protocol makes after each
//             read on which the receiver said "not yet" (5 ms; 10 ms in the device search):
//             no read sooner than that pause may see the answer, and the radio and the
//             scanner's flash work in the pauses. (The radio's own time is shown apart; it is
//             covered by the pauses and the frames of the reads it keeps busy.)
// bound_ratio (wall / bound) is then what Kestrel itself adds.
//
// The bus ends its waits on time (its profile's wakeAhead): each timed wait stops sleeping
// 300 us early and yields the rest, as a real device's reply wakes the host's poll by its
// interrupt. Without it each exchange's two waits end a timer wake-up late (50-110 us on a
// virtual machine), which is the simulator's cost and not Kestrel's. Kestrel's own pauses
// between receiver polls are plain sleeps, as in the program, and their lateness counts.
//
// Counters, per device:
//   wall_s, bound_s, bound_ratio   wall time of RunDeviceSession and its lower bound
//   cpu_ms, cpu_share              CPU time of the session thread (Kestrel, comm and the
//                                  simulator, whose on-time waits spin: an upper bound of
//                                  Kestrel's own) and its share of wall time
//   exchange_s                     the bus frames alone (what the strict alternation costs)
//   device_work_s                  wired: erase and programming time the scanner charges
//   forced_pause_s, radio_s        wireless: the pauses the receiver's "not yet" answers ask
//                                  for, and the radio and flash time they cover
//   kestrel_cpu_ms, kestrel_cpu_share  the same without the time spent inside comm calls
//   outside_comm_ms                wall time of the session outside comm calls and the receiver
//                                  polls: Kestrel's own part of what wall_s has above bound_s
//                                  (the rest is comm, the simulator and the system's wake-ups)
//   poll_sleep_s                   wireless: the receiver polls slept (each as the program
//                                  sleeps it, late by the system's timer wake-up)
//   kestrel_heap_peak_kib          the most heap Kestrel held at once outside comm calls
//   process_max_rss_mib            the whole benchmark process's peak resident size
//   write_allocs, write_reports    Kestrel's allocations inside WriteImage and WriteConfigPage
//                                  outside comm calls, and the reports those steps sent
//
// The job's pauses between devices (200 ms and more) are not part of a session and are
// skipped; the wireless link's receiver polls are slept, as they pace every exchange. A
// wireless run whose polls paused otherwise than after each "not yet" stops with an error.
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <thread>

#include "kestrel/job/Hub.h"
#include "kestrel/job/MemoryWindow.h"
#include "kestrel/link/WiredLink.h"
#include "kestrel/link/WirelessLink.h"
#include "kestrel/sim/InProcessComm.h"
#include "kestrel/sim/InProcessLink.h"
#include "kestrel/sim/ReceiverDevice.h"
#include "kestrel/sim/ScannerDevice.h"

// ---- heap accounting -----------------------------------------------------------------------
// Counts only while armed, and never inside a comm call (the bus and the simulated devices
// allocate freely: they are not Kestrel).
namespace heap {
std::atomic<bool> armed{false};
thread_local int insideComm = 0;
thread_local int insideWrite = 0;
std::atomic<std::int64_t> live{0};
std::atomic<std::int64_t> peak{0};
std::atomic<std::int64_t> writeAllocations{0};

bool counting() { return armed.load(std::memory_order_relaxed) && insideComm == 0; }

void onAllocate(void *pointer) {
    if (!pointer || !counting())
        return;
    if (insideWrite > 0)
        writeAllocations.fetch_add(1, std::memory_order_relaxed);
    const std::int64_t now = live.fetch_add(std::int64_t(malloc_usable_size(pointer))) +
                             std::int64_t(malloc_usable_size(pointer));
    std::int64_t seen = peak.load();
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
}
void onFree(void *pointer) {
    if (pointer && counting())
        live.fetch_sub(std::int64_t(malloc_usable_size(pointer)));
}
void reset() {
    live = 0;
    peak = 0;
    writeAllocations = 0;
}
} // namespace heap

void *operator new(std::size_t size) {
    void *pointer = std::malloc(size ? size : 1);
    if (!pointer)
        throw std::bad_alloc();
    heap::onAllocate(pointer);
    return pointer;
}
void *operator new[](std::size_t size) { return ::operator new(size); }
void *operator new(std::size_t size, const std::nothrow_t &) noexcept {
    void *pointer = std::malloc(size ? size : 1);
    heap::onAllocate(pointer);
    return pointer;
}
void *operator new[](std::size_t size, const std::nothrow_t &tag) noexcept { return ::operator new(size, tag); }
void operator delete(void *pointer) noexcept {
    heap::onFree(pointer);
    std::free(pointer);
}
void operator delete[](void *pointer) noexcept { ::operator delete(pointer); }
void operator delete(void *pointer, std::size_t) noexcept { ::operator delete(pointer); }
void operator delete[](void *pointer, std::size_t) noexcept { ::operator delete(pointer); }

namespace {

using namespace kestrel;
using namespace std::chrono_literals;

// ---- comm calls, counted and excluded from the heap accounting ------------------------------
LinkFunctions inner;
double pauseWallSeconds = 0; // session thread only: the wireless receiver polls slept
std::atomic<std::uint64_t> reportsSent{0};
std::atomic<std::uint64_t> repliesRead{0}; // input reports RcvData returned
std::atomic<std::uint64_t> writeReports{0};

double threadCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}
double commCpuSeconds = 0;  // session thread only
double commWallSeconds = 0; // session thread only

// The wall clock is read outermost, so the CPU clock's own reads count as comm's time.
struct InComm {
    InComm() : wallStart(std::chrono::steady_clock::now()), start(threadCpuSeconds()) { ++heap::insideComm; }
    ~InComm() {
        --heap::insideComm;
        commCpuSeconds += threadCpuSeconds() - start;
        commWallSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
    }
    std::chrono::steady_clock::time_point wallStart;
    double start;
};
std::uint32_t countedOpenIndex(std::uint32_t vendor, std::uint32_t product, std::uint32_t index) {
    InComm guard;
    return inner.OpenIndex(vendor, product, index);
}
std::uint32_t countedClose() {
    InComm guard;
    return inner.Close();
}
std::uint32_t countedSndTimeOut(std::uint32_t ms) {
    InComm guard;
    return inner.SetSndTimeOut(ms);
}
std::uint32_t countedRcvTimeOut(std::uint32_t ms) {
    InComm guard;
    return inner.SetRcvTimeOut(ms);
}
void sent() {
    ++reportsSent;
    if (heap::insideWrite > 0)
        ++writeReports;
}
std::uint32_t countedSndData(std::uint8_t *buffer, std::uint32_t length) {
    InComm guard;
    sent();
    return inner.SndData(buffer, length);
}
std::uint32_t countedRcvData(std::uint8_t *buffer, std::uint32_t length) {
    InComm guard;
    const std::uint32_t got = inner.RcvData(buffer, length);
    if (got != 0)
        ++repliesRead;
    return got;
}
std::uint32_t countedSetRep(std::uint8_t *buffer, std::uint32_t length) {
    InComm guard;
    sent();
    return inner.SetRep(buffer, length);
}
std::uint32_t countedGetRep(std::uint8_t *buffer, std::uint32_t length) {
    InComm guard;
    return inner.GetRep(buffer, length);
}
std::uint32_t countedErrorCode() {
    InComm guard;
    return inner.GetErrorCode();
}

LinkFunctions countedLink() {
    inner = sim::InProcessLink();
    return {countedOpenIndex, countedClose,  countedSndTimeOut, countedRcvTimeOut, countedSndData,
            countedRcvData,   countedSetRep, countedGetRep,     countedErrorCode};
}

// ---- the write steps, marked so their allocations and reports are counted apart ---------------
struct InWrite {
    InWrite() { ++heap::insideWrite; }
    ~InWrite() { --heap::insideWrite; }
};
template <bool (*Step)(Session &)>
bool marked(Session &session) {
    InWrite guard;
    return Step(session);
}
const LinkSteps kWiredSteps{
    wired::CheckReceiver, wired::Handshake,          wired::CheckDeviceAnswer,       wired::VersionGate,
    wired::EraseFlash,    marked<wired::WriteImage>, marked<wired::WriteConfigPage>, wired::FinishSession};
bool wirelessNoProbe(Session &) { return true; }
void wirelessFinish(Session &session) { wireless::FinishSession(session); }
const LinkSteps kWirelessSteps{wireless::CheckReceiver,
                               wireless::Handshake,
                               wirelessNoProbe,
                               wireless::VersionGate,
                               wireless::EraseFlash,
                               marked<wireless::WriteImage>,
                               marked<wireless::WriteConfigPage>,
                               wirelessFinish};

constexpr std::string_view kInterfaces[] = {"USB键盘", ""};
constexpr ModelRecord kWirelessModel[] = {
    {1, 13, 0, 0, "HPF1无线扫描枪", 0, 2700, kInterfaces, "V1.0", "20170508", "select", "job", true},
};
constexpr unsigned kJobPauseMs = 200;
constexpr unsigned kPollPauseMs = 5;    // after a receiver read that said "not yet"
constexpr unsigned kSearchPauseMs = 10; // the same in the device search
// usb-fs with waits that end on time (see the top of the file).
sim::TimingProfile UsbFsOnTime() {
    sim::TimingProfile profile = sim::TimingProfile::usbFullSpeed();
    profile.wakeAhead = 300us;
    return profile;
}
constexpr double kWriteAllocationsAllowed = 8; // per device, against ~1000 write reports

// Sums over the timed sessions.
struct Figures {
    double wall = 0, bound = 0, cpu = 0, kestrelCpu = 0, frames = 0, deviceWork = 0, pollSleeps = 0;
    double outsideComm = 0; // wall time of the session outside comm calls and the job's pauses
    std::uint64_t reports = 0;
    std::int64_t writeAllocations = 0;
    std::uint64_t writeReports = 0;
    std::int64_t heapPeak = 0;
};

void publish(benchmark::State &state, const Figures &f, bool updated, bool timed) {
    if (!updated) {
        state.SkipWithError("a session did not update its device");
        return;
    }
    const double devices = double(state.iterations());
    // A page's worth of set-up may allocate; anything that grows with the reports may not.
    if (double(f.writeAllocations) / devices > kWriteAllocationsAllowed) {
        state.SkipWithError("the write loops allocate per report");
        return;
    }
    if (timed) {
        state.counters["wall_s"] = f.wall / devices;
        state.counters["bound_s"] = f.bound / devices;
        state.counters["bound_ratio"] = f.wall / f.bound;
        state.counters["exchange_s"] = f.frames / devices;
        state.counters["device_work_s"] = f.deviceWork / devices;
        state.counters["kestrel_cpu_share"] = f.kestrelCpu / f.wall;
        state.counters["outside_comm_ms"] = 1000 * f.outsideComm / devices;
    }
    state.counters["cpu_ms"] = 1000 * f.cpu / devices;
    state.counters["kestrel_cpu_ms"] = 1000 * f.kestrelCpu / devices;
    if (f.pollSleeps > 0)
        state.counters["poll_sleep_s"] = f.pollSleeps / devices;
    state.counters["reports"] = double(f.reports) / devices;
    state.counters["write_reports"] = double(f.writeReports) / devices;
    state.counters["write_allocs"] = double(f.writeAllocations) / devices;
    state.counters["kestrel_heap_peak_kib"] = double(f.heapPeak) / 1024.0;
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    state.counters["process_max_rss_mib"] = double(usage.ru_maxrss) / 1024.0;
}

// Runs the timed part of one session and adds its figures.
// The caller adds the frame time: only it knows the kinds of report its link sends.
template <typename ExtraBound>
void timeSession(DeviceSession &session, sim::SimBus &bus, Figures &f, ExtraBound extraBound) {
    bus.clock().resetCharged();
    reportsSent = 0;
    repliesRead = 0;
    writeReports = 0;
    heap::reset();
    const double extraBefore = extraBound();
    heap::armed = true;
    commCpuSeconds = 0;
    commWallSeconds = 0;
    pauseWallSeconds = 0;
    const double cpuStart = threadCpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    session.run();
    const auto end = std::chrono::steady_clock::now();
    const double cpuEnd = threadCpuSeconds();
    heap::armed = false;
    const double charged = std::chrono::duration<double>(bus.clock().charged()).count();
    const double extra = extraBound() - extraBefore;
    f.wall += std::chrono::duration<double>(end - start).count();
    f.cpu += cpuEnd - cpuStart;
    f.kestrelCpu += cpuEnd - cpuStart - commCpuSeconds;
    f.outsideComm += std::chrono::duration<double>(end - start).count() - commWallSeconds - pauseWallSeconds;
    f.bound += charged + extra;
    f.reports += reportsSent;
    f.writeReports += writeReports;
    f.writeAllocations += heap::writeAllocations;
    f.heapPeak = std::max<std::int64_t>(f.heapPeak, heap::peak);
}

// What each session does: an update, an update read back (--verify), or an inspection
// (--inspect: reads only, never counted).
enum class Kind { Update, Verified, Inspection };

void configure(DeviceSession &session, Kind kind) {
    session.setVerify(kind == Kind::Verified);
    session.setInspect(kind == Kind::Inspection);
}
// The session did what its kind asks of it: counted, or (an inspection) reported uncounted.
bool didItsPart(const DeviceSession &session, Kind kind, std::uint32_t countBefore, std::uint32_t inspectedBefore) {
    if (kind == Kind::Inspection)
        return session.m_count == countBefore && session.inspectedCount() == inspectedBefore + 1;
    return session.m_count == countBefore + 1;
}

void RunWired(benchmark::State &state, const sim::TimingProfile &profile, Kind kind = Kind::Update) {
    sim::SimBus bus(profile);
    sim::InstalledBus installed(bus);
    MemoryWindow window;
    Hub hub(window);
    hub.useLinkFunctions(countedLink());
    hub.setLinkSteps(&kWiredSteps, nullptr);
    if (!hub.initialiseControls(0)) {
        state.SkipWithError("no link");
        return;
    }
    // The sessions run on this thread, as the job thread runs them, over the window filled above.
    DeviceSession session(window);
    session.m_link = countedLink();
    session.setLinkSteps(&kWiredSteps, nullptr);
    session.setPauseFunction([](unsigned) {});
    session.m_mode = static_cast<std::uint8_t>(LinkMode::Wired);
    session.m_stop = false;
    configure(session, kind);

    Figures f;
    bool updated = true;
    for (auto _ : state) {
        state.PauseTiming();
        auto scanner = std::make_shared<sim::ScannerBootloader>();
        bus.attach(std::make_shared<sim::ScannerDevice>(scanner));
        const std::uint32_t before = session.m_count;
        const std::uint32_t inspectedBefore = session.inspectedCount();
        state.ResumeTiming();
        timeSession(session, bus, f, [] { return 0.0; });
        state.PauseTiming();
        // A frame for every request and for every reply (the finish has none).
        f.frames += std::chrono::duration<double>(profile.outputReport).count() * double(scanner->exchanges()) +
                    std::chrono::duration<double>(profile.inputReport).count() * double(repliesRead);
        updated = updated && scanner->finished() && didItsPart(session, kind, before, inspectedBefore);
        state.ResumeTiming();
    }
    f.deviceWork = std::max(0.0, f.bound - f.frames);
    publish(state, f, updated, profile.outputReport > sim::Duration::zero());
}

void RunWireless(benchmark::State &state, const sim::TimingProfile &profile, sim::ReceiverTiming timing,
                 Kind kind = Kind::Update) {
    sim::SimBus bus(profile);
    sim::InstalledBus installed(bus);
    auto receiver = std::make_shared<sim::RadioReceiver>(0x5A3C, 0x03, timing);
    bus.attach(std::make_shared<sim::ReceiverDevice>(receiver));
    MemoryWindow window;
    Hub hub(window);
    hub.setModelTable(kWirelessModel);
    hub.useLinkFunctions(countedLink());
    hub.setLinkSteps(nullptr, &kWirelessSteps);
    if (!hub.initialiseControls(0)) {
        state.SkipWithError("no link");
        return;
    }
    // The sessions run on this thread, as the job thread runs them, over the window filled above.
    DeviceSession session(window);
    session.setModelTable(kWirelessModel);
    session.m_link = countedLink();
    session.setLinkSteps(nullptr, &kWirelessSteps);
    const bool slowPolls = profile.featureReport > sim::Duration::zero();
    double slept = 0;
    unsigned pollPauses = 0, searchPauses = 0; // in the timed sessions
    session.setPauseFunction([&](unsigned ms) {
        if (ms == kPollPauseMs)
            ++pollPauses;
        else if (ms == kSearchPauseMs)
            ++searchPauses;
        if (slowPolls && ms < kJobPauseMs) {
            const auto start = std::chrono::steady_clock::now();
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            pauseWallSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            slept += ms / 1000.0;
        }
    });
    session.m_mode = static_cast<std::uint8_t>(LinkMode::Wireless);
    session.m_stop = false;
    session.m_jobOk = true;
    configure(session, kind);

    Figures f;
    bool updated = true;
    bool pausedAsAsked = true;
    double radio = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto scanner = std::make_shared<sim::WirelessScanner>(0x1234);
        receiver->placeScanner(scanner);
        const std::uint32_t before = session.m_count;
        const std::uint32_t inspectedBefore = session.inspectedCount();
        const std::size_t setBefore = receiver->setReports().size();
        const unsigned getBefore = receiver->getCount();
        const unsigned busyBefore = receiver->busyReads(), searchBusyBefore = receiver->busySearchReads();
        const double radioBefore = receiver->radioMicros();
        pollPauses = searchPauses = 0;
        state.ResumeTiming();
        // Under usb-fs the receiver's radio time is inside the pauses (see the top of the file).
        timeSession(session, bus, f, [&] {
            if (slowPolls)
                return (receiver->busyReads() * kPollPauseMs + receiver->busySearchReads() * kSearchPauseMs) / 1e3;
            return receiver->radioMicros() / 1e6;
        });
        state.PauseTiming();
        // Every feature report, either way, is one control transfer.
        f.frames += std::chrono::duration<double>(profile.featureReport).count() *
                    double(receiver->setReports().size() - setBefore + receiver->getCount() - getBefore);
        radio += (receiver->radioMicros() - radioBefore) / 1e6;
        pausedAsAsked = pausedAsAsked && pollPauses == receiver->busyReads() - busyBefore &&
                        searchPauses == receiver->busySearchReads() - searchBusyBefore;
        updated = updated && scanner->finished() && didItsPart(session, kind, before, inspectedBefore);
        state.ResumeTiming();
    }
    f.deviceWork = std::max(0.0, f.bound - f.frames);
    f.pollSleeps = slept;
    if (!pausedAsAsked) {
        state.SkipWithError("the receiver polls did not pause exactly after each \"not yet\"");
        return;
    }
    publish(state, f, updated, slowPolls);
    if (slowPolls) {
        state.counters.erase("device_work_s");
        state.counters["forced_pause_s"] = f.deviceWork / double(state.iterations());
        state.counters["radio_s"] = radio / double(state.iterations());
    }
}

// usb-fs: one device, wall time against the bound.
void BM_WiredSessionUsbFs(benchmark::State &state) { RunWired(state, UsbFsOnTime()); }
BENCHMARK(BM_WiredSessionUsbFs)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

void BM_WirelessSessionUsbFs(benchmark::State &state) {
    RunWireless(state, UsbFsOnTime(), sim::ReceiverTiming::usbFs());
}
BENCHMARK(BM_WirelessSessionUsbFs)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

// usb-fs, side by side with the sessions above: a verified session (the write session and its
// read-back, 928 reads of 64 bytes wired, 646 of 50 wireless, all charged to the bound as the
// bus and the receiver charge them) and an inspection (the reads alone) of a blank unit.
void BM_WiredVerifiedSessionUsbFs(benchmark::State &state) { RunWired(state, UsbFsOnTime(), Kind::Verified); }
BENCHMARK(BM_WiredVerifiedSessionUsbFs)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

void BM_WirelessVerifiedSessionUsbFs(benchmark::State &state) {
    RunWireless(state, UsbFsOnTime(), sim::ReceiverTiming::usbFs(), Kind::Verified);
}
BENCHMARK(BM_WirelessVerifiedSessionUsbFs)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

void BM_WiredInspectionUsbFs(benchmark::State &state) { RunWired(state, UsbFsOnTime(), Kind::Inspection); }
BENCHMARK(BM_WiredInspectionUsbFs)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

void BM_WirelessInspectionUsbFs(benchmark::State &state) {
    RunWireless(state, UsbFsOnTime(), sim::ReceiverTiming::usbFs(), Kind::Inspection);
}
BENCHMARK(BM_WirelessInspectionUsbFs)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

// instant: nothing waits, so the time is CPU; kestrel_cpu_ms leaves out comm and the simulator.
void BM_WiredSessionInstantCpu(benchmark::State &state) { RunWired(state, sim::TimingProfile::instant()); }
BENCHMARK(BM_WiredSessionInstantCpu)->Unit(benchmark::kMillisecond);

void BM_WirelessSessionInstantCpu(benchmark::State &state) {
    RunWireless(state, sim::TimingProfile::instant(), sim::ReceiverTiming::instant());
}
BENCHMARK(BM_WirelessSessionInstantCpu)->Unit(benchmark::kMillisecond);

void BM_WiredVerifiedSessionInstantCpu(benchmark::State &state) {
    RunWired(state, sim::TimingProfile::instant(), Kind::Verified);
}
BENCHMARK(BM_WiredVerifiedSessionInstantCpu)->Unit(benchmark::kMillisecond);

void BM_WirelessVerifiedSessionInstantCpu(benchmark::State &state) {
    RunWireless(state, sim::TimingProfile::instant(), sim::ReceiverTiming::instant(), Kind::Verified);
}
BENCHMARK(BM_WirelessVerifiedSessionInstantCpu)->Unit(benchmark::kMillisecond);

void BM_WiredInspectionInstantCpu(benchmark::State &state) {
    RunWired(state, sim::TimingProfile::instant(), Kind::Inspection);
}
BENCHMARK(BM_WiredInspectionInstantCpu)->Unit(benchmark::kMillisecond);

void BM_WirelessInspectionInstantCpu(benchmark::State &state) {
    RunWireless(state, sim::TimingProfile::instant(), sim::ReceiverTiming::instant(), Kind::Inspection);
}
BENCHMARK(BM_WirelessInspectionInstantCpu)->Unit(benchmark::kMillisecond);

} // namespace

// The simulated devices state their readiness as a time to wake at; the kernel's default 50 us
// timer slack on every such wake would be charged to Kestrel. A real device's reply wakes the
// host's poll by itself, without a timer.
int main(int argc, char **argv) {
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
