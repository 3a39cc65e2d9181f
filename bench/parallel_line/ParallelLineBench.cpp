// Devices per hour of a station with 1, 2, 4 and 8 Kestrel instances side by side, wired and
// wireless, on the shared simulated line (KESTREL_SIM_LINE) under the usb-fs profile, with the
// operator plugging a scanner into a free position at most once every 2 s (KESTREL_SIM_PLUG_MS):
// wired, one scanner per position; wireless, one radio receiver per instance.
//
// Each instance is a process of its own running the whole job as the program does (its real
// pauses: 200 ms between looks for a device, up to 1 s after a device), with its own copy of the
// simulated libcomm.so, so the instances share nothing but the line's claims. The benchmark
// counts the devices of all instances as they are counted; the first device of each instance
// fills the pipeline and is left out, and the rate is taken over the devices after it.
//
// Counters:
//   instances          how many ran
//   devices_per_hour   the station's rate in steady state
//   speedup            against one instance of the same link
//   per_device_s       seconds between two counted devices of the station
//
// With the tests' PostgreSQL fixture built, one more line: four wired instances keeping every
// session in one station store, with the line's store off and on (each instance forwarding
// beside its job into a server of the benchmark's own), run side by side; `line_ratio` is the
// station's rate with the line's store on over its rate with it off.
//
// Runs for about five minutes; built, never run, by CI.
#include <benchmark/benchmark.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "kestrel/job/Hub.h"
#include "kestrel/job/MemoryWindow.h"
#if defined(KESTREL_BENCH_LINE_STORE)
#include <filesystem>
#include <memory>

#include "kestrel/linestore/Forwarder.h"
#include "kestrel/record/Recorder.h"
#include "kestrel/testing/PostgresServer.h"
#endif

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::string_view kInterfaces[] = {"USB键盘", ""};
constexpr kestrel::ModelRecord kWirelessModel[] = {
    {1, 13, 0, 0, "HPF1无线扫描枪", 0, 2700, kInterfaces, "V1.0", "20170508", "select", "job"},
};
constexpr unsigned kPlugIntervalMs = 2000;

// The station's record of an instance: every session kept in the station store `store` before
// it is counted and, given a `line` target, forwarded to it beside the job. Empty: no record.
struct StationRecord {
    std::string store;
    std::string line;
};

// One instance: the job of one window on the line, until the parent closes `stop`. Writes one
// byte to `counted` for every device it counts.
[[noreturn]] void RunInstance(bool wireless, int counted, int stop, const StationRecord &station = {}) {
    kestrel::MemoryWindow window;
    kestrel::Hub hub(window);
    if (wireless)
        hub.setModelTable(kWirelessModel);
#if defined(KESTREL_BENCH_LINE_STORE)
    kestrel::record::Recorder recorder;
    std::unique_ptr<kestrel::linestore::Forwarder> forwarder;
    if (!station.store.empty()) {
        kestrel::record::RecordSettings settings;
        settings.station = "bench";
        settings.path = station.store;
        settings.program = "parallel_line_bench";
        std::string error;
        if (!recorder.open(settings, error) || !recorder.beginJob(0, std::nullopt, 0, "bench", error))
            _exit(5);
        if (!station.line.empty()) {
            forwarder = std::make_unique<kestrel::linestore::Forwarder>(
                kestrel::linestore::StationForwarderOptions(station.store, station.line, std::nullopt, "bench"));
            forwarder->start();
        }
        hub.setOutcomeListener([&](const kestrel::DeviceOutcome &outcome) {
            const bool kept = recorder(outcome);
            if (kept && forwarder)
                forwarder->poke();
            return kept;
        });
    }
#else
    (void)station;
#endif
    if (!hub.bindLinkLibraryFrom(KESTREL_SIM_COMM))
        _exit(3);
    hub.initialiseControls(static_cast<unsigned>(::getpid()));
    hub.OnStartStop();
    std::uint32_t seen = 0;
    for (;;) {
        pollfd wait{stop, POLLIN, 0};
        const bool stopped = ::poll(&wait, 1, 20) > 0;
        for (const std::uint32_t count = hub.count(); seen < count; ++seen)
            if (::write(counted, "d", 1) != 1)
                _exit(4);
        if (stopped || !hub.jobRunning())
            break;
    }
    if (hub.jobRunning())
        hub.OnStartStop(); // stop after the device under way
    hub.waitForJob();
    _exit(0);
}

struct Rate {
    double perHour = 0;
    double perDevice = 0;
};

