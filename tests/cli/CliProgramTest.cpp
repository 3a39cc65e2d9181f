// The real kestrel-cli program: its exit codes, its output forms and its stop handling, run as
// a child process against the simulated comm library (LD_LIBRARY_PATH) or without any.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "ProgramRun.h"

namespace kestrel::cli::test {
namespace {

namespace fs = std::filesystem;

// Each test runs kestrel-cli as a child process and judges it from outside, by exit code, stdout,
// stderr and the scanner report of the simulated line. Tests that need no comm library use a lone
// copy of the program in its own folder. The others build a line object first, pass its
// environment to the run, and read back the scanners once the run has ended. Signal tests act from
// a callback that sees output lines while the child still runs. The hang-up test starts its own
// child, because it needs a real controlling terminal.
const std::string kProgram = KESTREL_CLI_PROGRAM;

// A private folder holding a copy of the program and nothing else: no libcomm.so beside it.
struct LonelyCopy {
    // The folder name depends on the process id alone, so two copies alive at once in one process
    // would share it. Each test here holds one copy and destroys it before the next test makes its
    // own.
    fs::path folder;
    fs::path program;
    LonelyCopy() {
        folder = fs::temp_directory_path() / ("kestrel-cli-alone-" + std::to_string(::getpid()));
        fs::create_directories(folder);
        program = folder / "kestrel-cli";
        // Overwriting lets a folder left behind by an earlier process with the same id be used
        // again; without it the copy would throw.
        fs::copy_file(kProgram, program, fs::copy_options::overwrite_existing);
    }
    // The error_code overload keeps a failed removal from throwing out of the destructor, which
    // would end the whole test process.
    ~LonelyCopy() {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }
};

TEST(CliProgram, WithoutLibcommItSaysSoAndExits3) {
    LonelyCopy copy;
    // Both output forms must give the same exit code and the same stderr text. The JSON form must
    // also close its stream with an end event, so a reader of stdout learns why nothing came.
    for (bool json : {false, true}) {
        SCOPED_TRACE(json ? "json" : "text");
        const std::vector<std::string> arguments = json ? std::vector<std::string>{"--json"}
                                                        : std::vector<std::string>{};
        const ProgramResult r = RunProgram(copy.program.string(), arguments, EnvironmentWith({}));
        EXPECT_EQ(r.exitCode, 3) << r.err;
        EXPECT_EQ(r.err, "未发现comm.dll\n");
        if (json) {
            EXPECT_EQ(r.out, "{\"event\":\"end\",\"count\":0,\"reason\":\"no-comm\"}\n");
        }
    }
}

// The lone copy makes the order visible: with no library beside it, a program that looked for the
// library first would exit 3, as in the test above. Exit 2 shows that the arguments were judged
// earlier.
TEST(CliProgram, UsageErrorsExit2BeforeAnythingElse) {
    LonelyCopy copy;
    const ProgramResult r = RunProgram(copy.program.string(), {"--devices", "none"}, EnvironmentWith({}));
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.err, "kestrel-cli: --devices takes a whole number of at least 1, not 'none'\n");
    EXPECT_TRUE(r.out.empty());
}

TEST(CliProgram, ListModelsPrintsTheModelTable) {
    LonelyCopy copy; // needs no comm
    const ProgramResult r = RunProgram(copy.program.string(), {"--list-models"}, EnvironmentWith({}));
    EXPECT_EQ(r.exitCode, 0) << r.err;
    const std::vector<std::string> rows = r.lines();
    // ASSERT leaves the test here when nothing was printed, so rows[0] below is never read from an
    // empty vector.
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows[0], "0\tMVAN\twired\t7\t0x000");
#if !defined(KESTREL_LAB_MODELS)
    // A build without the lab models must list row 0 and nothing more; a lab build may add rows,
    // so there only the first row is checked.
    EXPECT_EQ(rows.size(), 1u) << r.out;
#endif
}

