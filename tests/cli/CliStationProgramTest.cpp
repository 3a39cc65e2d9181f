// The station file as the real kestrel-cli reads it, against the simulated line: a bad file
// ends the program before the line is touched, and the file's verify reaches every session.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "ProgramRun.h"
#include "kestrel/store/Store.h"

namespace kestrel::cli::test {
namespace {

namespace fs = std::filesystem;

// RunProgram hands this to posix_spawn, which makes no PATH search, so the macro has to hold a
// path to the program and not a bare name.
const std::string kProgram = KESTREL_CLI_PROGRAM;

#if defined(KESTREL_SIM_COMM_DIR)

// A folder of the test's own as $XDG_CONFIG_HOME, the simulated line and its report.
struct Station {
    // Root of all that the test writes. The destructor removes it with everything under it, so a
    // path taken from here is good only while the Station lives.
    fs::path folder;
    fs::path report;
    std::vector<std::string> environment;

    // The process id keeps test processes running side by side apart, and the serial keeps the
    // stations of one process apart: the second Station of process 812 gets
    // kestrel-cli-station-812-2.
    Station() {
        static int serial = 0;
        folder = fs::temp_directory_path() /
                 ("kestrel-cli-station-" + std::to_string(::getpid()) + "-" + std::to_string(++serial));
        // Process ids come round again, so a folder left by a killed run could hold an old
        // station.toml or report.
        fs::remove_all(folder);
        // An ofstream creates no folders, so userFile() needs config/kestrel to be there already.
        fs::create_directories(folder / "config" / "kestrel");
        report = folder / "line-report.txt";
        // The second list names each variable the first one sets, because EnvironmentWith only
        // appends and an inherited entry would otherwise stay beside the new one.
        // KESTREL_SIM_DEVICES and KESTREL_SIM_ARRIVAL_MS are dropped with no replacement, so the
        // shell that starts the tests can't change the simulated line.
        environment = EnvironmentWith(
            {std::string("LD_LIBRARY_PATH=") + KESTREL_SIM_COMM_DIR, "KESTREL_SIM_PROFILE=instant",
             "KESTREL_SIM_SCENARIO=blank", "KESTREL_SIM_REPORT=" + report.string(),
             "XDG_CONFIG_HOME=" + (folder / "config").string()},
            {"LD_LIBRARY_PATH", "KESTREL_SIM_PROFILE", "KESTREL_SIM_SCENARIO", "KESTREL_SIM_DEVICES",
             "KESTREL_SIM_ARRIVAL_MS", "KESTREL_SIM_REPORT", "XDG_CONFIG_HOME"});
    }
    // The error_code overload reports a failed removal instead of throwing, and an exception
    // leaving a destructor would end the whole test program.
    ~Station() {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }
    // Replaces an earlier user's file, so one Station can serve several runs with different
    // settings.
    std::string userFile(const std::string &text) const { return write("config/kestrel/station.toml", text); }
    std::string write(const std::string &name, const std::string &text) const {
        // The stream is a temporary that closes at the end of this statement, so the text is on
        // disk before the path is returned and a program is started on it.
        std::ofstream(folder / name, std::ios::binary) << text;
        return (folder / name).string();
    }
    // Gives an empty string when no report was written, since reading a stream that failed to open
    // yields nothing.
    std::string reportText() const {
        std::ifstream in(report);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
};

TEST(CliStationProgram, ABadStationFileExits2BeforeTheLineIsTouched) {
    Station station;
    struct Case {
        const char *what;
        std::vector<std::string> arguments;
        std::string expected; // the start of the message after "kestrel-cli: "
    };
    const std::string given = station.write("given.toml", "[station]\nname = \"bench\"\n\n[job]\nverify = 1\n");
    const std::string user = station.userFile("[record]\nenabled = true\npaht = \"/srv/records.sqlite\"\n");
    const Case cases[] = {
        {"the user's file", {"--json", "--devices", "1"}, user + ":3: record.paht: unknown key"},
        {"a file given", {"--json", "--devices", "1", "--station-config", given}, given + ":5: job.verify: takes true"},
        {"a file given that is not there",
         {"--devices", "1", "--station-config=" + (station.folder / "none.toml").string()},
         (station.folder / "none.toml").string() + ": no such file"},
        {"a worker's parent", {"--parallel", "2", "--devices", "2"}, user + ":3:"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Without this, a report left by the case before would be read as this one's.
        fs::remove(station.report);
        const ProgramResult r = RunProgram(kProgram, c.arguments, station.environment);
        ASSERT_FALSE(r.timedOut);
        EXPECT_EQ(r.exitCode, 2) << r.err;
        EXPECT_TRUE(r.err.starts_with("kestrel-cli: " + c.expected)) << r.err;
        // Exactly one line end means one message, also for the run with --parallel 2, where a
        // second process reporting the same fault would add a line.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(r.out, "");
        // The line was never loaded, or it held no session at all.
        const std::string held = station.reportText();
        EXPECT_EQ(held.find("requests="), held.find(" requests=0 ")) << held;
        EXPECT_EQ(held.find("finished=yes"), std::string::npos) << held;
    }
}

TEST(CliStationProgram, VerifyFromTheStationFileReadsBackEverySession) {
    Station station;
    station.userFile("[job]\nverify = true\n");
    const ProgramResult r = RunProgram(kProgram, {"--json", "--devices", "2"}, station.environment);
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    unsigned devices = 0;
    for (const std::string &line : r.lines()) {
        if (!line.starts_with("{\"event\":\"device\""))
            continue;
        // Counted so that the checks below can't pass merely because no line matched: the total
        // must be 2 after the loop.
        ++devices;
        EXPECT_NE(line.find("\"counted\":true"), std::string::npos) << line;
        // The pattern runs over two fields, so it also fixes that verify_ms follows directly after
        // verified.
        EXPECT_NE(line.find("\"verified\":true,\"verify_ms\":"), std::string::npos) << line;
    }
    EXPECT_EQ(devices, 2u) << r.out;

    // An inspection writes nothing: the station's verify leaves it as it is, and is no error.
    const ProgramResult inspected = RunProgram(kProgram, {"--json", "--inspect", "--devices", "1"},
                                               station.environment);
    EXPECT_EQ(inspected.exitCode, 0) << inspected.err;
    // ends_with ties this to the last line printed, and to the order of its final fields.
    EXPECT_TRUE(inspected.out.ends_with("\"inspected\":1,\"reason\":\"devices\"}\n")) << inspected.out;
    EXPECT_EQ(inspected.out.find("\"verified\":true"), std::string::npos) << inspected.out;
}

TEST(CliStationProgram, TheGivenFileWinsOverTheUsersAndNeitherIsNeededForHelp) {
    Station station;
    station.userFile("[job]\nverify = true\n");
    const std::string given = station.write("given.toml", "[job]\nverify = false\n");
    const ProgramResult r = RunProgram(kProgram, {"--json", "--devices", "1", "--station-config", given},
                                       station.environment);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // Both checks are needed: a session that was not read back shows null, which is neither true
    // nor false.
    EXPECT_EQ(r.out.find("\"verified\":true"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"verified\":null"), std::string::npos) << r.out;

    // --help, --version and --list-models print their answer whatever the station file says.
    station.userFile("not toml\n");
    for (const char *option : {"--help", "--version", "--list-models"}) {
        SCOPED_TRACE(option);
        const ProgramResult answer = RunProgram(kProgram, {option}, station.environment);
        EXPECT_EQ(answer.exitCode, 0) << answer.err;
        EXPECT_EQ(answer.err, "");
    }
}

// The station's name, line and record path go into every row; `enabled = false` keeps none.
TEST(CliStationProgram, TheStationsNameLineAndRecordReachTheStore) {
    Station station;
    const fs::path state = station.folder / "state";
    std::vector<std::string> environment = station.environment;
    // Station leaves XDG_STATE_HOME as inherited, so it is taken out here before the test's own
    // value is added; otherwise the child could get two entries of that name.
    std::erase_if(environment, [](const std::string &v) { return v.starts_with("XDG_STATE_HOME="); });
    // The test never creates this folder, so finding it after a run would mean that the program
    // wrote there.
    environment.push_back("XDG_STATE_HOME=" + state.string());
    // The records folder isn't created here either: the run can pass only if the program makes the
    // missing parent of the path itself.
    const fs::path store = station.folder / "records" / "line-2.sqlite";
    station.userFile("[station]\nname = \"bench-7\"\nline = \"L2\"\n\n[record]\npath = \"" + store.string() + "\"\n");
    const ProgramResult r = RunProgram(kProgram, {"--json", "--devices", "2"}, environment);
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::string error;
    auto opened = store::Store::Open(store.string(), error);
    ASSERT_TRUE(opened) << error;
    std::vector<store::SessionRow> rows;
    ASSERT_TRUE(opened->sessions({}, rows, error)) << error;
    ASSERT_EQ(rows.size(), 2u);
    for (const store::SessionRow &row : rows) {
        EXPECT_EQ(row.station, "bench-7");
        EXPECT_EQ(row.line, "L2");
        EXPECT_NE(row.eventJson.find("\"station\":\"bench-7\",\"line\":\"L2\""), std::string::npos) << row.eventJson;
    }
    // Checked before the second run, so a failure here belongs to the run with the record on.
    EXPECT_FALSE(fs::exists(state)) << "the default store was written as well";

    // Without the record nothing is kept anywhere, and the job runs as before.
    station.userFile("[record]\nenabled = false\n");
    // The first run left this file, and its absence after the second run proves something only if
    // it is removed first.
    fs::remove(store);
    const ProgramResult off = RunProgram(kProgram, {"--json", "--devices", "1"}, environment);
    EXPECT_EQ(off.exitCode, 0) << off.err;
    EXPECT_NE(off.out.find("\"counted\":true"), std::string::npos) << off.out;
    EXPECT_FALSE(fs::exists(store));
    EXPECT_FALSE(fs::exists(state));
}

#endif

} // namespace
} // namespace kestrel::cli::test