// Starts `instances` processes on a fresh line, waits for `instances + measured` devices and
// returns the rate over the last `measured` of them.
Rate MeasureStation(bool wireless, unsigned instances, unsigned measured, std::string &error,
                    const StationRecord &station = {}) {
    static unsigned run = 0;
    const std::string line = "bench-" + std::to_string(::getpid()) + "-" + std::to_string(++run);
    ::setenv("KESTREL_SIM_LINE", line.c_str(), 1);
    ::setenv("KESTREL_SIM_PORTS", std::to_string(instances).c_str(), 1);
    ::setenv("KESTREL_SIM_PROFILE", "usb-fs", 1);
    ::setenv("KESTREL_SIM_SCENARIO", wireless ? "wireless" : "blank", 1);
    ::setenv("KESTREL_SIM_ARRIVAL_MS", "0", 1);
    ::setenv("KESTREL_SIM_PLUG_MS", std::to_string(kPlugIntervalMs).c_str(), 1);
    ::setenv("KESTREL_SIM_DEVICES", "0", 1);
    ::unsetenv("KESTREL_SIM_REPORT");

    int counted[2];
    int stop[2];
    if (::pipe(counted) != 0 || ::pipe(stop) != 0) {
        error = "pipe";
        return {};
    }
    std::vector<pid_t> children;
    for (unsigned i = 0; i < instances; ++i) {
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(counted[0]);
            ::close(stop[1]);
            RunInstance(wireless, counted[1], stop[0], station);
        }
        children.push_back(child);
    }
    ::close(counted[1]);
    ::close(stop[0]);

    const unsigned wanted = instances + measured;
    const auto limit = Clock::now() + std::chrono::seconds(60 + 30 * wanted);
    std::vector<Clock::time_point> times;
    while (times.size() < wanted && Clock::now() < limit) {
        pollfd wait{counted[0], POLLIN, 0};
        if (::poll(&wait, 1, 1000) <= 0)
            continue;
        char byte = 0;
        if (::read(counted[0], &byte, 1) != 1)
            break; // every instance has ended
        times.push_back(Clock::now());
    }
    ::close(stop[1]); // every instance stops after its device under way
    for (pid_t child : children)
        ::waitpid(child, nullptr, 0);
    ::close(counted[0]);
    if (times.size() < wanted) {
        error = "only " + std::to_string(times.size()) + " of " + std::to_string(wanted) + " devices were counted";
        return {};
    }
    const double span = std::chrono::duration<double>(times.back() - times[instances - 1]).count();
    return {3600.0 * measured / span, span / measured};
}

std::map<bool, double> g_singleRate; // devices per hour of one instance, by link

void BM_ParallelLine(benchmark::State &state, bool wireless) {
    const unsigned instances = static_cast<unsigned>(state.range(0));
    // Enough devices after the pipeline filled to see the steady rate, few enough to end soon.
    const unsigned measured = wireless ? std::max(2u, instances) : std::max(4u, 2 * instances);
    Rate rate;
    for (auto _ : state) {
        std::string error;
        rate = MeasureStation(wireless, instances, measured, error);
        if (!error.empty()) {
            state.SkipWithError(error.c_str());
            return;
        }
        state.SetIterationTime(rate.perDevice * measured);
    }
    if (instances == 1)
        g_singleRate[wireless] = rate.perHour;
    state.counters["instances"] = instances;
    state.counters["devices_per_hour"] = rate.perHour;
    state.counters["per_device_s"] = rate.perDevice;
    if (g_singleRate.count(wireless))
        state.counters["speedup"] = rate.perHour / g_singleRate[wireless];
}

void Instances(benchmark::internal::Benchmark *benchmark) {
    benchmark->ArgName("instances")->Arg(1)->Arg(2)->Arg(4)->Arg(8);
    benchmark->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
}

BENCHMARK_CAPTURE(BM_ParallelLine, wired, false)->Apply(Instances);
BENCHMARK_CAPTURE(BM_ParallelLine, wireless, true)->Apply(Instances);

#if defined(KESTREL_BENCH_LINE_STORE)
// Four wired instances, one station store, the line's store off then on.
void BM_ParallelLineStore(benchmark::State &state) {
    constexpr unsigned kInstances = 4, kMeasured = 12;
    std::string error;
    auto server = kestrel::testing::PostgresServer::Start({}, error);
    int from = 0;
    if (server == nullptr || !server->execute("CREATE DATABASE line", error) ||
        !kestrel::linestore::InitStore({server->socketConnection("postgres", "line")}, {}, from, error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    char pattern[] = "/tmp/kestrel-line-bench-XXXXXX";
    const std::string dir = ::mkdtemp(pattern);
    Rate off, on;
    for (auto _ : state) {
        off = MeasureStation(false, kInstances, kMeasured, error, {dir + "/off.sqlite", ""});
        if (error.empty())
            on = MeasureStation(false, kInstances, kMeasured, error,
                                {dir + "/on.sqlite", server->socketConnection("kestrel_station", "line")});
        if (!error.empty()) {
            state.SkipWithError(error.c_str());
            break;
        }
        state.SetIterationTime((off.perDevice + on.perDevice) * kMeasured);
    }
    std::vector<std::vector<std::string>> rows;
    if (error.empty() && server->query("SELECT count(*) FROM kestrel.sessions", rows, error, "line"))
        state.counters["line_rows"] = std::stod(rows.at(0).at(0));
    std::filesystem::remove_all(dir);
    state.counters["instances"] = kInstances;
    state.counters["off_devices_per_hour"] = off.perHour;
    state.counters["on_devices_per_hour"] = on.perHour;
    state.counters["line_ratio"] = off.perHour > 0 ? on.perHour / off.perHour : 0;
}
BENCHMARK(BM_ParallelLineStore)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
#endif

} // namespace

BENCHMARK_MAIN();