// /dev/full accepts the open and fails each write with ENOSPC, so the program can notice the error
// only by checking its writes or its flush. Only stdout goes there; stderr goes to a file the test
// can read, which the shell truncates on each of the three rounds.
TEST(CliProgram, AFailedWriteOfHelpOrTheModelListExits1WithTheError) {
    const fs::path err = fs::temp_directory_path() / ("kestrel-cli-full-" + std::to_string(::getpid()));
    for (const char *option : {"--help", "--list-models", "--version"}) {
        SCOPED_TRACE(option);
        const std::string command = "\"" + kProgram + "\" " + option + " >/dev/full 2>\"" + err.string() + "\"";
        const int status = std::system(command.c_str());
        // WEXITSTATUS has a meaning only after a normal exit, so this check must come first. The
        // shell passes on the status of the program, its only command.
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 1);
        std::ifstream file(err);
        // The extra parentheses around the first argument keep the compiler from reading this line
        // as a function declaration.
        const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        EXPECT_EQ(text, "kestrel-cli: write error: No space left on device\n");
    }
    fs::remove(err);
}

#if defined(KESTREL_SIM_COMM_DIR)

// The simulated production line: its scanners, what it reports they hold, how fast it runs.
struct SimLine {
    // Named by process id and a serial number, so several lines in one process do not share a
    // report: the second line of process 4242 gets kestrel-cli-line-4242-2.txt.
    fs::path report;
    std::vector<std::string> environment;

    explicit SimLine(const std::string &profile, std::vector<std::string> extra = {}) {
        static int serial = 0;
        report = fs::temp_directory_path() /
                 ("kestrel-cli-line-" + std::to_string(::getpid()) + "-" + std::to_string(++serial) + ".txt");
        std::vector<std::string> add = {std::string("LD_LIBRARY_PATH=") + KESTREL_SIM_COMM_DIR,
                                        "KESTREL_SIM_PROFILE=" + profile, "KESTREL_SIM_SCENARIO=blank",
                                        "KESTREL_SIM_REPORT=" + report.string()};
        // The caller's settings follow the base ones, as when the time-out test adds an arrival
        // delay.
        add.insert(add.end(), extra.begin(), extra.end());
        environment = EnvironmentWith(add, {"LD_LIBRARY_PATH", "KESTREL_SIM_PROFILE", "KESTREL_SIM_SCENARIO",
                                            "KESTREL_SIM_DEVICES", "KESTREL_SIM_ARRIVAL_MS", "KESTREL_SIM_REPORT"});
    }
    ~SimLine() {
        std::error_code ignored;
        fs::remove(report, ignored);
    }
    // One line per scanner that came to the bench.
    std::vector<std::string> scanners() const {
        // The report is read afresh on each call, and a file that is missing gives an empty list
        // rather than an error. Callers therefore check the size before indexing, or use at(0),
        // which throws and so fails the test.
        std::vector<std::string> lines;
        std::ifstream file(report);
        for (std::string line; std::getline(file, line);)
            lines.push_back(line);
        return lines;
    }
};

// A scanner that holds the shipped model's image row 7 and the page of its defaults, and has
// left its bootloader: what the catalogue says it should hold after an update.
bool UpdatedAsTheCatalogueSays(const std::string &scanner) {
    // The spaces around the pieces tie each match to whole fields, so a firmware of 70 does not
    // pass for 7. The last piece has no space after it, so it may also end the line.
    return scanner.find(" finished=yes ") != std::string::npos &&
           scanner.find(" firmware=7 page=defaults:7 ") != std::string::npos &&
           scanner.find(" verified=yes") != std::string::npos;
}
// Blank memory alone would not prove this, since an inspected scanner stays blank too. The zero
// request count is what shows that the program never spoke to it.
bool Untouched(const std::string &scanner) {
    return scanner.find(" requests=0 ") != std::string::npos &&
           scanner.find(" firmware=blank page=blank ") != std::string::npos;
}

