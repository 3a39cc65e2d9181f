// The real kestrel-report over the store that real kestrel-cli jobs on the simulated line
// recorded into: two stations (one of them a --parallel run of two workers, the other an update
// job and an inspection), each named by its station file, every number of the report checked
// against the jobs' own --record lines, and those lines imported again (nothing added) and into
// a store of their own (the same report); then the import's and the store's refusals as a user
// meets them.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "../cli/ProgramRun.h"

namespace kestrel::report::test {
namespace {

using cli::test::EnvironmentWith;
using cli::test::ProgramResult;
using cli::test::RunProgram;
using nlohmann::json;
namespace fs = std::filesystem;

const std::string kReport = KESTREL_REPORT_PROGRAM;
const std::string kCli = KESTREL_CLI_PROGRAM;

// A folder under the system's temporary one for as long as the object lives. The process id in its
// name keeps test processes that run at the same time apart, and the test's name keeps the tests
// of one process apart.
class Scratch {
public:
    explicit Scratch(const std::string &name)
        : path_(fs::temp_directory_path() / ("kestrel-report-" + std::to_string(::getpid()) + "-" + name)) {
        // A folder left by an earlier process with the same id would bring its store along, and
        // its rows would spoil the counts.
        fs::remove_all(path_);
        fs::create_directories(path_);
    }
    ~Scratch() { fs::remove_all(path_); }
    // Returns a string, not a path, so it can go straight into an argument list. Since / binds
    // tighter than +, "XDG_RUNTIME_DIR=" + scratch / "" joins the path first and then puts the
    // prefix before it. An empty name gives the folder itself with a trailing separator.
    std::string operator/(const std::string &name) const { return (path_ / name).string(); }

private:
    fs::path path_;
};

// The environment of one kestrel-cli job on the simulated line. A variable that a job passes in
// add belongs in the second list too, as the scenario, the device count, the shared line, its
// ports and XDG_RUNTIME_DIR do now.
std::vector<std::string> LineEnvironment(const std::vector<std::string> &add) {
    std::vector<std::string> environment = EnvironmentWith(
        {std::string("LD_LIBRARY_PATH=") + KESTREL_SIM_COMM_DIR, "KESTREL_SIM_PROFILE=instant"},
        {"LD_LIBRARY_PATH", "KESTREL_SIM_PROFILE", "KESTREL_SIM_SCENARIO", "KESTREL_SIM_DEVICES",
         "KESTREL_SIM_ARRIVAL_MS", "KESTREL_SIM_REPORT", "KESTREL_SIM_LINE", "KESTREL_SIM_PORTS", "TZ",
         "XDG_RUNTIME_DIR"});
    environment.insert(environment.end(), add.begin(), add.end());
    return environment;
}

// One JSON value per line. A malformed or blank line makes json::parse throw, which fails the
// test, while a file that cannot be opened gives an empty list, so callers have to check the size.
std::vector<json> Records(const std::string &path) {
    std::vector<json> records;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        records.push_back(json::parse(line));
    return records;
}

// Fixes the zone at UTC, so hours come out the same on any machine, even in the runs below that
// leave out --utc.
ProgramResult Report(const std::vector<std::string> &arguments) {
    return RunProgram(kReport, arguments, EnvironmentWith({"TZ=UTC"}, {"TZ"}));
}

TEST(ReportProgram, TwoSimulatedStationsReportedAsTheirRecordsSay) {
    const Scratch scratch("line");
    const std::string first = scratch / "st-1.jsonl", second = scratch / "st-2.jsonl", store = scratch / "s.sqlite";
    // Each station its own station file; both record into one store and into their own file.
    for (const char *station : {"st-1", "st-2"})
        std::ofstream(scratch / (std::string(station) + ".toml"))
            << "[station]\nname = \"" << station << "\"\nline = \"A\"\n";
    // Takes the arguments by value and appends the station's file, the common store and the
    // station's record file. Both st-1 jobs therefore write to the same st-1.jsonl, and the check
    // for two job ids further down needs the lines of both to survive there.
    auto cli = [&](const char *station, std::vector<std::string> arguments) {
        for (const std::string &argument :
             {std::string("--station-config"), scratch / (std::string(station) + ".toml"), std::string("--store"),
              store, std::string("--record"), scratch / (std::string(station) + ".jsonl")})
            arguments.push_back(argument);
        return arguments;
    };
    // The process id keeps this run's shared line apart from that of another test process on the
    // same machine.
    const std::string bench = "report-" + std::to_string(::getpid());
    // Each station's jobs at once: the simulated line of a process is its own unless shared.
    std::vector<std::thread> jobs;
    // Sized before a thread starts: each thread writes its own element and the vector never grows,
    // so no lock is needed.
    std::vector<ProgramResult> results(3);
    jobs.emplace_back([&] {
        results[0] = RunProgram(kCli, cli("st-1", {"--timeout", "6"}),
                                LineEnvironment({"KESTREL_SIM_SCENARIO=mixed", "KESTREL_SIM_DEVICES=5"}));
    });
    // Inspects two blank devices while the other st-1 job updates; these two sessions are the ones
    // that are not attempts.
    jobs.emplace_back([&] {
        results[1] = RunProgram(kCli, cli("st-1", {"--inspect", "--timeout", "4"}),
                                LineEnvironment({"KESTREL_SIM_SCENARIO=blank", "KESTREL_SIM_DEVICES=2"}));
    });
    jobs.emplace_back([&] {
        results[2] = RunProgram(kCli, cli("st-2", {"--parallel", "2", "--timeout", "6"}),
                                LineEnvironment({"KESTREL_SIM_SCENARIO=mixed", "KESTREL_SIM_DEVICES=6",
                                                 "KESTREL_SIM_LINE=" + bench, "KESTREL_SIM_PORTS=2",
                                                 // the shared line's folder in the scratch one
                                                 "XDG_RUNTIME_DIR=" + scratch / ""}));
    });
    // The threads hold references to results, cli and bench, so they must all have ended before a
    // result is read or an assertion can leave the test.
    for (std::thread &job : jobs)
        job.join();
    // Only a time-out is ruled out here; how the sessions ended is read from the record files.
    for (const ProgramResult &result : results)
        ASSERT_FALSE(result.timedOut) << result.err;

    std::map<std::string, std::vector<json>> records = {{"st-1", Records(first)}, {"st-2", Records(second)}};
    // Also catches a record file that was never written, which Records returns as an empty list.
    ASSERT_GE(records["st-1"].size(), 4u);
    ASSERT_GE(records["st-2"].size(), 4u);
    // The sums below are grouped by file, so a line under the wrong station would be counted in
    // the wrong row.
    for (const auto &[station, lines] : records)
        for (const json &line : lines)
            ASSERT_EQ(line.value("station", ""), station);

    // The files' lines are the store's rows already: importing them adds nothing, and into a
    // store of their own they give the same report.
    const std::string imported = scratch / "imported.sqlite";
    // The first import goes into the store that the jobs filled: seven lines must read "7 lines, 0
    // added, 7 already in the store". The second goes into a store that starts out absent and is
    // filled over both rounds, so the stations' lines must not be taken for each other's
    // duplicates either.
    for (const auto &[station, lines] : records) {
        const std::string file = scratch / (station + ".jsonl");
        const std::string count = std::to_string(lines.size());
        const ProgramResult again = Report({"--store", store, "--import", file});
        ASSERT_EQ(again.exitCode, 0) << again.err;
        EXPECT_NE(again.out.find(count + " lines, 0 added, " + count + " already in the store"), std::string::npos)
            << again.out;
        const ProgramResult fresh = Report({"--store", imported, "--import", file});
        ASSERT_EQ(fresh.exitCode, 0) << fresh.err;
        EXPECT_NE(fresh.out.find(count + " lines, " + count + " added, 0 already in the store"), std::string::npos)
            << fresh.out;
    }
    // The rest of the two reports must match exactly, row order included. If a report failed and
    // printed nothing, json::parse would throw, so two failures cannot pass as equal.
    auto tables = [&](const std::string &from) {
        json report = json::parse(Report({"--store", from, "--format", "json"}).out);
        report.erase("report"); // the store's name and the time it was made
        return report;
    };
    EXPECT_EQ(tables(imported), tables(store));

    const ProgramResult reported = Report({"--store", store, "--format", "json", "--utc"});
    ASSERT_EQ(reported.exitCode, 0) << reported.err;
    const json report = json::parse(reported.out);

    // Every number of the stations' table and of the reasons from the lines themselves.
    std::map<std::string, std::uint64_t> reasons;
    // Gathered over both stations, because the total's median and p95 come from all sessions
    // together and not from the stations' own figures.
    std::vector<std::int64_t> durations;
    std::uint64_t totalSessions = 0;
    const json &stations = report["stations"]["rows"];
    // With exactly two rows and records.at throwing for an unknown name, a row under any other
    // station's name fails the test.
    ASSERT_EQ(stations.size(), 2u);
    for (const json &row : stations) {
        const std::string station = row["station"];
        SCOPED_TRACE(station);
        // Hides the vector of program results inside this loop. A result that no line had reads as
        // 0 through operator[], which is what the report's row must then show.
        std::map<std::string, std::uint64_t> results;
        std::uint64_t counted = 0, attempts = 0;
        std::set<std::string> jobIds;
        for (const json &line : records.at(station)) {
            ++results[line["result"].get<std::string>()];
            counted += line["counted"].get<bool>();
            // Every result but inspected counts as an attempt. This holds only while both
            // inspections succeed: the report leaves a failed inspection out of the attempts, but
            // this sum would include it.
            attempts += line["result"] != "inspected";
            jobIds.insert(line["job"].get<std::string>());
            durations.push_back(line["duration_ms"]);
            // The reason is read for these two results alone; it can be null for others, such as
            // an updated device, and get<std::string>() would throw on that.
            if (line["result"] == "failed" || line["result"] == "refused")
                ++reasons[line["reason"].get<std::string>()];
        }
        EXPECT_EQ(jobIds.size(), 2u); // two jobs at each station
        totalSessions += records.at(station).size();
        EXPECT_EQ(row["sessions"], records.at(station).size());
        EXPECT_EQ(row["counted"], counted);
        EXPECT_EQ(row["attempts"], attempts);
        for (const auto &[result, key] : std::map<std::string, std::string>{{"updated", "updated"},
                                                                            {"config-only", "config_only"},
                                                                            {"up-to-date", "up_to_date"},
                                                                            {"refused", "refused"},
                                                                            {"failed", "failed"},
                                                                            {"inspected", "inspected"}})
            EXPECT_EQ(row[key], results[result]) << key;
        // Counted devices over attempts, not over sessions: 3 counted in 6 attempts is 0.5,
        // however many inspections the station also made.
        EXPECT_DOUBLE_EQ(row["yield"].get<double>(), double(counted) / double(attempts));
    }
    // Relies on the rows being ordered by station, so that the first one is st-1.
    EXPECT_EQ(records["st-1"].size() - stations[0]["attempts"].get<std::uint64_t>(), 2u); // the inspection's two
    EXPECT_EQ(report["total"]["sessions"], totalSessions);
    std::sort(durations.begin(), durations.end());
    // Nearest rank, rounded up, less one for the index; the sort above must come first. With 20
    // durations this is (20 + 1) / 2 = 10, so the tenth smallest at index 9.
    EXPECT_EQ(report["total"]["median_ms"], durations[(durations.size() + 1) / 2 - 1]);
    // Adding 99 before dividing by 100 rounds up in whole numbers: 20 durations give 1999 / 100 =
    // 19, so index 18.
    EXPECT_EQ(report["total"]["p95_ms"], durations[(durations.size() * 95 + 99) / 100 - 1]);
    std::map<std::string, std::uint64_t> reported_reasons;
    for (const json &row : report["reasons"]["rows"])
        reported_reasons[row["reason"]] = row["count"];
    EXPECT_EQ(reported_reasons, reasons);
    // Comes after the comparison, since operator[] would add a zero entry for a reason that never
    // occurred and make the maps differ.
    EXPECT_GE(reasons["wrong-model"], 1u);

    // A station's filter, and the CSV's rows.
    const ProgramResult filtered = Report({"--store", store, "--format", "json", "--station", "st-2"});
    ASSERT_EQ(filtered.exitCode, 0) << filtered.err;
    EXPECT_EQ(json::parse(filtered.out)["total"]["sessions"], records["st-2"].size());
    const ProgramResult csv = Report({"--store", store, "--format", "csv"});
    ASSERT_EQ(csv.exitCode, 0);
    // One header line and one line for each hour row, each with its line end. The hours come from
    // the --utc report and the CSV was made without that flag, but Report's zone makes them agree.
    EXPECT_EQ(std::count(csv.out.begin(), csv.out.end(), '\n'), std::ptrdiff_t(report["hours"]["rows"].size() + 1));

    // The page goes to its file whole, with no file beside it left over.
    const ProgramResult html = Report({"--store", store, "--format", "html", "--output", scratch / "report.html"});
    ASSERT_EQ(html.exitCode, 0) << html.err;
    EXPECT_TRUE(html.out.empty());
    std::ifstream page(scratch / "report.html");
    const std::string text((std::istreambuf_iterator<char>(page)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("<div class=\"v\">" + std::to_string(totalSessions) + "</div>"), std::string::npos);
    // Looks at the names directly in the scratch folder, the page's own folder, for a temporary
    // file that was not renamed or removed.
    for (const fs::directory_entry &entry : fs::directory_iterator(fs::path(scratch / "")))
        EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
}

TEST(ReportProgram, AnImportSaysWhatItSkippedAndIgnored) {
    const Scratch scratch("skipped");
    const std::string good =
        R"({"event":"device","time":"2026-12-22T08:41:16.799Z","duration_ms":1,"session":5,"model":{"index":0,"name":"MVAN"},"link":"wired","result":"failed","reason":"unplugged","counted":false,"count":1,"texts":["设备无应答"]})";
    // Three cases in one file: a whole event, an event without its fields, and the first 30 bytes
    // of a good line, which stop inside its time and have no line end. The temporary stream closes
    // at the end of the statement, so the file is complete before the import opens it.
    std::ofstream(scratch / "r.jsonl") << good << "\n{\"event\":\"device\"}\n" << good.substr(0, 30);
    const std::string store = scratch / "s.sqlite";
    const ProgramResult imported = Report({"--store", store, "--import", scratch / "r.jsonl"});
    EXPECT_EQ(imported.exitCode, 1); // a line that is no device event was skipped
    EXPECT_NE(imported.err.find("r.jsonl:2: skipped, not a device event: a device event whose \"time\""),
              std::string::npos)
        << imported.err;
    EXPECT_NE(imported.err.find("r.jsonl:3: ignored, the last line has no line end"), std::string::npos)
        << imported.err;
    // The cut-off line is not among the 2 lines: 1 added and 1 skipped make up the count, and the
    // third is reported separately.
    EXPECT_NE(
        imported.out.find("2 lines, 1 added, 0 already in the store, 1 skipped, an unterminated last line ignored"),
        std::string::npos)
        << imported.out;
    const ProgramResult reported = Report({"--store", store, "--format", "json"});
    ASSERT_EQ(reported.exitCode, 0) << reported.err;
    const json report = json::parse(reported.out);
    EXPECT_EQ(report["total"]["sessions"], 1);
    // The line names no station, and its row goes under this name instead.
    EXPECT_EQ(report["stations"]["rows"][0]["station"], "imported");
}

// Without --store, the station's store: where the station file records.
TEST(ReportProgram, WithoutAStoreItReadsTheOneTheStationFileNames) {
    if (fs::exists("/etc/kestrel/station.toml"))
        GTEST_SKIP() << "this machine's /etc/kestrel/station.toml is the station's policy over the test's file";
    const Scratch scratch("station");
    const std::string store = scratch / "elsewhere.sqlite";
    const std::string line =
        R"({"event":"device","time":"2026-12-22T08:41:16.799Z","duration_ms":1,"session":1,"model":{"index":0,"name":"MVAN"},"link":"wired","result":"updated","reason":null,"counted":true,"count":1,"texts":[]})";
    std::ofstream(scratch / "r.jsonl") << line << "\n";
    // The import creates the store; a report alone refuses a store that does not exist.
    ASSERT_EQ(Report({"--store", store, "--import", scratch / "r.jsonl"}).exitCode, 0);
    fs::create_directories(scratch / "config/kestrel");
    std::ofstream(scratch / "config/kestrel/station.toml") << "[record]\npath = \"" << store << "\"\n";
    // Both folders lie in the scratch one, so the user's own configuration and state play no part.
    // The state folder is never created, which leaves the station file's path as the way to the
    // store.
    const std::vector<std::string> environment = EnvironmentWith(
        {"XDG_CONFIG_HOME=" + scratch / "config", "XDG_STATE_HOME=" + scratch / "state", "TZ=UTC"},
        {"XDG_CONFIG_HOME", "XDG_STATE_HOME", "TZ"});
    const ProgramResult reported = RunProgram(kReport, {"--format", "json"}, environment);
    ASSERT_EQ(reported.exitCode, 0) << reported.err;
    // Checks the path as well as the count, to show that the rows came from the store the station
    // file names.
    EXPECT_EQ(json::parse(reported.out)["report"]["store"], store);
    EXPECT_EQ(json::parse(reported.out)["total"]["sessions"], 1);
    // A station that names no line's store forwards nothing: no row of it is "unsent".
    EXPECT_TRUE(json::parse(reported.out)["report"]["unsent"].is_null()) << reported.out;
    EXPECT_EQ(RunProgram(kReport, {}, environment).out.find("Unsent"), std::string::npos);

    // A station file that cannot be read whole is refused, naming itself.
    std::ofstream(scratch / "config/kestrel/station.toml") << "[record]\npath = 7\n";
    // The station file has just been overwritten with a number where a path belongs. The run must
    // stop with 2 and not fall back on some other store, although the one used before still
    // exists.
    const ProgramResult refused = RunProgram(kReport, {}, environment);
    EXPECT_EQ(refused.exitCode, 2);
    EXPECT_NE(refused.err.find(scratch / "config/kestrel/station.toml"), std::string::npos) << refused.err;
}

TEST(ReportProgram, WhatItRefuses) {
    const Scratch scratch("refusals");
    std::ofstream(scratch / "notes.txt") << "not a database, and never to be overwritten\n";
    struct Case {
        std::vector<std::string> arguments;
        int exitCode;
        std::string error;
    };
    // The cases are a report on a missing store, a file that is no database, an import whose file
    // is missing, and a bad option. The files are looked at after all of them have run, so a side
    // effect of any one shows up.
    const std::vector<Case> cases = {
        {{"--store", scratch / "absent.sqlite"}, 2, "no store at " + scratch / "absent.sqlite"},
        {{"--store", scratch / "notes.txt"}, 2, scratch / "notes.txt"},
        {{"--store", scratch / "new.sqlite", "--import", scratch / "absent.jsonl"},
         2,
         "cannot read " + scratch / "absent.jsonl"},
        {{"--format", "pdf"}, 2, "--format: pdf"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.error);
        const ProgramResult result = Report(c.arguments);
        EXPECT_EQ(result.exitCode, c.exitCode);
        EXPECT_NE(result.err.find(c.error), std::string::npos) << result.err;
    }
    // Neither a report nor a failed import made a store.
    EXPECT_FALSE(fs::exists(scratch / "absent.sqlite"));
    EXPECT_FALSE(fs::exists(scratch / "new.sqlite"));
    // Opening the text file as a store must have left it as it was; its first line stands for the
    // whole.
    std::ifstream notes(scratch / "notes.txt");
    std::string line;
    std::getline(notes, line);
    EXPECT_EQ(line, "not a database, and never to be overwritten");
}

} // namespace
} // namespace kestrel::report::test
