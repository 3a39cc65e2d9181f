// kestrel-cli and the line's store: the real program on the shared simulated line, each station
// with a station file naming one PostgreSQL server the test runs. Several stations at once land
// every row once; a server killed in the middle of a job, or refusing for the whole of it, costs
// the job nothing, and the rows arrive once it is back (in the same run, or at the next start).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <tuple>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "ProgramRun.h"
#include "kestrel/linestore/LineStore.h"
#include "kestrel/store/Store.h"
#include "kestrel/testing/PostgresServer.h"

namespace kestrel::cli::test {
namespace {

namespace fs = std::filesystem;
using testing::PostgresServer;

const std::string kProgram = KESTREL_CLI_PROGRAM;
const std::string kReport = KESTREL_REPORT_PROGRAM;

using RowKey = std::tuple<std::string, std::string, long long>; // station, job, session

// One simulated line shared by every program started with its environment, in a folder of its own.
struct Bench {
    fs::path folder;
    std::vector<std::string> environment;

    // `arrivalMs`: between one scanner's arrival and the next.
    Bench(const std::string &profile, unsigned ports, unsigned devices, unsigned arrivalMs = 50) {
        static int serial = 0;
        const std::string name = "line-" + std::to_string(::getpid()) + "-" + std::to_string(++serial);
        folder = fs::temp_directory_path() / ("kestrel-cli-" + name);
        fs::create_directories(folder);
        environment = EnvironmentWith(
            {std::string("LD_LIBRARY_PATH=") + KESTREL_SIM_COMM_DIR, "XDG_RUNTIME_DIR=" + folder.string(),
             "XDG_CONFIG_HOME=" + folder.string(), "KESTREL_SIM_LINE=" + name,
             "KESTREL_SIM_PORTS=" + std::to_string(ports), "KESTREL_SIM_PROFILE=" + profile,
             "KESTREL_SIM_SCENARIO=blank", "KESTREL_SIM_DEVICES=" + std::to_string(devices),
             "KESTREL_SIM_ARRIVAL_MS=" + std::to_string(arrivalMs)},
            {"LD_LIBRARY_PATH", "XDG_RUNTIME_DIR", "XDG_CONFIG_HOME", "KESTREL_SIM_LINE", "KESTREL_SIM_PORTS",
             "KESTREL_SIM_PROFILE", "KESTREL_SIM_SCENARIO", "KESTREL_SIM_DEVICES", "KESTREL_SIM_ARRIVAL_MS",
             "KESTREL_SIM_PLUG_MS", "KESTREL_SIM_REPORT", "PGSERVICE", "PGSERVICEFILE", "PGHOST", "PGPORT"});
    }
    ~Bench() {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }
    // A station file for station `name` naming the line's store; its store beside it.
    std::string station(const std::string &name, const std::string &lineStore) const {
        const fs::path path = folder / (name + ".toml");
        std::ofstream(path) << "[station]\nname = \"" << name << "\"\nline = \"L1\"\n\n[record]\npath = \""
                            << store(name) << "\"\n\n[line]\nstore = \"" << lineStore << "\"\n";
        return path.string();
    }
    std::string store(const std::string &name) const { return (folder / (name + ".sqlite")).string(); }
};

std::set<RowKey> LocalSessions(const std::string &path, std::uint64_t &unsent) {
    std::set<RowKey> keys;
    std::string error;
    auto opened = store::Store::Open(path, error);
    EXPECT_TRUE(opened) << error;
    if (!opened)
        return keys;
    std::vector<store::SessionRow> rows;
    EXPECT_TRUE(opened->sessions({}, rows, error)) << error;
    for (const store::SessionRow &row : rows)
        EXPECT_TRUE(keys.insert({row.station, row.job, row.session}).second);
    store::UnsentCount count;
    EXPECT_TRUE(opened->countUnsent(count, error)) << error;
    unsent = count.total();
    return keys;
}

class CliLine : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::string error;
        server_ = PostgresServer::Start({}, error).release();
        ASSERT_NE(server_, nullptr) << error;
        ASSERT_TRUE(server_->execute("CREATE DATABASE line", error)) << error;
        int from = 0;
        ASSERT_TRUE(
            linestore::InitStore({server_->socketConnection("postgres", "line")}, linestore::Roles{}, from, error))
            << error;
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override {
        ASSERT_NE(server_, nullptr) << "the server did not start";
        std::string error;
        if (!server_->running()) {
            ASSERT_TRUE(server_->restart(error)) << error;
        }
        ASSERT_TRUE(server_->refuseConnections(false, error)) << error;
        ASSERT_TRUE(server_->execute("TRUNCATE kestrel.sessions, kestrel.jobs", error, "line")) << error;
    }
    // As a station may: insert only.
    static std::string StationTarget() { return server_->socketConnection("kestrel_station", "line"); }