TEST(CliProgramOnTheLine, DevicesTwoUpdatesTwoScannersAndExits0) {
    SimLine line("instant");
    const ProgramResult r = RunProgram(kProgram, {"--devices", "2"}, line.environment);
    ASSERT_FALSE(r.timedOut) << r.out << r.err;
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(r.err.empty()) << r.err;
    // With the instant profile a session is shorter than the poller's period, yet every text the
    // job put up is shown, in order: each device's lines come before its count.
    const std::size_t first = r.out.find("发现设备\n当前版本是: MVAN\n");
    const std::size_t firstCount = r.out.find("count: 1\n共更新1个设备\n");
    const std::size_t second = r.out.find("发现设备\n当前版本是: MVAN\n", first + 1);
    const std::size_t secondCount = r.out.find("count: 2\n共更新2个设备\n");
    // Only the last position is compared with npos. The three comparisons below make every earlier
    // position smaller than it, so a text that is missing, with npos as its position, breaks the
    // chain.
    EXPECT_NE(secondCount, std::string::npos) << r.out;
    EXPECT_LT(first, firstCount) << r.out;
    EXPECT_LT(firstCount, second) << r.out;
    EXPECT_LT(second, secondCount) << r.out;
    EXPECT_TRUE(r.out.ends_with("ended (devices): 2 counted\n")) << r.out;

    const std::vector<std::string> scanners = line.scanners();
    ASSERT_GE(scanners.size(), 2u) << r.out;
    EXPECT_TRUE(UpdatedAsTheCatalogueSays(scanners[0])) << scanners[0];
    EXPECT_TRUE(UpdatedAsTheCatalogueSays(scanners[1])) << scanners[1];
    // Stopped as asked: a scanner that arrived after the second was not touched.
    for (std::size_t i = 2; i < scanners.size(); ++i)
        EXPECT_TRUE(Untouched(scanners[i])) << scanners[i];
}

TEST(CliProgramOnTheLine, JsonOutputParsesLineByLineAndEndsWithTheEndEvent) {
    SimLine line("usb-fs"); // at USB speed every step of the session is shown
    const ProgramResult r = RunProgram(kProgram, {"--json", "--devices", "1"}, line.environment);
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 0) << r.err;

    // A real JSON parser reads every line on its own and says what it found.
    const fs::path captured = line.report.string() + ".json";
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the parser opens the file.
    std::ofstream(captured) << r.out;
    // Dropping the last element of the split removes the empty text after the final newline; an
    // end event without its newline would be dropped too and fail the check on events.back().
    // Printing log texts through json.dumps keeps their line breaks escaped, so each event stays
    // on one line. A line that is not JSON raises an exception and makes the exit code nonzero.
    const ProgramResult parsed = RunProgram(
        "/usr/bin/python3",
        {"-c",
         "import json, sys\n"
         "for text in open(sys.argv[1], encoding='utf-8').read().split('\\n')[:-1]:\n"
         "    o = json.loads(text)\n"
         "    e = o['event']\n"
         "    if e == 'log': print('log', json.dumps(o['text'], ensure_ascii=False))\n"
         "    elif e == 'progress': print('progress', int(o['percent']))\n"
         "    elif e == 'count': print('count', int(o['value']))\n"
         "    elif e == 'end': print('end', int(o['count']), o['reason'])\n"
         "    else: print('unknown', e)\n",
         captured.string()},
        EnvironmentWith({}));
    fs::remove(captured);
    ASSERT_EQ(parsed.exitCode, 0) << parsed.err << r.out;

    const std::vector<std::string> events = parsed.lines();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), "end 1 devices");
    // Compares whole lines, so "count 1" is not satisfied by "count 10".
    auto has = [&](const std::string &event) { return std::find(events.begin(), events.end(), event) != events.end(); };
    // Texts stored between two looks of the poller are shown together, so the found line may
    // come with the line after it: the first log event of the device begins with it either way.
    EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const std::string &event) {
        return event.starts_with("log \"发现设备\\r\\n");
    })) << parsed.out;
    EXPECT_TRUE(has("count 1")) << parsed.out;
    EXPECT_TRUE(has("log \"共更新1个设备\\r\\n\"")) << parsed.out;
    int progressEvents = 0;
    // Starting at -1 allows a first event of 0 percent. From then on each percent must be higher
    // than the last, so a repeated value fails as well as a step back.
    int last = -1;
    for (const std::string &event : events) {
        if (!event.starts_with("progress "))
            continue;
        // The prefix "progress " is 9 characters long, so "progress 37" gives 37.
        const int percent = std::stoi(event.substr(9));
        EXPECT_GT(percent, last) << parsed.out;
        last = percent;
        ++progressEvents;
    }
    EXPECT_GE(progressEvents, 10) << parsed.out;
    EXPECT_TRUE(UpdatedAsTheCatalogueSays(line.scanners().at(0)));
}

