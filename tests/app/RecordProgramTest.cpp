// The real `kestrel` window recording into the station's store on a shared simulated line,
// driven through the X server with xdotool: killed with SIGKILL at random moments of its job,
// it leaves a store that opens with one whole row for every session that reached a scanner
// and a counted row for every scanner it finished but the one under way; two windows and a
// kestrel-cli --parallel run recording into one store at once leave one row per session and
// none twice, as the line's report shows. The line is held by a member process of its own, so
// its report covers every scanner however the programs on it end. Every wait polls for what
// it needs, up to a deadline.
#include <atomic>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "../cli/ProgramRun.h"
#include "kestrel/store/Store.h"
#include "kestrel/testing/JsonField.h"

extern char **environ;

namespace {

using kestrel::testing::JsonField;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kestrel::store::JobRow;
using kestrel::store::SessionRow;

std::string Shell(const std::string &command) {
    std::string output;
    if (FILE *pipe = popen(command.c_str(), "r")) {
        char buffer[256];
        while (fgets(buffer, sizeof buffer, pipe))
            output += buffer;
        pclose(pipe);
    }
    return output;
}

template <class Done>
bool WaitFor(Done done, std::chrono::milliseconds limit = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// Waits for the child to end: its exit code (128 + signal when killed), -1 after `limit`.
int WaitForExit(pid_t child, std::chrono::milliseconds limit) {
    int code = -1;
    WaitFor(
        [&] {
            int status = 0;
            if (::waitpid(child, &status, WNOHANG) != child)
                return false;
            code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return true;
        },
        limit);
    return code;
}

// A process started with `environment` (and its standard input on a pipe when `piped`),
// killed when the test is over.
class Child {
public:
    Child(const std::vector<std::string> &argv, const std::vector<std::string> &environment, bool piped = false) {
        std::vector<std::string> args = argv, env = environment;
        std::vector<char *> a, e;
        for (std::string &s : args)
            a.push_back(s.data());
        a.push_back(nullptr);
        for (std::string &s : env)
            e.push_back(s.data());
        e.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        int in[2] = {-1, -1}, out[2] = {-1, -1};
        if (piped && ::pipe2(in, O_CLOEXEC) == 0 && ::pipe2(out, O_CLOEXEC) == 0) {
            posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
            posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        }
        if (posix_spawn(&pid_, a[0], &actions, nullptr, a.data(), e.data()) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        if (in[0] >= 0) {
            ::close(in[0]);
            ::close(out[1]);
            input_ = in[1];
            output_ = out[0];
        }
    }
    ~Child() {
        closeInput();
        if (output_ >= 0)
            ::close(output_);
        kill();
    }
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    pid_t pid() const { return pid_; }
    // The first line of its standard output (blocks until it comes or the child ends).
    std::string firstLine() {
        std::string line;
        char c;
        while (output_ >= 0 && ::read(output_, &c, 1) == 1 && c != '\n')
            line += c;
        return line;
    }
    void closeInput() {
        if (input_ >= 0)
            ::close(input_);
        input_ = -1;
    }
    // The exit code once it ended by itself within `limit`, else -1 (then it is killed).
    int waitForExit(std::chrono::milliseconds limit) {
        if (pid_ <= 0)
            return -1;
        const int code = WaitForExit(pid_, limit);
        if (code != -1)
            pid_ = -1;
        return code;
    }
    void kill() {
        if (pid_ <= 0)
            return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int input_ = -1, output_ = -1;
};

// The main window of `pid` as an X window id, once it is shown.
std::string MainWindowOf(pid_t pid) {
    const std::string ids = Shell("xdotool search --onlyvisible --pid " + std::to_string(pid) + " 2>/dev/null");
    for (std::size_t from = 0, end; (end = ids.find('\n', from)) != std::string::npos; from = end + 1) {
        const std::string id = ids.substr(from, end - from);
        if (Shell("xdotool getwindowname " + id + " 2>/dev/null").starts_with("Kestrel升级工具"))
            return id;
    }
    return {};
}

// Clicks the start button, the template's (12, 192, 72, 20) in a client area of 279 x 229
// dialog units; the window's layout keeps every control where the template puts it in
// proportion.
bool ClickStart(const std::string &window) {
    const std::string geometry = Shell("xdotool getwindowgeometry " + window + " 2>/dev/null");
    const std::size_t at = geometry.find("Geometry: ");
    int width = 0, height = 0;
    if (at == std::string::npos || std::sscanf(geometry.c_str() + at + 10, "%dx%d", &width, &height) != 2)
        return false;
    const int x = width * 48 / 279;
    const int y = height * 202 / 229;
    Shell("xdotool mousemove --window " + window + " " + std::to_string(x) + " " + std::to_string(y) +
          " click 1 2>/dev/null");
    return true;
}

struct Rows {
    bool opened = false;
    std::string error;
    std::vector<SessionRow> sessions;
    std::vector<JobRow> jobs;
};

Rows ReadStore(const fs::path &path) {
    Rows rows;
    if (!fs::exists(path)) {
        rows.error = "no store";
        return rows;
    }
    auto store = kestrel::store::Store::Open(path.string(), rows.error);
    rows.opened = store && store->sessions({}, rows.sessions, rows.error) && store->jobs({}, rows.jobs, rows.error);
    return rows;
}

// One scanner of the line's report.
struct Scanner {
    unsigned requests = 0;
    bool finished = false;
    std::string line;
};

std::vector<Scanner> ReadReport(const fs::path &report) {
    std::vector<Scanner> scanners;
    std::ifstream file(report);
    for (std::string line; std::getline(file, line);) {
        Scanner scanner;
        scanner.line = line;
        const std::size_t at = line.find(" requests=");
        if (at != std::string::npos)
            scanner.requests = unsigned(std::stoul(line.substr(at + 10)));
        scanner.finished = line.find(" finished=yes ") != std::string::npos;
        scanners.push_back(scanner);
    }
    return scanners;
}

// A shared simulated line of its own in a private folder, with the station's store beside it.
struct Bench {
    fs::path folder;
    std::string name;
    std::vector<std::string> environment;

    Bench() {
        static int serial = 0;
        name = "window-" + std::to_string(::getpid()) + "-" + std::to_string(++serial);
        folder = fs::temp_directory_path() / ("kestrel-record-program-" + name);
        fs::remove_all(folder);
        fs::create_directories(folder / "state");
        fs::create_directories(folder / "config");
        fs::permissions(folder, fs::perms::owner_all);
    }
    ~Bench() {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }
    fs::path store() const { return folder / "state" / "kestrel" / "records.sqlite"; }
    // The line `line` of this bench; the first process to join sets it up with these settings.
    std::vector<std::string> lineEnvironment(const std::string &line, unsigned ports, unsigned devices,
                                             const std::string &profile = "instant") const {
        return kestrel::cli::test::EnvironmentWith(
            {"LD_LIBRARY_PATH=" + fs::path(KESTREL_SIM_COMM).parent_path().string(),
             "XDG_RUNTIME_DIR=" + folder.string(), "XDG_STATE_HOME=" + (folder / "state").string(),
             "XDG_CONFIG_HOME=" + (folder / "config").string(), "KESTREL_SIM_LINE=" + line,
             "KESTREL_SIM_PORTS=" + std::to_string(ports), "KESTREL_SIM_PROFILE=" + profile,
             "KESTREL_SIM_SCENARIO=blank", "KESTREL_SIM_DEVICES=" + std::to_string(devices),
             "KESTREL_SIM_REPORT=" + (folder / (line + ".txt")).string()},
            {"LD_LIBRARY_PATH", "XDG_RUNTIME_DIR", "XDG_STATE_HOME", "XDG_CONFIG_HOME", "KESTREL_SIM_LINE",
             "KESTREL_SIM_PORTS", "KESTREL_SIM_PROFILE", "KESTREL_SIM_SCENARIO", "KESTREL_SIM_DEVICES",
             "KESTREL_SIM_ARRIVAL_MS", "KESTREL_SIM_PLUG_MS", "KESTREL_SIM_REPORT"});
    }
};

// A window on the line, shown, its job started; the job's start row is in the store.
::testing::AssertionResult StartWindow(Child &window, const fs::path &store, std::size_t jobsBefore) {
    if (window.pid() <= 0)
        return ::testing::AssertionFailure() << "kestrel did not start";
    std::string id;
    if (!WaitFor([&] { return !(id = MainWindowOf(window.pid())).empty(); }))
        return ::testing::AssertionFailure() << "no window";
    if (!ClickStart(id))
        return ::testing::AssertionFailure() << "no geometry for window " << id;
    if (!WaitFor([&] { return ReadStore(store).jobs.size() > jobsBefore; }, 30s))
        return ::testing::AssertionFailure() << "the job did not start: " << ReadStore(store).error;
    return ::testing::AssertionSuccess();
}

void Prerequisites() {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "needs a display (xvfb-run -a)";
    ASSERT_FALSE(Shell("command -v xdotool").empty()) << "xdotool is needed";
}

TEST(WindowRecordProgram, KilledAtRandomMomentsTheStoreKeepsEverySessionOnceAndEveryCountedDevice) {
    Prerequisites();
    Bench bench;
    std::mt19937 random(20261225);
    std::set<std::pair<std::string, unsigned>> seen; // job + session over every round
    std::size_t rowsBefore = 0;
    for (int round = 0; round < 6; ++round) {
        // On the instant line a window's job goes through several scanners in a moment, so the
        // kill comes once some rows are in; on the wired line's timing a session lasts about
        // 5 s, so a kill at a moment of the first few seconds mostly cuts one short.
        const bool wired = round % 2 == 1;
        const unsigned afterRows = wired ? 0 : std::uniform_int_distribution<unsigned>(0, 2)(random);
        const unsigned extraMicros = std::uniform_int_distribution<unsigned>(0, wired ? 6000000 : 400000)(random);
        SCOPED_TRACE("round " + std::to_string(round) + (wired ? " (usb-fs)" : " (instant)") + ": kill -9 once " +
                     std::to_string(afterRows) + " rows are in, + " + std::to_string(extraMicros) + " us");
        const std::string line = bench.name + "-" + std::to_string(round);
        const std::vector<std::string> environment = bench.lineEnvironment(line, 1, 20, wired ? "usb-fs" : "instant");
        Child member({KESTREL_LINE_MEMBER, KESTREL_SIM_COMM}, environment, true);
        ASSERT_EQ(member.firstLine(), "joined");

        const std::size_t jobsBefore = ReadStore(bench.store()).jobs.size();
        Child window({KESTREL_PROGRAM}, environment);
        ASSERT_TRUE(StartWindow(window, bench.store(), jobsBefore));
        ASSERT_TRUE(WaitFor([&] { return ReadStore(bench.store()).sessions.size() >= rowsBefore + afterRows; }))
            << "the window recorded fewer sessions";
        std::this_thread::sleep_for(std::chrono::microseconds(extraMicros)); // the moment, not a wait
        window.kill();

        member.closeInput();
        ASSERT_EQ(member.waitForExit(30s), 0) << "the line's member did not end";
        const std::vector<Scanner> scanners = ReadReport(bench.folder / (line + ".txt"));

        const Rows rows = ReadStore(bench.store());
        ASSERT_TRUE(rows.opened) << rows.error;
        ASSERT_GE(rows.sessions.size(), rowsBefore);
        unsigned reached = 0, finished = 0;
        for (const Scanner &scanner : scanners) {
            reached += scanner.requests > 0 ? 1 : 0;
            finished += scanner.finished ? 1 : 0;
        }
        std::set<std::uint32_t> counts;
        std::size_t added = 0;
        for (std::size_t i = rowsBefore; i < rows.sessions.size(); ++i) {
            const SessionRow &row = rows.sessions[i];
            SCOPED_TRACE(row.eventJson);
            ++added;
            EXPECT_TRUE(seen.insert({row.job, row.session}).second) << "a session twice";
            EXPECT_EQ(JsonField(row.eventJson, "session"), std::to_string(row.session)) << "a whole row";
            EXPECT_EQ(JsonField(row.eventJson, "job"), row.job);
            EXPECT_EQ(row.result, "updated");
            EXPECT_TRUE(row.counted);
            if (row.counted) {
                EXPECT_TRUE(counts.insert(row.count).second) << "a count twice";
            }
        }
        // The counted rows are the counts 1..n the window showed, none missing.
        EXPECT_EQ(counts.size(), added);
        if (!counts.empty()) {
            EXPECT_EQ(*counts.begin(), 1u);
            EXPECT_EQ(*counts.rbegin(), counts.size());
        }
        std::string report;
        for (const Scanner &scanner : scanners)
            report += scanner.line + "\n";
        // Every scanner a session reached has its row, but the one under way at the kill may
        // lack it; every scanner finished has its counted row, but that one.
        EXPECT_LE(added, reached) << report;
        EXPECT_GE(added + 1, reached) << report;
        EXPECT_LE(counts.size(), finished) << report;
        EXPECT_GE(counts.size() + 1, finished) << report;
        rowsBefore = rows.sessions.size();
    }
}

TEST(WindowRecordProgram, TwoWindowsAndParallelWorkersRecordEverySessionOnceIntoOneStore) {
    Prerequisites();
    Bench bench;
    constexpr unsigned kDevices = 16;
    const std::string line = bench.name;
    std::vector<std::string> environment = bench.lineEnvironment(line, 4, kDevices);
    environment.push_back("KESTREL_SIM_ARRIVAL_MS=300"); // the line lasts while all four join
    Child member({KESTREL_LINE_MEMBER, KESTREL_SIM_COMM}, environment, true);
    ASSERT_EQ(member.firstLine(), "joined");

    // The workers run until they are told to stop, beside the windows.
    std::atomic<int> cliPid{0};
    kestrel::cli::test::ProgramResult cli;
    std::thread workers([&] {
        cli = kestrel::cli::test::RunProgram(KESTREL_CLI_PROGRAM, {"--parallel", "2", "--json"}, environment,
                                             std::chrono::seconds(150),
                                             [&](const std::string &, int pid) { cliPid = pid; });
    });
    struct Joined {
        std::thread &thread;
        std::atomic<int> &pid;
        ~Joined() {
            if (!thread.joinable())
                return;
            if (pid != 0)
                ::kill(pid, SIGKILL);
            thread.join();
        }
    } joined{workers, cliPid};
    // One window after the other: the second steps over the first's button once shown.
    Child first({KESTREL_PROGRAM}, environment);
    ASSERT_TRUE(StartWindow(first, bench.store(), 0));
    Child second({KESTREL_PROGRAM}, environment);
    ASSERT_TRUE(StartWindow(second, bench.store(), 1));

    // Once every scanner of the line has its row, each window and worker only looks for the
    // next (its session is over) and may go.
    ASSERT_TRUE(WaitFor([&] { return ReadStore(bench.store()).sessions.size() >= kDevices; }, 120s))
        << ReadStore(bench.store()).sessions.size() << " rows";
    first.kill();
    second.kill();
    ASSERT_NE(cliPid.load(), 0) << "kestrel-cli printed nothing";
    ::kill(cliPid.load(), SIGTERM);
    workers.join();
    ASSERT_FALSE(cli.timedOut) << cli.out << cli.err;
    const std::string end = cli.lines().empty() ? "" : cli.lines().back();
    ASSERT_TRUE(end.starts_with("{\"event\":\"end\",")) << cli.out << cli.err;
    const unsigned cliCount = unsigned(std::stoul(JsonField(end, "count")));
    member.closeInput();
    ASSERT_EQ(member.waitForExit(30s), 0);

    const std::vector<Scanner> scanners = ReadReport(bench.folder / (line + ".txt"));
    ASSERT_EQ(scanners.size(), kDevices);
    for (const Scanner &scanner : scanners)
        EXPECT_TRUE(scanner.finished && scanner.requests == 1090) << "updated once: " << scanner.line;

    const Rows rows = ReadStore(bench.store());
    ASSERT_TRUE(rows.opened) << rows.error;
    EXPECT_EQ(rows.sessions.size(), kDevices) << "one row per scanner";
    std::map<std::string, std::string> programOfJob;
    for (const JobRow &job : rows.jobs)
        if (job.event == "start")
            programOfJob[job.job] = job.program;
    std::set<std::string> keys;
    std::map<std::string, unsigned> rowsOfProgram;
    std::set<std::string> jobs;
    for (const SessionRow &row : rows.sessions) {
        SCOPED_TRACE(row.eventJson);
        EXPECT_TRUE(keys.insert(row.station + " " + row.job + " " + std::to_string(row.session)).second)
            << "a session twice";
        EXPECT_EQ(row.result, "updated");
        EXPECT_TRUE(row.counted);
        ASSERT_EQ(programOfJob.count(row.job), 1u) << "a session of no job";
        ++rowsOfProgram[programOfJob[row.job]];
        jobs.insert(row.job);
    }
    // Every job is its own: two windows and two workers.
    EXPECT_EQ(programOfJob.size(), 4u);
    EXPECT_EQ(rowsOfProgram["kestrel-cli"], cliCount) << "the workers' rows are the run's count";
    EXPECT_EQ(rowsOfProgram["kestrel"], kDevices - cliCount);
}

} // namespace
