// The production record of the real kestrel-cli against the simulated line: killed at random
// moments, two stations appending to one file, a disk that fills during the job, a file that
// cannot be opened. A record line is checked by a real JSON parser.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <thread>

#include "ProgramRun.h"

namespace kestrel::cli::test {
namespace {

namespace fs = std::filesystem;

const std::string kProgram = KESTREL_CLI_PROGRAM;

#if defined(KESTREL_SIM_COMM_DIR)

std::vector<std::string> LineEnvironment(const std::string &scenario = "blank") {
    return EnvironmentWith({std::string("LD_LIBRARY_PATH=") + KESTREL_SIM_COMM_DIR, "KESTREL_SIM_PROFILE=instant",
                            "KESTREL_SIM_SCENARIO=" + scenario},
                           {"LD_LIBRARY_PATH", "KESTREL_SIM_PROFILE", "KESTREL_SIM_SCENARIO", "KESTREL_SIM_DEVICES",
                            "KESTREL_SIM_ARRIVAL_MS", "KESTREL_SIM_REPORT"});
}

fs::path Scratch(const std::string &name) {
    return fs::temp_directory_path() / ("kestrel-record-" + std::to_string(::getpid()) + "-" + name);
}

std::string ReadAll(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Each line of the file as "<session> <counted> <count>", checked by Python's JSON parser; the
// parser's complaint (and a last line without its end) in `error`.
std::vector<std::string> ParsedRecord(const fs::path &path, std::string &error) {
    const std::string text = ReadAll(path);
    if (!text.empty() && text.back() != '\n')
        error = "the file ends inside a line";
    const ProgramResult parsed = RunProgram(
        "/usr/bin/python3",
        {"-c",
         "import json, sys\n"
         "for text in open(sys.argv[1], encoding='utf-8').read().split('\\n')[:-1]:\n"
         "    o = json.loads(text)\n"
         "    assert o['event'] == 'device', text\n"
         "    print(o['session'], 'true' if o['counted'] else 'false', o['count'])\n",
         path.string()},
        EnvironmentWith({}));
    if (parsed.exitCode != 0)
        error += parsed.err;
    return parsed.lines();
}

// The counts the program showed, from its --json output.
std::vector<unsigned> ShownCounts(const std::string &out) {
    std::vector<unsigned> counts;
    const std::string key = "{\"event\":\"count\",\"value\":";
    for (std::size_t at = 0; (at = out.find(key, at)) != std::string::npos; at += key.size())
        counts.push_back(unsigned(std::stoul(out.substr(at + key.size()))));
    return counts;
}

TEST(CliRecordProgram, KilledAtAnyMomentTheRecordHoldsWholeLinesAndEveryShownCount) {
    std::mt19937 random(20261222); // the seed of the 20 runs
    for (int run = 0; run < 20; ++run) {
        const unsigned killAtLine = std::uniform_int_distribution<unsigned>(1, 12)(random);
        const unsigned extraMicros = std::uniform_int_distribution<unsigned>(0, 3000)(random);
        SCOPED_TRACE("run " + std::to_string(run) + ": kill -9 after output line " + std::to_string(killAtLine) +
                     " + " + std::to_string(extraMicros) + " us");
        const fs::path record = Scratch("kill.jsonl");
        fs::remove(record);
        unsigned lines = 0;
        bool killed = false;
        const ProgramResult r = RunProgram(kProgram, {"--json", "--record", record.string()}, LineEnvironment(),
                                           std::chrono::seconds(60), [&](const std::string &, int pid) {
                                               if (killed || ++lines < killAtLine)
                                                   return;
                                               std::this_thread::sleep_for(std::chrono::microseconds(extraMicros));
                                               ::kill(pid, SIGKILL);
                                               killed = true;
                                           });
        ASSERT_TRUE(killed) << r.out << r.err;
        std::string error;
        const std::vector<std::string> parsed = ParsedRecord(record, error);
        EXPECT_TRUE(error.empty()) << error << ReadAll(record);
        // Every count the program showed has its line on the disk.
        for (unsigned count : ShownCounts(r.out)) {
            const bool found = std::any_of(parsed.begin(), parsed.end(), [&](const std::string &line) {
                return line.ends_with(" true " + std::to_string(count));
            });
            EXPECT_TRUE(found) << "count " << count << " has no record line:\n" << ReadAll(record);
        }
        fs::remove(record);
    }
}

TEST(CliRecordProgram, TwoStationsAppendingToOneFileNeverInterleave) {
    const fs::path record = Scratch("two.jsonl");
    fs::remove(record);
    ProgramResult first, second;
    auto station = [&](ProgramResult &result) {
        result = RunProgram(kProgram, {"--devices", "6", "--record", record.string()}, LineEnvironment());
    };
    std::thread a(station, std::ref(first));
    std::thread b(station, std::ref(second));
    a.join();
    b.join();
    EXPECT_EQ(first.exitCode, 0) << first.err;
    EXPECT_EQ(second.exitCode, 0) << second.err;

    std::string error;
    const std::vector<std::string> parsed = ParsedRecord(record, error);
    EXPECT_TRUE(error.empty()) << error;
    ASSERT_EQ(parsed.size(), 12u) << ReadAll(record);
    std::multiset<std::string> seen(parsed.begin(), parsed.end());
    for (unsigned n = 1; n <= 6; ++n)
        EXPECT_EQ(seen.count(std::to_string(n) + " true " + std::to_string(n)), 2u) << "session " << n;
    fs::remove(record);
}

TEST(CliRecordProgram, AnUnwritablePathExits2BeforeAnyScannerIsTouched) {
    const fs::path report = Scratch("unwritable-report.txt");
    std::vector<std::string> environment = LineEnvironment();
    environment.push_back("KESTREL_SIM_REPORT=" + report.string());
    const std::string record = "/proc/kestrel-cannot-be-here.jsonl";
    const ProgramResult r = RunProgram(kProgram, {"--record", record}, environment);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.err.find(record), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("No such file or directory"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("count"), std::string::npos) << r.out;
    // The line had no scanner at the bench touched (or never loaded at all).
    const std::string held = ReadAll(report);
    EXPECT_EQ(held.find("finished=yes"), std::string::npos) << held;
    fs::remove(report);
}

// A small tmpfs that fills during the job. Mounting needs root; where it cannot be mounted
// the in-process test on /dev/full covers the same rule.
struct SmallDisk {
    fs::path folder = Scratch("disk");
    bool mounted = false;
    SmallDisk() {
        fs::create_directories(folder);
        mounted = ::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=16k") == 0;
    }
    ~SmallDisk() {
        if (mounted)
            ::umount(folder.c_str());
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }
};

TEST(CliRecordProgram, ADiskThatFillsStopsTheJobWithTheCountEqualToTheLines) {
    SmallDisk disk;
    if (!disk.mounted)
        GTEST_SKIP() << "no tmpfs can be mounted here (not root)";
    {
        // Leave about a page for the record: a few lines fit, then the disk is full.
        std::ofstream filler(disk.folder / "filler", std::ios::binary);
        filler << std::string(12 * 1024, 'x');
    }
    const fs::path record = disk.folder / "record.jsonl";
    const ProgramResult r = RunProgram(kProgram, {"--json", "--record", record.string()}, LineEnvironment());
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_NE(r.err.find("cannot write the record file"), std::string::npos) << r.err;
    EXPECT_TRUE(r.out.ends_with("\"reason\":\"failure\"}\n")) << r.out;
    std::string error;
    const std::vector<std::string> parsed = ParsedRecord(record, error);
    EXPECT_TRUE(error.empty()) << error;
    const std::vector<unsigned> counts = ShownCounts(r.out);
    ASSERT_FALSE(counts.empty()) << "the disk was full before the first line";
    EXPECT_EQ(counts.back(), parsed.size()) << ReadAll(record);
}

#if defined(KESTREL_LAB_MODELS)
// The lab's full-option row of the shipped family lets the force-upgrade box be cleared, so
// every kind of the mixed line ends its own way.
TEST(CliRecordProgram, AMixedLineGivesEachScannerItsResultAndTheRecordMatchesWhatTheyHold) {
    const fs::path record = Scratch("mixed.jsonl");
    const fs::path report = Scratch("mixed-report.txt");
    fs::remove(record);
    std::vector<std::string> environment = LineEnvironment("mixed");
    environment.push_back("KESTREL_SIM_DEVICES=5");
    environment.push_back("KESTREL_SIM_REPORT=" + report.string());
    unsigned events = 0;
    const ProgramResult r = RunProgram(
        kProgram, {"--model", "1", "--no-use-defaults", "--no-force-upgrade", "--json", "--record", record.string()},
        environment, std::chrono::seconds(60), [&](const std::string &line, int pid) {
            if (line.starts_with("{\"event\":\"device\"") && ++events == 5)
                ::kill(pid, SIGINT);
        });
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const ProgramResult parsed = RunProgram(
        "/usr/bin/python3",
        {"-c",
         "import json, sys\n"
         "for text in open(sys.argv[1], encoding='utf-8').read().split('\\n')[:-1]:\n"
         "    o = json.loads(text)\n"
         "    print(o['result'], o['reason'], o['family'], o['page_crc'])\n",
         record.string()},
        EnvironmentWith({}));
    ASSERT_EQ(parsed.exitCode, 0) << parsed.err;
    const std::vector<std::string> lines = parsed.lines();
    ASSERT_EQ(lines.size(), 5u) << parsed.out;
    const std::string held = ReadAll(report);
    const std::size_t crcAt = held.find("page-crc=");
    ASSERT_NE(crcAt, std::string::npos) << held;
    const std::string firstPageCrc = held.substr(crcAt + 9, 8);
    EXPECT_EQ(lines[0], "updated None None " + firstPageCrc); // the fresh scanner, as it holds its page
    EXPECT_EQ(lines[1], "up-to-date up-to-date MVAN None");
    EXPECT_EQ(lines[2], "refused wrong-model MVA1 None");
    EXPECT_EQ(lines[3], "refused boot-too-old None None");
    EXPECT_EQ(lines[4], "failed unplugged None None");
    fs::remove(record);
    fs::remove(report);
}
#endif

#endif // KESTREL_SIM_COMM_DIR

} // namespace
} // namespace kestrel::cli::test