// --verify at USB speed: the read-back's own progress events follow the write's 100 and run up
// to 100 before the device event (verified) and the count.
TEST(CliProgramOnTheLine, VerifyShowsTheReadBacksProgressBeforeTheCount) {
    SimLine line("usb-fs");
    const ProgramResult r = RunProgram(kProgram, {"--json", "--verify", "--devices", "1"}, line.environment);
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    const std::vector<std::string> lines = r.lines();
    // Gives the index of the first line holding the piece, or lines.size() when there is none. The
    // two ASSERT_LT checks below rely on that value, and they must pass before lines[device] is
    // read.
    auto indexOf = [&](const std::string &piece) {
        const auto at = std::find_if(lines.begin(), lines.end(),
                                     [&](const std::string &l) { return l.find(piece) != std::string::npos; });
        return std::size_t(at - lines.begin());
    };
    // The event name is part of the searched text, so a verify_progress event at 100 cannot be
    // taken for the end of the write.
    const std::size_t written = indexOf("{\"event\":\"progress\",\"percent\":100}");
    const std::size_t device = indexOf("{\"event\":\"device\"");
    const std::size_t count = indexOf("{\"event\":\"count\"");
    ASSERT_LT(written, lines.size()) << r.out;
    ASSERT_LT(device, lines.size()) << r.out;
    EXPECT_LT(device, count) << r.out;
    EXPECT_NE(lines[device].find("\"verified\":true,\"verify_ms\":"), std::string::npos) << lines[device];
    int last = -1;
    int verifyEvents = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string prefix = "{\"event\":\"verify_progress\",\"percent\":";
        if (!lines[i].starts_with(prefix))
            continue;
        EXPECT_GT(i, written) << r.out;
        EXPECT_LT(i, device) << r.out;
        // After the prefix is cut off, the rest is for example "37}"; stoi stops at the brace and
        // gives 37.
        const int percent = std::stoi(lines[i].substr(prefix.size()));
        EXPECT_GT(percent, last) << r.out;
        last = percent;
        ++verifyEvents;
    }
    EXPECT_GE(verifyEvents, 10) << r.out;
    EXPECT_EQ(last, 100) << r.out;
    EXPECT_TRUE(UpdatedAsTheCatalogueSays(line.scanners().at(0)));
}

