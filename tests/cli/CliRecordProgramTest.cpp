// The production record of the real kestrel-cli against the simulated line: killed at random
// moments, two stations appending to one file, a disk that fills during the job, a file that
// cannot be opened. A record line is checked by a real JSON parser.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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

// A FIFO (with or without a reader) is no record: refused at once, the open never waits.
TEST(CliRecordProgram, AFifoIsRefusedAtOnceWithOrWithoutAReader) {
    const fs::path fifo = Scratch("fifo");
    fs::remove(fifo);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const bool withReader : {false, true}) {
        SCOPED_TRACE(withReader ? "a reader" : "no reader");
        const int reader = withReader ? ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK) : -1;
        const ProgramResult r = RunProgram(kProgram, {"--devices", "1", "--timeout", "3", "--record", fifo.string()},
                                           LineEnvironment(), std::chrono::seconds(20));
        EXPECT_FALSE(r.timedOut);
        EXPECT_EQ(r.exitCode, 2) << r.err;
        EXPECT_NE(r.err.find("cannot open the record file '" + fifo.string() + "': not a regular file"),
                  std::string::npos)
            << r.err;
        if (reader >= 0) {
            char byte = 0;
            EXPECT_LE(::read(reader, &byte, 1), 0); // nothing reached the reader
            ::close(reader);
        }
    }
    fs::remove(fifo);
}

// A file-size limit (ulimit -f) reached in the middle of a line: as a full disk, the piece is
// taken back, the device is not counted, the program says so and exits 1; the event of the
// device that was written but not counted still says what was written.
TEST(CliRecordProgram, AFileSizeLimitIsAFullDisk) {
    const fs::path record = Scratch("limit.jsonl");
    const std::string earlier = std::string(999, 'x') + "\n";
    {
        std::ofstream out(record, std::ios::binary | std::ios::trunc);
        out << earlier;
    }
    // Room for one line and a piece of the next (a line is some 500 bytes); the store, which
    // the limit would stop first, is off.
    std::vector<std::string> arguments = {"--fsize=1800", kProgram,   "--json",
                                          "--no-store",   "--record", record.string()};
    const ProgramResult r = RunProgram("/usr/bin/prlimit", arguments, LineEnvironment());
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_NE(r.err.find("cannot write the record file '" + record.string() + "': the disk is full"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("this device is not counted"), std::string::npos) << r.err;
    EXPECT_TRUE(r.out.ends_with("\"reason\":\"failure\"}\n")) << r.out;
    const std::string text = ReadAll(record);
    ASSERT_TRUE(text.starts_with(earlier));
    const fs::path lines = Scratch("limit-lines.jsonl");
    {
        std::ofstream out(lines, std::ios::binary | std::ios::trunc);
        out << text.substr(earlier.size());
    }
    std::string error;
    const std::vector<std::string> parsed = ParsedRecord(lines, error);
    EXPECT_TRUE(error.empty()) << error << text;
    ASSERT_EQ(parsed.size(), 1u) << text;
    EXPECT_EQ(ShownCounts(r.out), std::vector<unsigned>{1});
    // The second scanner was written: its event says so, counted or not.
    const std::size_t second = r.out.find("\"session\":2,");
    ASSERT_NE(second, std::string::npos) << r.out;
    const std::string event = r.out.substr(second, r.out.find('\n', second) - second);
    EXPECT_NE(event.find("\"page_bytes\":1024,\"page_crc\":\""), std::string::npos) << event;
    EXPECT_NE(event.find("\"counted\":false,\"count\":1"), std::string::npos) << event;
    fs::remove(record);
    fs::remove(lines);
}

// Where the kernel does not keep its protected_symlinks rule, the record keeps it: in a folder
// everyone may write to and that is sticky (/tmp), a link is followed only when it belongs to
// the user or to the folder's owner. Needs root, to plant another user's link.
TEST(CliRecordProgram, AnotherUsersLinkInAStickyFolderIsNotFollowed) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "planting another user's link needs root";
    const passwd *nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    const fs::path sticky = Scratch("sticky");
    fs::remove_all(sticky);
    fs::create_directories(sticky);
    ASSERT_EQ(::chmod(sticky.c_str(), 01777), 0);
    const fs::path target = Scratch("victim.txt");
    {
        std::ofstream out(target, std::ios::binary | std::ios::trunc);
        out << "root's own\n";
    }
    const fs::path planted = sticky / "record.jsonl";
    fs::create_symlink(target, planted);
    ASSERT_EQ(::lchown(planted.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    const ProgramResult r = RunProgram(kProgram, {"--devices", "1", "--record", planted.string()}, LineEnvironment());
    EXPECT_EQ(r.exitCode, 2) << r.err;
    EXPECT_NE(r.err.find("is a symbolic link in a folder everyone may write to"), std::string::npos) << r.err;
    EXPECT_EQ(ReadAll(target), "root's own\n");

    // A link of the user's own is followed, and so is one of the folder's owner.
    ASSERT_EQ(::lchown(planted.c_str(), 0, 0), 0);
    const ProgramResult own = RunProgram(kProgram, {"--devices", "1", "--record", planted.string()}, LineEnvironment());
    EXPECT_EQ(own.exitCode, 0) << own.err;
    EXPECT_TRUE(ReadAll(target).starts_with("root's own\n{\"event\":\"device\"")) << ReadAll(target);
    fs::remove_all(sticky);
    fs::remove(target);
}

// A station that opens the record (and so looks for a trailing piece to remove) while another
// appends never cuts into the other's lines: both take the file's lock.
TEST(CliRecordProgram, OpeningTheRecordWhileAnotherStationAppendsLeavesEveryLineWhole) {
    const fs::path record = Scratch("open-while-appending.jsonl");
    fs::remove(record);
    std::atomic<bool> done{false};
    ProgramResult appender;
    std::thread station([&] {
        appender = RunProgram(kProgram, {"--devices", "8", "--record", record.string()}, LineEnvironment());
        done = true;
    });
    unsigned opens = 0;
    while (!done) {
        // Opens the record, then refuses the model: no device is touched.
        const ProgramResult r = RunProgram(kProgram, {"--model", "99", "--record", record.string()}, LineEnvironment());
        EXPECT_EQ(r.exitCode, 2) << r.err;
        ++opens;
    }
    station.join();
    EXPECT_EQ(appender.exitCode, 0) << appender.err;
    std::string error;
    const std::vector<std::string> parsed = ParsedRecord(record, error);
    EXPECT_TRUE(error.empty()) << error;
    EXPECT_EQ(parsed.size(), 8u) << ReadAll(record);
    EXPECT_GT(opens, 0u);
    fs::remove(record);
}

// The simulated line's report on a full disk: said to be missing, never left empty silently.
TEST(CliRecordProgram, ASimulatedReportThatCannotBeWrittenIsSaidToBeMissing) {
    std::vector<std::string> environment = LineEnvironment();
    environment.push_back("KESTREL_SIM_REPORT=/dev/full");
    const ProgramResult r = RunProgram(kProgram, {"--devices", "1"}, environment);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.err.find("simulated comm: could not write /dev/full"), std::string::npos) << r.err;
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
