// kestrel-cli and the station's store, the real program against the simulated line: the rows
// are the device events it printed, a store it cannot open ends it before any device (and is
// left as it was), a disk that fills stops the job with the count equal to the counted rows,
// and a kill -9 at any moment leaves a store that opens with a row for every shown count.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "ProgramRun.h"
#include "kestrel/store/Store.h"
#include "kestrel/testing/JsonField.h"

namespace kestrel::cli::test {
namespace {

using kestrel::testing::JsonField;

namespace fs = std::filesystem;
using store::SessionRow;

const std::string kProgram = KESTREL_CLI_PROGRAM;

// `stateHome`: the store's default folder ($XDG_STATE_HOME), else the test's own.
std::vector<std::string> LineEnvironment(const std::string &scenario, unsigned devices = 0,
                                         const std::string &stateHome = {}) {
    std::vector<std::string> add = {std::string("LD_LIBRARY_PATH=") + KESTREL_SIM_COMM_DIR,
                                    "KESTREL_SIM_PROFILE=instant", "KESTREL_SIM_SCENARIO=" + scenario};
    // With 0 the variable is left out altogether, and the inherited one is dropped below, so the
    // simulated line falls back on its own default.
    if (devices != 0)
        add.push_back("KESTREL_SIM_DEVICES=" + std::to_string(devices));
    std::vector<std::string> drop = {"LD_LIBRARY_PATH",     "KESTREL_SIM_PROFILE",    "KESTREL_SIM_SCENARIO",
                                     "KESTREL_SIM_DEVICES", "KESTREL_SIM_ARRIVAL_MS", "KESTREL_SIM_REPORT"};
    // Name and value go in together: adding without dropping could leave an inherited
    // XDG_STATE_HOME beside the new one, and with an empty `stateHome` the inherited one stays in
    // force.
    if (!stateHome.empty()) {
        add.push_back("XDG_STATE_HOME=" + stateHome);
        drop.push_back("XDG_STATE_HOME");
    }
    return EnvironmentWith(add, drop);
}

// A folder for one test, removed with its contents at the end. Tests declare it first, so objects
// made later that use the folder are destroyed before it.
struct Scratch {
    fs::path folder;
    Scratch() {
        folder = fs::temp_directory_path() /
                 ("kestrel-store-cli-" + std::to_string(::getpid()) + "-" + std::to_string(++serial));
        fs::create_directories(folder);
    }
    ~Scratch() {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }
    // Shared by all the tests in this process, so that two of them never get the same folder name.
    static inline int serial = 0;
};

// Reads all sessions after the program has ended. A failure is recorded with EXPECT, because
// ASSERT can't be used in a function that returns a value; the caller then goes on with an empty
// list, and the test is already marked as failed.
std::vector<SessionRow> Sessions(const fs::path &path) {
    std::string error;
    auto opened = store::Store::Open(path.string(), error);
    EXPECT_TRUE(opened) << error;
    std::vector<SessionRow> rows;
    if (opened) {
        EXPECT_TRUE(opened->sessions({}, rows, error)) << error;
    }
    return rows;
}

// Collects the values of the count events in the order they were printed, repeats included, by
// searching the raw text instead of parsing lines. The text after the key goes to stoul, which
// stops at the first character that is not a digit, so `2}` gives 2.
std::vector<unsigned> ShownCounts(const std::string &out) {
    std::vector<unsigned> counts;
    const std::string key = "{\"event\":\"count\",\"value\":";
    // The search result is stored in `at` within the condition, and the step moves past the key
    // just found, so the same event isn't found twice.
    for (std::size_t at = 0; (at = out.find(key, at)) != std::string::npos; at += key.size())
        counts.push_back(unsigned(std::stoul(out.substr(at + key.size()))));
    return counts;
}

// Opened as binary so that the comparison covers the file byte for byte.
std::string Bytes(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The line brings four devices while the job asks for three. The checks expect four events and
// four rows but a final count of 3, so one session is kept without being counted.
TEST(CliStore, TheRowsOfAMixedLineAreTheDeviceEventsItPrinted) {
    Scratch scratch;
    const fs::path path = scratch.folder / "records.sqlite";
    const ProgramResult r = RunProgram(kProgram, {"--json", "--devices", "3", "--store", path.string()},
                                       LineEnvironment("mixed", 4));
    ASSERT_FALSE(r.timedOut);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::vector<std::string> events;
    for (const std::string &line : r.lines())
        if (line.starts_with("{\"event\":\"device\""))
            events.push_back(line);
    // An ASSERT, because the loop below indexes `events` by row number and must not run past its
    // end.
    ASSERT_EQ(events.size(), 4u) << r.out;

    const std::vector<SessionRow> rows = Sessions(path);
    ASSERT_EQ(rows.size(), events.size());
    std::set<std::string> results;
    // Row i is compared with event i, so this also demands that the store gives the sessions back
    // in the order they were printed.
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const SessionRow &row = rows[i];
        const std::string &event = events[i];
        SCOPED_TRACE(event);
        EXPECT_EQ(row.eventJson, event);
        EXPECT_EQ(std::to_string(row.session), JsonField(event, "session"));
        EXPECT_EQ(row.time, JsonField(event, "time"));
        EXPECT_EQ(std::to_string(row.durationMs), JsonField(event, "duration_ms"));
        // The inner call returns the text of the model object, and the outer one looks up the name
        // in that.
        EXPECT_EQ(row.modelName, JsonField(JsonField(event, "model"), "name"));
        EXPECT_EQ(std::to_string(row.modelIndex), JsonField(JsonField(event, "model"), "index"));
        EXPECT_EQ(row.link, JsonField(event, "link"));
        EXPECT_EQ(row.result, JsonField(event, "result"));
        // A row without a reason has an empty optional, while the event shows null, so the empty
        // one is turned into that word before comparing.
        EXPECT_EQ(row.reason.value_or("null"), JsonField(event, "reason"));
        EXPECT_EQ(row.counted ? "true" : "false", JsonField(event, "counted"));
        EXPECT_EQ(std::to_string(row.count), JsonField(event, "count"));
        // Three states: an empty optional is null in the event, and only a set one is true or
        // false.
        EXPECT_EQ(row.verified ? (*row.verified ? "true" : "false") : "null", JsonField(event, "verified"));
        EXPECT_EQ(row.textsJson, JsonField(event, "texts"));
        EXPECT_EQ(row.job, JsonField(event, "job"));
        EXPECT_EQ(row.run, JsonField(event, "run"));
        EXPECT_EQ(row.station, JsonField(event, "station"));
        EXPECT_EQ(row.line, JsonField(event, "line"));
        EXPECT_EQ(row.programVersion, JsonField(event, "program_version"));
        // Two empty names would pass the comparison above, so the name is also required to hold
        // something.
        EXPECT_FALSE(row.station.empty());
        EXPECT_EQ(row.job.size(), 32u);
        results.insert(row.result);
    }
    // If every session ended alike, the comparisons above would have covered only one kind of row.
    EXPECT_GE(results.size(), 2u) << "a mixed line";

    std::string error;
    auto opened = store::Store::Open(path.string(), error);
    ASSERT_TRUE(opened) << error;
    std::vector<store::JobRow> jobs;
    ASSERT_TRUE(opened->jobs({}, jobs, error)) << error;
    // One job leaves two rows, its start and its end, and only the end carries the reason and the
    // final count.
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_EQ(jobs[0].event, "start");
    EXPECT_EQ(jobs[1].event, "end");
    EXPECT_EQ(jobs[1].endReason, "devices");
    EXPECT_EQ(jobs[1].count, 3u);
    EXPECT_EQ(jobs[0].job, rows[0].job);
    EXPECT_EQ(jobs[0].program, "kestrel-cli");
}

// Each case puts a file in the store's place, runs the program on it and then compares the bytes,
// so even a repair or a fresh header written into it would fail the test.
TEST(CliStore, AStoreThatCannotBeOpenedEndsTheProgramBeforeAnyDeviceAndIsLeftAsItWas) {
    Scratch scratch;
    // `bytes` is a std::string because the second case contains a NUL. That case begins with
    // SQLite's file signature, fifteen characters and the NUL, followed by 4000 filler bytes: it
    // passes for a database by its signature and is unreadable behind it. The NUL is added as a
    // separate character, since a literal converted to a string would be cut there.
    struct Case {
        const char *name;
        std::string bytes;
        const char *reason;
    } cases[] = {
        {"a text file", "line = \"a\"\n", "not an SQLite database"},
        {"a damaged store", std::string("SQLite format 3") + '\0' + std::string(4000, '\x5a'), "damaged"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = scratch.folder / (std::string(c.name) + ".sqlite");
        std::ofstream(path, std::ios::binary) << c.bytes;
        const ProgramResult r = RunProgram(kProgram, {"--json", "--devices", "1", "--store", path.string()},
                                           LineEnvironment("blank", 1));
        EXPECT_EQ(r.exitCode, 2) << r.err;
        EXPECT_NE(r.err.find("cannot open the store: " + path.string()), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
        EXPECT_EQ(r.out.find("\"device\""), std::string::npos) << r.out;
        EXPECT_EQ(Bytes(path), c.bytes);
    }
}

TEST(CliStore, WithoutTheStoreNothingIsKeptButTheRecordFile) {
    Scratch scratch;
    const fs::path record = scratch.folder / "line.jsonl";
    // The state folder is only named, not created, so it can exist later only if the program made
    // it. Both runs below use this environment.
    const std::vector<std::string> environment = LineEnvironment("blank", 2, (scratch.folder / "state").string());
    const ProgramResult r = RunProgram(kProgram, {"--devices", "2", "--no-store", "--record", record.string()},
                                       environment);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_FALSE(fs::exists(scratch.folder / "state"));
    std::ifstream lines(record);
    unsigned count = 0;
    // Each session is one line in the record file, so two devices give two lines.
    for (std::string line; std::getline(lines, line);)
        ++count;
    EXPECT_EQ(count, 2u);

    // And by default the store is in $XDG_STATE_HOME.
    const ProgramResult kept = RunProgram(kProgram, {"--devices", "1"}, environment);
    EXPECT_EQ(kept.exitCode, 0) << kept.err;
    // One row and not three: the two sessions of the run with --no-store didn't reach the default
    // store.
    EXPECT_EQ(Sessions(scratch.folder / "state" / "kestrel" / "records.sqlite").size(), 1u);
}

// A small tmpfs, unmounted however the test ends (mounting needs root).
struct SmallDisk {
    fs::path folder;
    // Set only by a successful mount, so the destructor never unmounts something it didn't mount.
    bool mounted = false;
    // The folder has to exist before the mount. At 256k the disk fills after a short run.
    explicit SmallDisk(fs::path at) : folder(std::move(at)) {
        fs::create_directories(folder);
        mounted = ::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=256k") == 0;
    }
    ~SmallDisk() {
        if (mounted)
            ::umount(folder.c_str());
    }
};

// A disk that fills during the job.
TEST(CliStore, ADiskThatFillsStopsTheJobWithTheCountEqualToTheCountedRows) {
    Scratch scratch;
    // Declared after `scratch` and therefore destroyed before it: the disk is unmounted first, and
    // then the folder can be removed. In the other order the removal would meet a mount point
    // still in use.
    SmallDisk small(scratch.folder / "disk");
    if (!small.mounted)
        GTEST_SKIP() << "no tmpfs can be mounted here (not root)";
    const fs::path &disk = small.folder;
    const fs::path path = disk / "records.sqlite";
    // Neither a --devices limit nor a device number for the simulated line is given, so the full
    // disk is what has to end the job.
    const ProgramResult r = RunProgram(kProgram, {"--json", "--store", path.string()}, LineEnvironment("blank"));
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_NE(r.err.find("cannot write the store: " + path.string()), std::string::npos) << r.err;
    EXPECT_TRUE(r.out.ends_with("\"reason\":\"failure\"}\n")) << r.out;
    const std::vector<unsigned> counts = ShownCounts(r.out);
    // Also guards counts.back() below, which must not be called on an empty vector.
    ASSERT_FALSE(counts.empty()) << "the disk was full before the first row";
    // The rows read back from a copy off the full disk (the reader needs room for its own files).
    const fs::path copy = scratch.folder / "copy.sqlite";
    // SQLite may hold the newest committed rows only in the -wal file, so it is copied as well
    // when there is one. It must carry the copy's name plus -wal, or SQLite wouldn't find it and
    // those rows would be missing.
    fs::copy_file(path, copy);
    if (fs::exists(path.string() + "-wal"))
        fs::copy_file(path.string() + "-wal", copy.string() + "-wal");
    unsigned counted = 0;
    for (const SessionRow &row : Sessions(copy))
        counted += row.counted ? 1 : 0;
    // The last count shown must equal the number of counted rows: after a last count of 57,
    // neither 56 nor 58 rows will do.
    EXPECT_EQ(counted, counts.back());
}

// All twelve runs write to the same store, so each one after the first also starts on what a
// killed run left behind.
TEST(CliStore, KilledAtAnyMomentTheStoreOpensWithARowForEveryShownCount) {
    Scratch scratch;
    const fs::path path = scratch.folder / "records.sqlite";
    // The fixed seed gives the same kill points on each run of the test with the same library, so
    // a failure can be tried again.
    std::mt19937 random(20261225);
    unsigned printedBefore = 0;
    for (int run = 0; run < 12; ++run) {
        const unsigned killAtLine = std::uniform_int_distribution<unsigned>(1, 12)(random);
        const unsigned extraMicros = std::uniform_int_distribution<unsigned>(0, 3000)(random);
        SCOPED_TRACE("run " + std::to_string(run) + ": kill -9 after output line " + std::to_string(killAtLine) +
                     " + " + std::to_string(extraMicros) + " us");
        // Lines are counted in the callback, which RunProgram calls on this same thread, so
        // neither variable needs a lock.
        unsigned lines = 0;
        bool killed = false;
        const ProgramResult r = RunProgram(kProgram, {"--json", "--store", path.string()}, LineEnvironment("blank"),
                                           std::chrono::seconds(60), [&](const std::string &, int pid) {
                                               // Lines still in the pipe after the kill keep
                                               // arriving, and `killed` makes the callback ignore
                                               // them. They are still added to r.out, so the checks
                                               // below cover them too.
                                               if (killed || ++lines < killAtLine)
                                                   return;
                                               // The program runs on during this wait, so the kill
                                               // lands at varying points in its work and not just
                                               // after a line.
                                               std::this_thread::sleep_for(std::chrono::microseconds(extraMicros));
                                               ::kill(pid, SIGKILL);
                                               killed = true;
                                           });
        // A program that ended by itself before the chosen line would prove nothing about a kill,
        // so that is a failure.
        ASSERT_TRUE(killed) << r.out << r.err;
        const std::vector<SessionRow> rows = Sessions(path);
        std::set<std::pair<std::string, unsigned>> keys;
        std::map<std::string, std::set<std::uint32_t>> countsOfJob;
        for (const SessionRow &row : rows) {
            // insert() reports false when the pair is already there. Session numbers are compared
            // together with the job, because the store holds the jobs of all the runs so far.
            EXPECT_TRUE(keys.insert({row.job, row.session}).second) << "a session twice";
            EXPECT_EQ(JsonField(row.eventJson, "session"), std::to_string(row.session)) << "a whole row";
            if (row.counted)
                countsOfJob[row.job].insert(row.count);
        }
        // This run's job is the newest; every count it showed has its counted row.
        std::size_t printed = 0;
        // Taken from the device events, as these carry the job's id. It selects this run's rows,
        // so that an equal count from an earlier run can't stand in for a missing one.
        std::string job;
        for (const std::string &line : r.lines()) {
            if (line.starts_with("{\"event\":\"device\"")) {
                ++printed;
                job = JsonField(line, "job");
            }
        }
        for (unsigned count : ShownCounts(r.out)) {
            // Zero is shown when nothing has been counted yet, so there is no row to look for.
            if (count != 0) {
                EXPECT_EQ(countsOfJob[job].count(count), 1u) << "count " << count << " has no row";
            }
        }
        // Every printed session has its row; the one under way at the kill may have one too.
        EXPECT_GE(rows.size(), printedBefore + printed);
        // With 5 rows from before and 3 device events printed, 8 or 9 rows are accepted.
        EXPECT_LE(rows.size(), printedBefore + printed + 1);
        // Takes the rows actually found, not the events printed, so that an extra row of this run
        // doesn't use up the one allowed in the next.
        printedBefore = unsigned(rows.size());
    }
}

} // namespace
} // namespace kestrel::cli::test
