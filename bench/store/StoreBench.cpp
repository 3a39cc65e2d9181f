// Keeping one device session in the station's store, as the hub's outcome listener does it:
// the device event built, the row inserted, committed and synced (WAL, synchronous=FULL). The
// store is a file in the working folder, so the sync is the disk's own (a tmpfs would make it
// free): run it from the build tree. `of_wired_session_percent` is the cost per device as a share of
// the usb-fs profile's lower bound for one whole wired session (4.94 s, session_usbfs_bench's
// `bound_ms`); a real session only takes longer, so the share is at most this.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <unistd.h>

#include "kestrel/record/Recorder.h"

namespace {

constexpr double kWiredSessionBoundSeconds = 4.94;

kestrel::DeviceOutcome UpdatedDevice(unsigned session) {
    kestrel::DeviceOutcome outcome;
    outcome.session = session;
    outcome.modelName = "MODEL";
    outcome.counted = true;
    outcome.count = session;
    outcome.ended = std::chrono::system_clock::now();
    outcome.duration = std::chrono::milliseconds(5040);
    outcome.firmwareBytes = 58368;
    outcome.firmwareCrc = 0x12345678;
    outcome.reported.pageBytes = 1024;
    for (const char16_t *text : {u"发现设备\r\n", u"正在更新\r\n", u"更新成功\r\n"})
        outcome.texts.emplace_back(text);
    return outcome;
}

void BM_StoreKeepOneDevice(benchmark::State &state) {
    const std::filesystem::path folder = std::filesystem::current_path() /
                                         ("store-bench-" + std::to_string(::getpid()));
    kestrel::record::Recorder recorder;
    kestrel::record::RecordSettings settings;
    settings.path = (folder / "records.sqlite").string();
    settings.program = "store_bench";
    std::string error;
    if (!recorder.open(settings, error) || !recorder.beginJob(0, std::nullopt, 0, "MODEL", error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    unsigned session = 0;
    for (auto _ : state) {
        if (recorder.keep(UpdatedDevice(++session), error) != kestrel::record::Recorder::Kept::Kept) {
            state.SkipWithError(error.c_str());
            break;
        }
    }
    // Rates inverted: the elapsed time per (iterations x scale).
    state.counters["per_device_ms"] = benchmark::Counter(double(state.iterations()) * 1e-3,
                                                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["of_wired_session_percent"] = benchmark::Counter(
        double(state.iterations()) * kWiredSessionBoundSeconds / 100.0,
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    std::filesystem::remove_all(folder);
}
BENCHMARK(BM_StoreKeepOneDevice)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