// --inspect on the line's mix: each scanner reported as inspected, none written to (a fresh one
// is still blank, yet it has left its bootloader), none counted, and the end says how many.
TEST(CliProgramOnTheLine, InspectReportsScannersWithoutWritingAndEndsAfterNInspected) {
    SimLine line("instant");
    const ProgramResult r = RunProgram(kProgram, {"--json", "--inspect", "--devices", "4"}, line.environment);
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    const std::vector<std::string> lines = r.lines();
    ASSERT_FALSE(lines.empty());
    // In this mode the --devices limit is reached by inspections: the count stays 0 while
    // inspected is 4, and the reason is still "devices".
    EXPECT_EQ(lines.back(), "{\"event\":\"end\",\"count\":0,\"inspected\":4,\"reason\":\"devices\"}") << r.out;
    int inspected = 0;
    for (const std::string &l : lines) {
        // Every device event must be uncounted, whatever its result, but only those with the
        // result "inspected" add to the four and must carry the inspection details.
        if (!l.starts_with("{\"event\":\"device\""))
            continue;
        EXPECT_NE(l.find("\"counted\":false"), std::string::npos) << l;
        if (l.find("\"result\":\"inspected\"") != std::string::npos) {
            ++inspected;
            EXPECT_NE(l.find("\"inspection\":{\"firmware_address\":\"0x08000C00\""), std::string::npos) << l;
            EXPECT_NE(l.find("\"matches_catalogue\":{"), std::string::npos) << l;
            EXPECT_NE(l.find("\"page_fields\":{\"production_date\":{\"offset\":\"0x038\""), std::string::npos) << l;
        }
    }
    EXPECT_EQ(inspected, 4) << r.out;
    EXPECT_EQ(r.out.find("\"event\":\"count\""), std::string::npos) << r.out;
    for (const std::string &scanner : line.scanners()) {
        SCOPED_TRACE(scanner);
        if (scanner.find(" kind=fresh ") != std::string::npos && scanner.find(" finished=yes ") != std::string::npos) {
            EXPECT_NE(scanner.find(" firmware=blank page=blank "), std::string::npos);
        }
        // Both sides must agree. An up-to-date scanner arrived with the right content and has to
        // keep it; any other kind showing verified=yes would mean that the inspection had written
        // to it.
        EXPECT_EQ(scanner.find(" verified=yes") != std::string::npos,
                  scanner.find(" kind=up-to-date ") != std::string::npos);
    }
}

TEST(CliProgramOnTheLine, RefusesValuesTheShippedModelsMaskDisables) {
    SimLine line("instant");
    // The first case names its message in full, the other two only its beginning, which is why
    // stderr is compared with starts_with below.
    const struct {
        std::vector<std::string> arguments;
        std::string named;
    } cases[] = {
        {{"--beep-hz", "3000"},
         "kestrel-cli: --beep-hz: the beeper frequency box is disabled for model 0 \"MVAN\" (option mask 0x000)\n"},
        {{"--no-use-defaults"}, "kestrel-cli: --no-use-defaults: the use-defaults box is disabled"},
        {{"--no-force-upgrade"}, "kestrel-cli: --no-force-upgrade: the force-upgrade box is disabled"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.named);
        const ProgramResult r = RunProgram(kProgram, c.arguments, line.environment);
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_TRUE(r.err.starts_with(c.named)) << r.err;
        EXPECT_TRUE(r.out.ends_with("ended (refused): 0 counted\n")) << r.out;
    }
    // An empty list is accepted as well: these runs end at the argument check, and what matters is
    // that any scanner reported was left alone.
    for (const std::string &scanner : line.scanners())
        EXPECT_TRUE(Untouched(scanner)) << scanner;
}

#if defined(KESTREL_LAB_MODELS)
TEST(CliProgramOnTheLine, AnOutOfRangeValueForAnEnabledFieldGetsTheWindowsMessage) {
    SimLine line("instant");
    // The first wired lab row whose mask enables every control.
    const ProgramResult listed = RunProgram(kProgram, {"--list-models"}, line.environment);
    // The row is looked up in the program's own table instead of being fixed here. It is the text
    // before the first tab of the first match, and it stays empty when no row matches, which the
    // ASSERT below reports.
    std::string row;
    for (const std::string &entry : listed.lines())
        if (entry.find("\twired\t") != std::string::npos && entry.ends_with("\t0xFFF")) {
            row = entry.substr(0, entry.find('\t'));
            break;
        }
    ASSERT_FALSE(row.empty()) << listed.out;
    // 65536 is one more than 16 bits can hold. The chosen row's mask permits both options, so the
    // value itself is refused and not the use of the field, as the different message shows.
    const ProgramResult r = RunProgram(kProgram, {"--model", row, "--no-use-defaults", "--beep-hz", "65536"},
                                       line.environment);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.err, "声音频率无效\n");
}
#endif

