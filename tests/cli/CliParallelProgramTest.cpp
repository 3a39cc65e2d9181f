// The real kestrel-cli with several instances on one simulated bench: --parallel against the
// shared simulated line (KESTREL_SIM_LINE), and two separate programs after one scanner.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ProgramRun.h"
#include "kestrel/store/Store.h"
#include "kestrel/testing/JsonField.h"

namespace kestrel::cli::test {
namespace {

using kestrel::testing::JsonField;

namespace fs = std::filesystem;

const std::string kProgram = KESTREL_CLI_PROGRAM;

// A strict reader of one JSON value: true when `text` is exactly one well-formed value.
class JsonReader {
public:
    explicit JsonReader(std::string_view text) : text_(text) {}
    bool whole() {
        if (!value())
            return false;
        space();
        return at_ == text_.size();
    }

private:
    void space() {
        while (at_ < text_.size() &&
               (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r'))
            ++at_;
    }
    bool take(char c) {
        space();
        if (at_ < text_.size() && text_[at_] == c) {
            ++at_;
            return true;
        }
        return false;
    }
    bool literal(std::string_view word) {
        if (text_.substr(at_, word.size()) != word)
            return false;
        at_ += word.size();
        return true;
    }
    bool string() {
        if (!take('"'))
            return false;
        while (at_ < text_.size()) {
            const unsigned char c = static_cast<unsigned char>(text_[at_++]);
            if (c == '"')
                return true;
            if (c < 0x20)
                return false;
            if (c == '\\') {
                if (at_ >= text_.size())
                    return false;
                const char escaped = text_[at_++];
                if (escaped == 'u') {
                    for (int i = 0; i < 4; ++i)
                        if (at_ >= text_.size() || !std::isxdigit(static_cast<unsigned char>(text_[at_++])))
                            return false;
                } else if (std::string_view("\"\\/bfnrt").find(escaped) == std::string_view::npos) {
                    return false;
                }
            }
        }
        return false;
    }
    bool number() {
        const std::size_t start = at_;
        if (at_ < text_.size() && text_[at_] == '-')
            ++at_;
        while (at_ < text_.size() && (std::isdigit(static_cast<unsigned char>(text_[at_])) || text_[at_] == '.' ||
                                      text_[at_] == 'e' || text_[at_] == 'E' || text_[at_] == '+' || text_[at_] == '-'))
            ++at_;
        return at_ > start;
    }
    bool value() {
        space();
        if (at_ >= text_.size())
            return false;
        const char c = text_[at_];
        if (c == '{') {
            ++at_;
            if (take('}'))
                return true;
            do {
                if (!string() || !take(':') || !value())
                    return false;
            } while (take(','));
            return take('}');
        }
        if (c == '[') {
            ++at_;
            if (take(']'))
                return true;
            do {
                if (!value())
                    return false;
            } while (take(','));
            return take(']');
        }
        if (c == '"')
            return string();
        if (c == 't')
            return literal("true");
        if (c == 'f')
            return literal("false");
        if (c == 'n')
            return literal("null");
        return number();
    }

    std::string_view text_;
    std::size_t at_ = 0;
};

// A shared simulated line of its own, with the report of every scanner that came to it.
struct SharedBench {
    std::string name;
    fs::path folder;
    fs::path report;
    std::vector<std::string> environment;

    SharedBench(const std::string &profile, unsigned ports, std::vector<std::string> extra) {
        static int serial = 0;
        name = "cli-" + std::to_string(::getpid()) + "-" + std::to_string(++serial);
        folder = fs::temp_directory_path() / ("kestrel-parallel-" + name);
        fs::create_directories(folder);
        fs::permissions(folder, fs::perms::owner_all);
        report = folder / "report.txt";
        std::vector<std::string> add = {std::string("LD_LIBRARY_PATH=") + KESTREL_SIM_COMM_DIR,
                                        "XDG_RUNTIME_DIR=" + folder.string(),
                                        "KESTREL_SIM_LINE=" + name,
                                        "KESTREL_SIM_PORTS=" + std::to_string(ports),
                                        "KESTREL_SIM_PROFILE=" + profile,
                                        "KESTREL_SIM_REPORT=" + report.string()};
        add.insert(add.end(), extra.begin(), extra.end());
        environment = EnvironmentWith(add,
                                      {"LD_LIBRARY_PATH", "XDG_RUNTIME_DIR", "KESTREL_SIM_LINE", "KESTREL_SIM_PORTS",
                                       "KESTREL_SIM_PROFILE", "KESTREL_SIM_SCENARIO", "KESTREL_SIM_DEVICES",
                                       "KESTREL_SIM_ARRIVAL_MS", "KESTREL_SIM_PLUG_MS", "KESTREL_SIM_REPORT"});
    }
    ~SharedBench() {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }
    // True once no process has the line loaded any more (each holds its members lock while it does).
    bool deserted() const {
        const fs::path members = folder / ("kestrel-sim-line-" + name) / "members";
        const int fd = ::open(members.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return false;
        const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
        ::close(fd);
        return free;
    }
    std::vector<std::string> scanners() const {
        std::vector<std::string> lines;
        std::ifstream file(report);
        for (std::string line; std::getline(file, line);)
            lines.push_back(line);
        return lines;
    }
};

bool Verified(const std::string &scanner) {
    return scanner.find(" finished=yes ") != std::string::npos &&
           scanner.find(" firmware=7 page=defaults:7 ") != std::string::npos && scanner.ends_with(" verified=yes");
}
// One whole update of a blank scanner, and nothing more: 1090 requests.
bool UpdatedOnce(const std::string &scanner) {
    return Verified(scanner) && scanner.find(" requests=1090 ") != std::string::npos;
}
bool Untouched(const std::string &scanner) { return scanner.find(" requests=0 ") != std::string::npos; }

TEST(CliParallel, ThreeWorkersUpdateEveryScannerOnceAndTheMergedJsonAddsUp) {
    SharedBench bench("instant", 3, {"KESTREL_SIM_SCENARIO=blank", "KESTREL_SIM_DEVICES=9"});
    const fs::path record = bench.folder / "record.jsonl";
    const ProgramResult r = RunProgram(
        kProgram, {"--parallel", "3", "--json", "--devices", "9", "--timeout", "60", "--record", record.string()},
        bench.environment, std::chrono::seconds(90));
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 0) << r.err;

    const std::vector<std::string> lines = r.lines();
    ASSERT_FALSE(lines.empty());
    std::set<std::string> slots;
    std::vector<unsigned> counts;
    unsigned ends = 0;
    unsigned updatedEvents = 0;
    for (const std::string &line : lines) {
        SCOPED_TRACE(line);
        ASSERT_TRUE(JsonReader(line).whole());
        const std::string event = JsonField(line, "event");
        if (event == "count") {
            counts.push_back(unsigned(std::stoul(JsonField(line, "value"))));
        } else if (event == "end") {
            ++ends;
        } else {
            // Every worker's own event says whose it is.
            const std::string slot = JsonField(line, "slot");
            EXPECT_TRUE(slot == "1" || slot == "2" || slot == "3");
            slots.insert(slot);
            if (event == "device" && JsonField(line, "result") == "updated")
                ++updatedEvents;
        }
    }
    EXPECT_EQ(slots.size(), 3u) << "every worker printed";
    EXPECT_EQ(ends, 1u);
    EXPECT_EQ(lines.back(), "{\"event\":\"end\",\"count\":9,\"reason\":\"devices\"}");
    ASSERT_FALSE(counts.empty());
    EXPECT_TRUE(std::is_sorted(counts.begin(), counts.end()));
    EXPECT_EQ(counts.back(), 9u);

    EXPECT_EQ(updatedEvents, 9u);

    const std::vector<std::string> scanners = bench.scanners();
    ASSERT_EQ(scanners.size(), 9u) << r.err;
    for (const std::string &scanner : scanners)
        EXPECT_TRUE(UpdatedOnce(scanner)) << scanner;

    // The record holds every worker's lines, each whole: one device event per updated scanner,
    // as the worker printed it. Each says whose it is: the worker's slot, its job's own id and
    // the run's id, the same for all; station + job + session names one session.
    std::ifstream file(record);
    unsigned recorded = 0;
    std::map<std::string, std::string> jobOfSlot;
    std::set<std::string> runs;
    std::set<std::string> jobSessions;
    for (std::string line; std::getline(file, line); ++recorded) {
        SCOPED_TRACE(line);
        EXPECT_TRUE(JsonReader(line).whole());
        EXPECT_EQ(JsonField(line, "event"), "device");
        EXPECT_EQ(JsonField(line, "result"), "updated");
        const std::string slot = JsonField(line, "slot");
        const std::string job = JsonField(line, "job");
        EXPECT_TRUE(slot == "1" || slot == "2" || slot == "3");
        EXPECT_EQ(job.size(), 32u);
        EXPECT_TRUE(jobOfSlot.emplace(slot, job).first->second == job) << "one job per worker";
        runs.insert(JsonField(line, "run"));
        EXPECT_TRUE(jobSessions.insert(job + " " + JsonField(line, "session")).second);
        EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << "printed as recorded";
    }
    EXPECT_EQ(recorded, 9u);
    EXPECT_EQ(jobOfSlot.size(), 3u);
    std::set<std::string> jobs;
    for (const auto &[slot, job] : jobOfSlot)
        jobs.insert(job);
    EXPECT_EQ(jobs.size(), 3u) << "each worker's job is a job of its own";
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs.begin()->size(), 32u);
    EXPECT_EQ(jobs.count(*runs.begin()), 0u);
}

TEST(CliParallel, TextLinesCarryTheWorkersNumberAndTheCountIsTheRunsOwn) {
    SharedBench bench("instant", 2, {"KESTREL_SIM_SCENARIO=blank", "KESTREL_SIM_DEVICES=4"});
    const ProgramResult r = RunProgram(kProgram, {"--parallel=2", "--devices", "4", "--timeout", "60"},
                                       bench.environment, std::chrono::seconds(90));
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::vector<std::string> counts;
    for (const std::string &line : r.lines()) {
        if (line.empty())
            continue;
        if (line.starts_with("count: ")) {
            counts.push_back(line);
            continue;
        }
        if (line.starts_with("ended ("))
            continue;
        EXPECT_TRUE(line.starts_with("[1] ") || line.starts_with("[2] ")) << line;
    }
    ASSERT_FALSE(counts.empty());
    EXPECT_EQ(counts.back(), "count: 4");
    EXPECT_TRUE(r.out.ends_with("ended (devices): 4 counted\n")) << r.out;
    for (const std::string &scanner : bench.scanners())
        EXPECT_TRUE(UpdatedOnce(scanner)) << scanner;
}

TEST(CliParallel, TheMixedLineIsSharedOutAndEveryRefusedScannerIsLeftAsItCame) {
    // Fresh, fresh, up to date, older release, fresh, wrong model, fresh, old bootloader. The
    // shipped model ticks force-upgrade, so every scanner a worker reaches is updated but the
    // wrong model, which is refused by whichever worker comes to it and never written. Which
    // scanners are reached before the run stops depends on the workers' timing; what holds in
    // every order is checked.
    SharedBench bench("instant", 3, {"KESTREL_SIM_DEVICES=8"});
    const ProgramResult r = RunProgram(kProgram, {"--parallel", "3", "--json", "--devices", "6", "--timeout", "60"},
                                       bench.environment, std::chrono::seconds(90));
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    const std::string end = r.lines().back();
    EXPECT_TRUE(end.starts_with("{\"event\":\"end\",")) << end;
    EXPECT_EQ(JsonField(end, "reason"), "devices");
    // The README's promise for --devices M with N workers: M to M + N - 1.
    const int count = std::atoi(JsonField(end, "count").c_str());
    EXPECT_GE(count, 6) << end;
    EXPECT_LE(count, 8) << end;

    const std::vector<std::string> scanners = bench.scanners();
    ASSERT_GE(scanners.size(), 7u)
        << "the sixth counted is at least the seventh to come (the wrong model never counts)";
    int updated = 0;
    for (const std::string &scanner : scanners) {
        SCOPED_TRACE(scanner);
        const std::size_t kindAt = scanner.find("kind=") + 5;
        const std::string kind = scanner.substr(kindAt, scanner.find(' ', kindAt) - kindAt);
        if (kind == "wrong-model") {
            EXPECT_NE(scanner.find(" finished=no "), std::string::npos);
            EXPECT_NE(scanner.find(" firmware=0 page=defaults:0 "), std::string::npos);
            continue;
        }
        ASSERT_TRUE(kind == "fresh" || kind == "up-to-date" || kind == "older-release" || kind == "old-bootloader");
        // Reached: updated whole, once; not reached before the stop: as it came.
        if (Untouched(scanner)) {
            EXPECT_NE(scanner.find(" finished=no "), std::string::npos);
            continue;
        }
        EXPECT_TRUE(Verified(scanner));
        if (kind == "fresh") {
            EXPECT_TRUE(UpdatedOnce(scanner));
        }
        ++updated;
    }
    EXPECT_EQ(updated, count) << "every counted device is a scanner updated, and no other";
}

TEST(CliParallel, AStopSignalEndsEveryWorkerAfterItsSessionUnderWay) {
    SharedBench bench("usb-fs", 3, {"KESTREL_SIM_SCENARIO=blank", "KESTREL_SIM_ARRIVAL_MS=0"});
    bool sent = false;
    const ProgramResult r = RunProgram(kProgram, {"--parallel", "3", "--json"}, bench.environment,
                                       std::chrono::seconds(90), [&](const std::string &line, int pid) {
                                           if (!sent && line.starts_with("{\"event\":\"progress\",\"percent\":20,")) {
                                               sent = true;
                                               ::kill(pid, SIGTERM);
                                           }
                                       });
    ASSERT_TRUE(sent) << r.out;
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.err.find("kestrel-cli: stopping every worker after the session under way"), std::string::npos) << r.err;
    const std::string end = r.lines().back();
    EXPECT_EQ(JsonField(end, "reason"), "stopped");
    // No write was cut short: every scanner a worker started on is whole, and counted.
    unsigned verified = 0;
    for (const std::string &scanner : bench.scanners()) {
        SCOPED_TRACE(scanner);
        EXPECT_TRUE(Untouched(scanner) || UpdatedOnce(scanner));
        verified += Verified(scanner) ? 1 : 0;
    }
    EXPECT_GE(verified, 1u);
    EXPECT_EQ(JsonField(end, "count"), std::to_string(verified));
}

TEST(CliParallel, WorkersWhoseParentIsKilledEndTheirSessionsAndStop) {
    SharedBench bench("usb-fs", 2, {"KESTREL_SIM_SCENARIO=blank", "KESTREL_SIM_ARRIVAL_MS=0"});
    bool killed = false;
    const ProgramResult r = RunProgram(kProgram, {"--parallel", "2", "--json"}, bench.environment,
                                       std::chrono::seconds(60), [&](const std::string &line, int pid) {
                                           if (!killed && line.starts_with("{\"event\":\"progress\",\"percent\":20,")) {
                                               killed = true;
                                               ::kill(pid, SIGKILL);
                                           }
                                       });
    ASSERT_TRUE(killed) << r.out;
    // The workers finish the sessions under way, then leave: the line is deserted.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!bench.deserted() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(bench.deserted()) << "a worker outlived its parent by 30 s";
    unsigned verified = 0;
    for (const std::string &scanner : bench.scanners()) {
        SCOPED_TRACE(scanner);
        EXPECT_TRUE(Untouched(scanner) || UpdatedOnce(scanner)) << "no write was cut short";
        verified += Verified(scanner) ? 1 : 0;
    }
    EXPECT_GE(verified, 1u);
}

// The parent killed within moments of starting its first worker, under a subreaper (this test):
// the orphaned workers are adopted by it, not by process 1, and still stop.
TEST(CliParallel, WorkersOrphanedAtOnceUnderASubreaperStillStop) {
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    std::mt19937 random(20261225);
    for (int attempt = 0; attempt < 10; ++attempt) {
        SharedBench bench("instant", 2, {"KESTREL_SIM_SCENARIO=blank", "KESTREL_SIM_ARRIVAL_MS=0"});
        std::vector<char *> environment;
        for (std::string &entry : bench.environment)
            environment.push_back(entry.data());
        environment.push_back(nullptr);
        std::string name = "kestrel-cli", parallel = "--parallel", two = "2", json = "--json";
        char *argv[] = {name.data(), parallel.data(), two.data(), json.data(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        pid_t parent = -1;
        ASSERT_EQ(::posix_spawn(&parent, kProgram.c_str(), &actions, nullptr, argv, environment.data()), 0);
        posix_spawn_file_actions_destroy(&actions);
        // Killed as soon as its first worker exists, and a few milliseconds later at most.
        const std::string children = "/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) +
                                     "/children";
        const auto spawnDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        std::string workers;
        while (workers.empty() && std::chrono::steady_clock::now() < spawnDeadline) {
            std::ifstream in(children);
            std::getline(in, workers);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 5000)(random)));
        ::kill(parent, SIGKILL);
        ASSERT_FALSE(workers.empty()) << "no worker started";
        // Every process left is an orphan of this test's now: each must end by itself.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        bool alone = false;
        while (!alone && std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            const pid_t ended = ::waitpid(-1, &status, WNOHANG);
            alone = ended < 0 && errno == ECHILD;
            if (ended == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_TRUE(alone) << "attempt " << attempt << ": a worker outlived its parent by 20 s (workers " << workers
                           << ")";
        if (!alone) {
            std::istringstream pids(workers);
            for (int pid; pids >> pid;)
                ::kill(pid, SIGKILL);
            while (::waitpid(-1, nullptr, 0) > 0) {
            }
        }
    }
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

// A scanner keeps what was written into it, whatever becomes of the program writing it: killed
// once it counted a scanner, the next program finds that scanner gone (it finished and left)
// and counts the next one, not the same one again; killed in the middle of a firmware write, the
// scanner still holds the exchanges it took. The kill lands when the test reads the line, which
// may be after the session ended (the program runs on while the test reads): such an attempt
// shows the first case's promise instead, and the middle case is tried again on a new bench.
TEST(CliParallel, TheSharedLineKeepsWhatAKilledProgramWrote) {
    const struct {
        const char *name;
        const char *profile;
        const char *killAt;
    } cases[] = {
        {"killed once counted", "instant", "{\"event\":\"count\",\"value\":1}"},
        // A firmware write of a few hundred milliseconds, so that a kill seen at 10 to 90 % lands in it.
        {"killed in the middle of the firmware", "usb-fs", "{\"event\":\"progress\",\"percent\":"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const bool middle = std::string(c.name) != "killed once counted";
        bool landedInTheMiddle = false;
        for (int attempt = 0; attempt < 5 && !landedInTheMiddle; ++attempt) {
            SharedBench bench(c.profile, 1, {"KESTREL_SIM_SCENARIO=blank", "KESTREL_SIM_ARRIVAL_MS=0"});
            bool killed = false;
            int member = -1; // this test joins the line, so that it outlives the killed program
            const ProgramResult first = RunProgram(
                kProgram, {"--json"}, bench.environment, std::chrono::seconds(60),
                [&](const std::string &line, int pid) {
                    if (member < 0) {
                        const fs::path members = bench.folder / ("kestrel-sim-line-" + bench.name) / "members";
                        member = ::open(members.c_str(), O_RDONLY | O_CLOEXEC);
                        if (member >= 0)
                            ::flock(member, LOCK_SH);
                    }
                    if (!killed && line.starts_with(c.killAt)) {
                        const std::string percent = JsonField(line, "percent");
                        if (percent != "<absent>" && (std::stoul(percent) < 10 || std::stoul(percent) > 90))
                            return; // well inside the firmware's writes only
                        killed = true;
                        ::kill(pid, SIGKILL);
                    }
                });
            ASSERT_TRUE(killed) << first.out << first.err;
            ASSERT_GE(member, 0);
            const ProgramResult second = RunProgram(kProgram, {"--json", "--devices", "1", "--timeout", "30"},
                                                    bench.environment, std::chrono::seconds(60));
            EXPECT_EQ(second.exitCode, 0) << second.err;
            const std::vector<std::string> scanners = bench.scanners();
            ::close(member);
            ASSERT_FALSE(scanners.empty());
            if (scanners.size() == 2u) {
                // The first scanner was finished before the kill: it left, and the second program
                // updated the next one, never the same one again.
                EXPECT_TRUE(UpdatedOnce(scanners[0])) << scanners[0];
                EXPECT_TRUE(UpdatedOnce(scanners[1])) << scanners[1];
                if (!middle)
                    break;
                continue;
            }
            ASSERT_EQ(scanners.size(), 1u);
            EXPECT_TRUE(middle) << "killed once counted, yet its scanner was updated again: " << scanners[0];
            // The same scanner, updated by the second program on top of what the first wrote.
            landedInTheMiddle = true;
            EXPECT_TRUE(Verified(scanners[0])) << scanners[0];
            const std::size_t at = scanners[0].find(" requests=") + 10;
            EXPECT_GT(std::stoul(scanners[0].substr(at)), 1090u) << scanners[0];
        }
        if (middle) {
            EXPECT_TRUE(landedInTheMiddle) << "no kill of five landed in the middle of a firmware write";
        }
    }
}

TEST(CliParallel, AWorkerThatCannotRunEndsTheRunWithItsExitCode) {
    // No libcomm.so anywhere: every worker ends at once with "未发现comm.dll".
    const fs::path folder = fs::temp_directory_path() / ("kestrel-parallel-alone-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    const fs::path copy = folder / "kestrel-cli";
    fs::copy_file(kProgram, copy, fs::copy_options::overwrite_existing);
    const ProgramResult r = RunProgram(copy.string(), {"--parallel", "2", "--json"}, EnvironmentWith({}));
    fs::remove_all(folder);
    EXPECT_EQ(r.exitCode, 3) << r.err;
    EXPECT_NE(r.err.find("[1] 未发现comm.dll\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("[2] 未发现comm.dll\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "{\"event\":\"end\",\"count\":0,\"reason\":\"no-comm\"}\n");
}

// Four workers write into one store at once: every scanner the line saw has its row, none
// twice, each worker's job its own with a start and an end row.
TEST(CliParallel, FourWorkersKeepEverySessionInOneStoreOnce) {
    SharedBench bench("instant", 4, {"KESTREL_SIM_SCENARIO=blank", "KESTREL_SIM_DEVICES=12"});
    const fs::path path = bench.folder / "records.sqlite";
    const ProgramResult r = RunProgram(
        kProgram, {"--parallel", "4", "--json", "--devices", "12", "--timeout", "60", "--store", path.string()},
        bench.environment, std::chrono::seconds(90));
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    const std::vector<std::string> scanners = bench.scanners();
    ASSERT_EQ(scanners.size(), 12u) << r.err;

    std::string error;
    auto opened = store::Store::Open(path.string(), error);
    ASSERT_TRUE(opened) << error;
    std::vector<store::SessionRow> rows;
    ASSERT_TRUE(opened->sessions({}, rows, error)) << error;
    const std::vector<std::string> printed = r.lines();
    std::set<std::pair<std::string, unsigned>> keys;
    std::set<std::string> jobs;
    std::set<unsigned> slots;
    unsigned updated = 0;
    for (const store::SessionRow &row : rows) {
        EXPECT_TRUE(keys.insert({row.job, row.session}).second) << row.eventJson;
        jobs.insert(row.job);
        slots.insert(row.slot);
        updated += row.result == "updated" && row.counted ? 1 : 0;
        EXPECT_NE(std::find(printed.begin(), printed.end(), row.eventJson), printed.end())
            << "printed as kept: " << row.eventJson;
    }
    // Every scanner that reached a worker is one session: the line's report against the rows.
    EXPECT_EQ(rows.size(), scanners.size());
    EXPECT_EQ(updated, 12u);
    EXPECT_EQ(jobs.size(), 4u);
    EXPECT_EQ(slots, (std::set<unsigned>{1, 2, 3, 4}));
    std::vector<store::JobRow> jobRows;
    ASSERT_TRUE(opened->jobs({}, jobRows, error)) << error;
    EXPECT_EQ(jobRows.size(), 8u);
    for (const store::JobRow &job : jobRows)
        EXPECT_EQ(jobs.count(job.job), 1u) << job.job;
}

TEST(CliParallel, TwoProgramsAfterOneScannerUpdateItOnceBetweenThem) {
    // Two separate kestrel-cli on a bench with one position and one scanner: one claims it and
    // updates it, the other never gets it and waits until its time-out.
    SharedBench bench("usb-fs", 1, {"KESTREL_SIM_SCENARIO=blank", "KESTREL_SIM_DEVICES=1", "KESTREL_SIM_ARRIVAL_MS=0"});
    auto run = [&] {
        return RunProgram(kProgram, {"--json", "--devices", "1", "--timeout", "12"}, bench.environment,
                          std::chrono::seconds(60));
    };
    auto first = std::async(std::launch::async, run);
    auto second = std::async(std::launch::async, run);
    const ProgramResult a = first.get();
    const ProgramResult b = second.get();
    const ProgramResult &winner = a.exitCode == 0 ? a : b;
    const ProgramResult &waiter = a.exitCode == 0 ? b : a;
    EXPECT_EQ(winner.exitCode, 0) << winner.err;
    EXPECT_TRUE(winner.out.ends_with("{\"event\":\"end\",\"count\":1,\"reason\":\"devices\"}\n")) << winner.out;
    EXPECT_EQ(waiter.exitCode, 1) << waiter.err;
    EXPECT_TRUE(waiter.out.ends_with("{\"event\":\"end\",\"count\":0,\"reason\":\"timeout\"}\n")) << waiter.out;
    EXPECT_EQ(waiter.out.find("\"percent\""), std::string::npos) << "the waiter never wrote to the scanner";
    const std::vector<std::string> scanners = bench.scanners();
    ASSERT_EQ(scanners.size(), 1u);
    EXPECT_TRUE(UpdatedOnce(scanners[0])) << scanners[0];
}

#if defined(KESTREL_LAB_MODELS)
TEST(CliParallel, WirelessWorkersEachTakeAReceiverOfTheirOwn) {
    // The lab build's row 6 is a wireless model: one radio receiver per position, a wireless
    // scanner coming into range of each.
    SharedBench bench("instant", 2, {"KESTREL_SIM_SCENARIO=wireless", "KESTREL_SIM_DEVICES=4"});
    const ProgramResult r = RunProgram(
        kProgram, {"--parallel", "2", "--model", "6", "--json", "--devices", "4", "--timeout", "60"}, bench.environment,
        std::chrono::seconds(90));
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.lines().back(), "{\"event\":\"end\",\"count\":4,\"reason\":\"devices\"}");
    const std::vector<std::string> scanners = bench.scanners();
    ASSERT_EQ(scanners.size(), 4u) << r.err;
    for (const std::string &scanner : scanners)
        EXPECT_TRUE(scanner.starts_with("wireless-scanner ") &&
                    scanner.ends_with(" finished=yes firmware=6 page=defaults:6 verified=yes"))
            << scanner;
}
#endif

} // namespace
} // namespace kestrel::cli::test
