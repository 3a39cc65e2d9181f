// Forwarding into one PostgreSQL server (synced commits, as a real one) from several stations at
// once: each station a store of its own with `rows` unsent sessions and a forwarder, all started
// together; the time until every store is drained. Reported as rows per second of the server.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "kestrel/linestore/Forwarder.h"
#include "kestrel/linestore/LineStore.h"
#include "kestrel/store/Store.h"
#include "kestrel/testing/PostgresServer.h"

namespace {

using namespace kestrel;
namespace fs = std::filesystem;

// Only the station, job, session number, count and times in milliseconds vary between rows; the
// payload stays nearly constant, so every row costs about the same to forward.
store::SessionRow Row(const std::string &station, unsigned session) {
    store::SessionRow row;
    row.station = station;
    row.line = "L1";
    row.job = station + "-job";
    row.session = session;
    row.run = "run";
    row.programVersion = "1.0.0";
    row.time = "2024-05-06T07:08:09.123Z";
    row.timeMs = 1'700'000'000'000 + session;
    row.durationMs = 9000;
    row.modelName = "ZX-10";
    row.link = "wired";
    row.result = "updated";
    row.counted = true;
    row.count = session;
    row.textsJson = R"(["升级成功"])";
    // A device event of a usual size.
    row.eventJson = R"({"event":"device","session":)" + std::to_string(session) + R"(,"texts":["升级成功"],"pad":")" +
                    std::string(300, 'x') + "\"}";
    return row;
}

void BM_ForwardFromStationsIntoOneServer(benchmark::State &state) {
    const int stations = static_cast<int>(state.range(0));
    const unsigned rows = static_cast<unsigned>(state.range(1));
    std::string error;
    testing::PostgresServer::Options options;
    // Each commit waits for the disk, so the measured rate includes that wait.
    options.settings = {"fsync=on"};
    auto server = testing::PostgresServer::Start(options, error);
    // The database must exist before InitStore connects to it by name; a null server ends the
    // condition before it is used.
    if (server == nullptr || !server->execute("CREATE DATABASE line", error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    int from = 0;
    if (!linestore::InitStore({server->socketConnection("postgres", "line")}, {}, from, error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    // mkdtemp writes the final name over the X's, so this must be a writable array.
    char pattern[] = "/tmp/kestrel-forward-bench-XXXXXX";
    const std::string dir = mkdtemp(pattern);
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<std::string> paths;
        for (int s = 0; s < stations; ++s) {
            // The round is part of the name, so station 3 is S3-0 in the first iteration and S3-1
            // in the second. Without it a later round would reopen the stores already drained and
            // repeat the same station and session numbers on the server.
            const std::string station = "S" + std::to_string(s) + "-" + std::to_string(round);
            paths.push_back(dir + "/" + station + ".sqlite");
            auto local = store::Store::Open(paths.back(), error);
            for (unsigned i = 1; i <= rows; ++i)
                local->insertSession(Row(station, i), error);
        }
        ++round;
        std::vector<std::unique_ptr<linestore::Forwarder>> forwarders;
        for (const std::string &path : paths) {
            linestore::ForwarderOptions forward;
            forward.storePath = path;
            forward.line = {server->socketConnection("kestrel_station", "line")};
            forwarders.push_back(std::make_unique<linestore::Forwarder>(forward));
        }
        state.ResumeTiming();
        // Every forwarder is started before the first wait; starting and draining in one loop
        // would run the stations one after another.
        for (auto &forwarder : forwarders)
            forwarder->start();
        // Waiting in turn still times the slowest station, as the others go on meanwhile. An empty
        // result counts as a failure, like a nonzero one.
        for (auto &forwarder : forwarders)
            if (forwarder->drain(std::chrono::minutes(5)).value_or(1) != 0)
                state.SkipWithError("a station did not drain");
        state.PauseTiming();
        // Destroying the forwarders is kept out of the time; the timer runs again afterwards
        // because the loop's end stops it.
        forwarders.clear();
        state.ResumeTiming();
    }
    // With 16 stations of 2000 rows, one iteration counts 32000 items.
    state.SetItemsProcessed(state.iterations() * stations * rows);
    fs::remove_all(dir);
}
// The server works in processes of its own, which this thread's CPU time would miss, so the rate
// is taken over wall time.
BENCHMARK(BM_ForwardFromStationsIntoOneServer)
    ->Args({16, 2000})
    ->Args({1, 2000})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

} // namespace

BENCHMARK_MAIN();