TEST(CliProgramOnTheLine, TheTimeOutComingFirstExits1) {
    // The first arrival is put off for ten minutes against a time-out of half a second, so the
    // outcome does not depend on the speed of the machine.
    SimLine line("instant", {"KESTREL_SIM_ARRIVAL_MS=600000"}); // no scanner comes
    const ProgramResult r = RunProgram(kProgram, {"--json", "--devices", "1", "--timeout", "0.5"}, line.environment);
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_TRUE(r.out.ends_with("{\"event\":\"end\",\"count\":0,\"reason\":\"timeout\"}\n")) << r.out;
}

TEST(CliProgramOnTheLine, SigtermMidWriteEndsAfterTheSessionWithTheDeviceCounted) {
    SimLine line("usb-fs");
    bool termSent = false;
    bool interruptSent = false;
    // No --devices is given, so only the signals can end this job in the normal way. The slower
    // profile leaves time to send them while the session is still writing.
    const ProgramResult r = RunProgram(
        kProgram, {"--json"}, line.environment, std::chrono::seconds(60), [&](const std::string &event, int pid) {
            if (!termSent && event == "{\"event\":\"progress\",\"percent\":10}") {
                termSent = true;
                ::kill(pid, SIGTERM);
            } else if (termSent && !interruptSent && event == "{\"event\":\"progress\",\"percent\":40}") {
                // The second signal comes while the first stop is pending. It must bring only the
                // "waiting" message: the session still runs to its end and the device is counted.
                interruptSent = true;
                ::kill(pid, SIGINT);
            }
        });
    // Checked before the time-out, because a signal that was never sent would also let the job run
    // on until it timed out, and this failure names the cause.
    ASSERT_TRUE(termSent && interruptSent) << r.out;
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.err.find("kestrel-cli: stopping after the session under way"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("kestrel-cli: waiting for the session under way to end"), std::string::npos) << r.err;
    EXPECT_TRUE(r.out.ends_with("{\"event\":\"end\",\"count\":1,\"reason\":\"stopped\"}\n")) << r.out;
    const std::vector<std::string> scanners = line.scanners();
    ASSERT_GE(scanners.size(), 1u);
    EXPECT_TRUE(UpdatedAsTheCatalogueSays(scanners[0])) << scanners[0];
    for (std::size_t i = 1; i < scanners.size(); ++i)
        EXPECT_TRUE(Untouched(scanners[i])) << scanners[i];
}

TEST(CliProgramOnTheLine, HangupAndQuitStopAfterTheSessionLikeSigterm) {
    for (const int signal : {SIGHUP, SIGQUIT}) {
        SCOPED_TRACE(signal == SIGHUP ? "SIGHUP" : "SIGQUIT");
        // Made inside the loop, so each signal gets a fresh line with a report of its own.
        SimLine line("usb-fs");
        bool sent = false;
        const ProgramResult r = RunProgram(kProgram, {"--json"}, line.environment, std::chrono::seconds(60),
                                           [&](const std::string &event, int pid) {
                                               if (!sent && event == "{\"event\":\"progress\",\"percent\":10}") {
                                                   sent = true;
                                                   ::kill(pid, signal);
                                               }
                                           });
        ASSERT_TRUE(sent) << r.out;
        ASSERT_FALSE(r.timedOut);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_TRUE(r.out.ends_with("{\"event\":\"end\",\"count\":1,\"reason\":\"stopped\"}\n")) << r.out;
        const std::vector<std::string> scanners = line.scanners();
        ASSERT_GE(scanners.size(), 1u);
        EXPECT_TRUE(UpdatedAsTheCatalogueSays(scanners[0])) << scanners[0];
        for (std::size_t i = 1; i < scanners.size(); ++i)
            EXPECT_TRUE(Untouched(scanners[i])) << scanners[i];
    }
}