    // The sessions the server holds, each key once (its key is the table's primary key) and
    // how many job rows.
    static std::set<RowKey> ServerSessions(std::size_t &jobRows) {
        std::vector<std::vector<std::string>> rows;
        std::string error;
        EXPECT_TRUE(server_->query("SELECT station, job, session FROM kestrel.sessions", rows, error, "line")) << error;
        std::set<RowKey> keys;
        for (const auto &row : rows)
            keys.insert({row[0], row[1], std::stoll(row[2])});
        EXPECT_EQ(keys.size(), rows.size());
        rows.clear();
        EXPECT_TRUE(server_->query("SELECT station FROM kestrel.jobs", rows, error, "line")) << error;
        jobRows = rows.size();
        return keys;
    }

    static inline PostgresServer *server_ = nullptr;
};

std::string EndLine(const ProgramResult &r) {
    const std::vector<std::string> lines = r.lines();
    for (auto it = lines.rbegin(); it != lines.rend(); ++it)
        if (it->starts_with("{\"event\":\"end\""))
            return *it;
    return "<no end>";
}

// Four stations on one line at once, one of them a --parallel run whose workers share its store
// and its forwarding lock: the server's rows are the union of the stations' own, none twice,
// and every station's store is sent whole by the end of its program.
TEST_F(CliLine, FourStationsLandEveryRowOnceInOneServer) {
    Bench bench("instant", 6, 12);
    const std::vector<std::string> names = {"st1", "st2", "st3", "st4"};
    std::vector<std::future<ProgramResult>> runs;
    for (const std::string &name : names) {
        std::vector<std::string> arguments = {"--json",
                                              "--devices",
                                              "3",
                                              "--timeout",
                                              "20",
                                              "--forward-wait",
                                              "60",
                                              "--station-config",
                                              bench.station(name, StationTarget())};
        if (name == "st4")
            arguments.insert(arguments.end(), {"--parallel", "3"});
        runs.push_back(std::async(std::launch::async, [&, arguments] {
            return RunProgram(kProgram, arguments, bench.environment, std::chrono::seconds(120));
        }));
    }
    std::set<RowKey> local;
    std::size_t localJobs = 0;
    for (std::size_t i = 0; i < names.size(); ++i) {
        const ProgramResult r = runs[i].get();
        SCOPED_TRACE(names[i]);
        ASSERT_FALSE(r.timedOut);
        // A station may come short of its three when another took a fourth: its time-out then.
        EXPECT_TRUE(r.exitCode == 0 || r.exitCode == 1) << r.err;
        EXPECT_EQ(r.err.find("unsent"), std::string::npos) << r.err;
        std::uint64_t unsent = 0;
        for (const RowKey &key : LocalSessions(bench.store(names[i]), unsent)) {
            EXPECT_EQ(std::get<0>(key), names[i]);
            EXPECT_TRUE(local.insert(key).second);
        }
        EXPECT_EQ(unsent, 0u);
        localJobs += names[i] == "st4" ? 6 : 2;
    }
    EXPECT_EQ(local.size(), 12u);
    std::size_t jobRows = 0;
    EXPECT_EQ(ServerSessions(jobRows), local);
    EXPECT_EQ(jobRows, localJobs);
}

// The postmaster killed (-9) once the job has counted a device and started again three devices
// later: the job counts on as without a server, and by its end the server has every row.
TEST_F(CliLine, AServerKilledAndRestartedInTheJobCostsItNothingAndGetsEveryRow) {
    Bench bench("instant", 1, 6, 300);
    const std::string station = bench.station("killed", StationTarget());
    bool killed = false, restarted = false;
    std::string failure;
    const ProgramResult r = RunProgram(
        kProgram, {"--json", "--devices", "6", "--timeout", "60", "--forward-wait", "60", "--station-config", station},
        bench.environment, std::chrono::seconds(150), [&](const std::string &line, int) {
            std::string error;
            if (!killed && line == "{\"event\":\"count\",\"value\":1}") {
                killed = true;
                if (!server_->killPostmaster(error))
                    failure += error;
            } else if (killed && !restarted && line == "{\"event\":\"count\",\"value\":4}") {
                restarted = true;
                if (!server_->restart(error))
                    failure += error;
            }
        });
    ASSERT_FALSE(r.timedOut);
    EXPECT_TRUE(failure.empty()) << failure;
    ASSERT_TRUE(killed && restarted) << r.out;
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(EndLine(r), "{\"event\":\"end\",\"count\":6,\"reason\":\"devices\"}");
    EXPECT_EQ(r.err.find("unsent"), std::string::npos) << r.err;
    std::uint64_t unsent = 0;
    const std::set<RowKey> local = LocalSessions(bench.store("killed"), unsent);
    EXPECT_EQ(local.size(), 6u);
    EXPECT_EQ(unsent, 0u);
    std::size_t jobRows = 0;
    EXPECT_EQ(ServerSessions(jobRows), local);
    EXPECT_EQ(jobRows, 2u);
}

// A server that refuses every connection for the whole job: the job ends as it would without
// one, the end says how many rows stay unsent, and the next start sends them.
TEST_F(CliLine, ARefusingServerLeavesTheRowsUnsentUntilTheNextStart) {
    Bench bench("instant", 1, 4);
    const std::string station = bench.station("refused", StationTarget());
    std::string error;
    ASSERT_TRUE(server_->refuseConnections(true, error)) << error;
    const ProgramResult first = RunProgram(
        kProgram, {"--json", "--devices", "3", "--forward-wait", "0.5", "--station-config", station}, bench.environment,
        std::chrono::seconds(60));
    ASSERT_FALSE(first.timedOut);
    EXPECT_EQ(first.exitCode, 0) << first.err;
    EXPECT_EQ(EndLine(first), "{\"event\":\"end\",\"count\":3,\"reason\":\"devices\"}");
    // Three sessions and the job's start and end rows.
    EXPECT_NE(first.err.find("kestrel-cli: 5 rows stay unsent to the line's store " + StationTarget()),
              std::string::npos)
        << first.err;
    std::uint64_t unsent = 0;
    EXPECT_EQ(LocalSessions(bench.store("refused"), unsent).size(), 3u);
    EXPECT_EQ(unsent, 5u);

    ASSERT_TRUE(server_->refuseConnections(false, error)) << error;
    std::size_t jobRows = 0;
    EXPECT_TRUE(ServerSessions(jobRows).empty());
    const ProgramResult next = RunProgram(
        kProgram, {"--json", "--devices", "1", "--forward-wait", "60", "--station-config", station}, bench.environment,
        std::chrono::seconds(90));
    EXPECT_EQ(next.exitCode, 0) << next.err;
    EXPECT_EQ(next.err.find("unsent"), std::string::npos) << next.err;
    const std::set<RowKey> local = LocalSessions(bench.store("refused"), unsent);
    EXPECT_EQ(local.size(), 4u);
    EXPECT_EQ(unsent, 0u);
    EXPECT_EQ(ServerSessions(jobRows), local);
    EXPECT_EQ(jobRows, 4u);
}

// kestrel-report and the line's store: it makes the schema and the roles, reports a station's
// unsent rows, sends them with --forward once the server takes them, prunes the sent ones from
// the station's store, reads the whole line through the reader role and imports a record file
// into the server through the station role (twice: nothing added the second time).
TEST_F(CliLine, TheReportMakesForwardsPrunesReadsAndImportsIntoTheLine) {
    Bench bench("instant", 1, 3);
    std::string error;
    ASSERT_TRUE(server_->execute("CREATE DATABASE fresh", error)) << error;
    for (const char *expected : {"schema version 1 made", "schema version 1 already there"}) {
        const ProgramResult made = RunProgram(kReport, {"--init-store", server_->socketConnection("postgres", "fresh")},
                                              bench.environment, std::chrono::seconds(60));
        EXPECT_EQ(made.exitCode, 0) << made.err;
        EXPECT_NE(made.out.find(expected), std::string::npos) << made.out;
    }

    // The station's own file is the one kestrel-report reads.
    fs::create_directories(bench.folder / "kestrel");
    fs::rename(bench.station("st", StationTarget()), bench.folder / "kestrel" / "station.toml");
    const std::string record = (bench.folder / "st.jsonl").string();
    ASSERT_TRUE(server_->refuseConnections(true, error)) << error;
    const ProgramResult job = RunProgram(kProgram,
                                         {"--json", "--devices", "2", "--forward-wait", "0", "--record", record},
                                         bench.environment, std::chrono::seconds(60));
    ASSERT_EQ(job.exitCode, 0) << job.err;
    auto report = [&](const std::vector<std::string> &arguments) {
        const ProgramResult r = RunProgram(kReport, arguments, bench.environment, std::chrono::seconds(90));
        EXPECT_EQ(r.exitCode, 0) << r.err;
        return r.exitCode == 0 ? nlohmann::json::parse(r.out, nullptr, false) : nlohmann::json();
    };
    EXPECT_EQ(report({"--format", "json"})["report"]["unsent"], 4); // two sessions, the job's two rows

    const ProgramResult refused = RunProgram(kReport, {"--forward"}, bench.environment, std::chrono::seconds(120));
    EXPECT_EQ(refused.exitCode, 1) << refused.out << refused.err;
    EXPECT_NE(refused.out.find("4 stay unsent"), std::string::npos) << refused.out;
    ASSERT_TRUE(server_->refuseConnections(false, error)) << error;
    const ProgramResult forwarded = RunProgram(kReport, {"--forward"}, bench.environment, std::chrono::seconds(120));
    EXPECT_EQ(forwarded.exitCode, 0) << forwarded.err;
    EXPECT_NE(forwarded.out.find(": 4 rows sent to "), std::string::npos) << forwarded.out;
    EXPECT_EQ(report({"--format", "json"})["report"]["unsent"], 0);

    const nlohmann::json line = report(
        {"--format", "json", "--store", server_->socketConnection("kestrel_reader", "line")});
    EXPECT_EQ(line["total"]["sessions"], 2) << line.dump();
    EXPECT_TRUE(line["report"]["unsent"].is_null());

    const ProgramResult pruned = RunProgram(kReport, {"--prune-sent", "0"}, bench.environment,
                                            std::chrono::seconds(60));
    EXPECT_EQ(pruned.exitCode, 0) << pruned.err;
    EXPECT_NE(pruned.out.find(": 4 rows sent to the line's store more than 0 days ago removed"), std::string::npos)
        << pruned.out;
    std::uint64_t unsent = 0;
    EXPECT_TRUE(LocalSessions(bench.store("st"), unsent).empty());
    std::size_t jobRows = 0;
    EXPECT_EQ(ServerSessions(jobRows).size(), 2u);

    // The record file's lines are the rows the server has: the station role adds nothing again.
    ASSERT_TRUE(server_->execute("DELETE FROM kestrel.sessions", error, "line")) << error;
    for (const char *expected :
         {"2 lines, 2 added, 0 already in the store", "2 lines, 0 added, 2 already in the store"}) {
        const ProgramResult imported = RunProgram(kReport, {"--import", record, "--store", StationTarget()},
                                                  bench.environment, std::chrono::seconds(60));
        EXPECT_EQ(imported.exitCode, 0) << imported.err;
        EXPECT_NE(imported.out.find(expected), std::string::npos) << imported.out;
    }
    EXPECT_EQ(ServerSessions(jobRows).size(), 2u);
}

} // namespace
} // namespace kestrel::cli::test