// Runs the program on a terminal of its own (a pseudo-terminal it controls) and hangs that
// terminal up, as closing the terminal window does, once `hangUpAfter` has been shown.
// Returns the exit code, or -1 when the program did not exit by itself within a minute.
int RunOnTerminalAndHangUp(const std::vector<std::string> &arguments, const std::vector<std::string> &environment,
                           const std::string &hangUpAfter, bool &hungUp) {
    // O_NOCTTY keeps the terminal from becoming the test's own. O_CLOEXEC closes the child's
    // inherited copy of the master at execve; with that copy open, the parent's close would not
    // hang the terminal up.
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0)
        return -1;
    const std::string slaveName = ::ptsname(master);
    // Both pointer arrays are built before the fork, so the child has nothing to allocate before
    // execve. They point into kProgram, arguments and environment, which outlive the call.
    std::vector<char *> argv{const_cast<char *>(kProgram.c_str())};
    for (const std::string &argument : arguments)
        argv.push_back(const_cast<char *>(argument.c_str()));
    argv.push_back(nullptr);
    std::vector<char *> envp;
    for (const std::string &entry : environment)
        envp.push_back(const_cast<char *>(entry.c_str()));
    envp.push_back(nullptr);

    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setsid();
        // The child must lead a new session before this, since TIOCSCTTY is granted only to a
        // session leader without a terminal. As that leader it also receives SIGHUP when the
        // terminal hangs up.
        const int slave = ::open(slaveName.c_str(), O_RDWR);
        if (slave < 0 || ::ioctl(slave, TIOCSCTTY, 0) != 0)
            ::_exit(126);
        ::dup2(slave, 0);
        ::dup2(slave, 1);
        ::dup2(slave, 2);
        // A blocked-signal mask survives both fork and execve, so a SIGHUP blocked in the test
        // process would stay pending in the program. Clearing the mask prevents that.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execve(kProgram.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    // One deadline covers both loops below: time spent waiting for the text is taken from the time
    // left for the exit.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::string shown;
    hungUp = false;
    while (!hungUp && std::chrono::steady_clock::now() < until) {
        // The 100 ms limit returns control to the deadline check even when the program prints
        // nothing; a time-out or an interrupted poll simply tries again.
        pollfd fd{master, POLLIN, 0};
        if (::poll(&fd, 1, 100) <= 0)
            continue;
        char buffer[4096];
        const ssize_t got = ::read(master, buffer, sizeof buffer);
        // On Linux the master reads an error once the last user of the other side is gone, so this
        // normally means the program ended before showing the text. hungUp then stays false.
        if (got <= 0)
            break;
        // Output is collected because one read may end in the middle of the searched text; looking
        // at each buffer alone could miss it.
        shown.append(buffer, std::size_t(got));
        if (shown.find(hangUpAfter) != std::string::npos) {
            ::close(master); // the last holder of the master: the terminal hangs up
            hungUp = true;
        }
    }
    // Closes the master on the paths that did not hang up, so it is closed exactly once either
    // way.
    if (!hungUp)
        ::close(master);
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= until) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            // The blocking wait after SIGKILL has already collected the child, so no zombie is
            // left for later tests.
            return -1;
        }
        ::usleep(10000);
    }
    // A program killed by the hang-up gives -1 and not 0, which lets the caller tell a handled
    // SIGHUP from a fatal one.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(CliProgramOnTheLine, AHungUpTerminalStillLetsTheSessionUnderWayFinish) {
    SimLine line("usb-fs");
    bool hungUp = false;
    // The closing brace keeps 100 percent from matching. No line end is included, because a
    // terminal by default turns "\n" into "\r\n".
    const int code = RunOnTerminalAndHangUp({"--json"}, line.environment, "\"percent\":10}", hungUp);
    ASSERT_TRUE(hungUp);
    // Writes to a hung-up terminal fail, so a 0 here also shows that losing its output did not
    // turn the finished session into a failure.
    EXPECT_EQ(code, 0);
    const std::vector<std::string> scanners = line.scanners();
    ASSERT_GE(scanners.size(), 1u);
    EXPECT_TRUE(UpdatedAsTheCatalogueSays(scanners[0])) << scanners[0];
    for (std::size_t i = 1; i < scanners.size(); ++i)
        EXPECT_TRUE(Untouched(scanners[i])) << scanners[i];
}

#endif // KESTREL_SIM_COMM_DIR

} // namespace
} // namespace kestrel::cli::test
