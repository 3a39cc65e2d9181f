// kestrel-cli.exe as an operator's Windows PC runs it: in a folder of its own, beside a
// comm.dll that LoadLibraryW finds there (the real one, the simulated production line's, an
// incomplete one, or none).
#include <gtest/gtest.h>

#include "ProgramFolder.h"
#include "kestrel/testing/JsonField.h"

#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using kestrel::testing::JsonField;

using namespace kestrel::wintest;

// Longer than any run here takes; a program still running then has hung and is ended.
constexpr DWORD kRunBoundMs = 120000;

struct ProgramResult {
    bool finished = false;
    DWORD exitCode = 0;
    std::string out;
    std::string err;
};

// A folder holding kestrel-cli.exe and, when given, a comm.dll; the program starts in that folder,
// or with `workingCommDll` in a folder of its own holding that comm.dll.
class Bench {
public:
    explicit Bench(const char *commDll, const char *workingCommDll = nullptr)
        : folder_(KESTREL_CLI_PROGRAM, "kestrel-cli.exe", "kestrel-win-", commDll, workingCommDll) {}

    fs::path file(const char *name) const { return folder_.file(name); }

    // Runs the program with `arguments`; its output goes to files, so no pipe can fill up.
    ProgramResult run(const std::string &arguments) const {
        ProgramResult result;
        SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        const fs::path outFile = folder_.file("out.txt");
        const fs::path errFile = folder_.file("err.txt");
        HANDLE out = CreateFileW(outFile.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
        HANDLE err = CreateFileW(errFile.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
        EXPECT_NE(out, INVALID_HANDLE_VALUE);
        EXPECT_NE(err, INVALID_HANDLE_VALUE);
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
        startup.hStdOutput = out;
        startup.hStdError = err;
        const fs::path &program = folder_.program();
        std::wstring commandLine = L"\"" + program.wstring() + L"\" " +
                                   std::wstring(arguments.begin(), arguments.end());
        PROCESS_INFORMATION process{};
        const std::wstring workingFolder = folder_.working().wstring();
        const BOOL started = CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                            workingFolder.c_str(), &startup, &process);
        CloseHandle(out);
        CloseHandle(err);
        EXPECT_TRUE(started) << "CreateProcessW failed: " << GetLastError();
        if (!started)
            return result;
        result.finished = WaitForSingleObject(process.hProcess, kRunBoundMs) == WAIT_OBJECT_0;
        if (!result.finished) {
            TerminateProcess(process.hProcess, 99);
            WaitForSingleObject(process.hProcess, INFINITE);
        }
        GetExitCodeProcess(process.hProcess, &result.exitCode);
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
        result.out = ReadWhole(outFile);
        result.err = ReadWhole(errFile);
        return result;
    }

private:
    ProgramFolder folder_;
};

// The simulated line's settings reach the simulated comm.dll through the environment the
// program inherits.
void setLine(const char *scenario, const fs::path &report, const char *arrivalMs) {
    _putenv_s("KESTREL_SIM_PROFILE", "instant");
    _putenv_s("KESTREL_SIM_SCENARIO", scenario);
    _putenv_s("KESTREL_SIM_ARRIVAL_MS", arrivalMs);
    _putenv_s("KESTREL_SIM_REPORT", report.string().c_str());
}

// The scanner holds the shipped model's image row 7 and the page of its defaults (checked by
// the simulated line against the catalogue) and has left its bootloader.
bool updatedAsTheCatalogueSays(const std::string &scanner) {
    return scanner.find(" finished=yes ") != std::string::npos &&
           scanner.find(" firmware=7 page=defaults:7 ") != std::string::npos &&
           scanner.find(" verified=yes") != std::string::npos;
}

TEST(KestrelCliExe, UpdatesSimulatedScannersThroughTheSimulatedCommDll) {
    Bench bench(KESTREL_SIM_COMM_DLL);
    const fs::path report = bench.file("line-report.txt");
    setLine("blank", report, "0");
    const ProgramResult r = bench.run("--devices 2");
    ASSERT_TRUE(r.finished) << r.out << r.err;
    EXPECT_EQ(r.exitCode, 0u) << r.err;
    EXPECT_NE(r.out.find("ended (devices): 2 counted"), std::string::npos) << r.out;

    const std::vector<std::string> scanners = LinesOf(ReadWhole(report));
    ASSERT_GE(scanners.size(), 2u) << r.out << r.err;
    EXPECT_TRUE(updatedAsTheCatalogueSays(scanners[0])) << scanners[0];
    EXPECT_TRUE(updatedAsTheCatalogueSays(scanners[1])) << scanners[1];
}

TEST(KestrelCliExe, WithTheRealCommDllAndNoScannerTheJobPollsQuietlyUntilItsTimeOut) {
    Bench bench(KESTREL_COMM_DLL);
    const ProgramResult r = bench.run("--json --devices 1 --timeout 1.5");
    ASSERT_TRUE(r.finished) << r.out << r.err;
    EXPECT_EQ(r.exitCode, 1u) << r.err;
    EXPECT_TRUE(r.err.empty()) << r.err;
    const std::vector<std::string> events = LinesOf(r.out);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), "{\"event\":\"end\",\"count\":0,\"reason\":\"timeout\"}");
    // Wine's mouse and keyboard were looked at every 200 ms and never taken for a scanner.
    EXPECT_EQ(r.out.find("发现设备"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("\"event\":\"count\""), std::string::npos) << r.out;
}

TEST(KestrelCliExe, WithoutACompleteCommDllItSaysSoAndExits3) {
    const struct {
        const char *name;
        const char *commDll;
        const char *workingCommDll;
    } cases[] = {{"no comm.dll", nullptr, nullptr},
                 {"comm.dll without GetErrorCode", KESTREL_INCOMPLETE_COMM_DLL, nullptr},
                 {"a comm.dll only in the working folder", nullptr, KESTREL_SIM_COMM_DLL}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Bench bench(c.commDll, c.workingCommDll);
        const ProgramResult r = bench.run("--json");
        ASSERT_TRUE(r.finished);
        EXPECT_EQ(r.exitCode, 3u) << r.err;
        EXPECT_EQ(LinesOf(r.err), std::vector<std::string>{"未发现comm.dll"});
        EXPECT_EQ(LinesOf(r.out), std::vector<std::string>{"{\"event\":\"end\",\"count\":0,\"reason\":\"no-comm\"}"});
    }
}

} // namespace

namespace {

TEST(KestrelCliExe, ParallelRunsTwoWorkersAndMergesTheirOutput) {
    // The shared simulated line is POSIX only: here each worker has a line of its own, of two
    // scanners, so the four devices are two of each worker's whichever starts first.
    Bench bench(KESTREL_SIM_COMM_DLL);
    setLine("blank", bench.file("parallel-report.txt"), "0");
    _putenv_s("KESTREL_SIM_DEVICES", "2");
    const ProgramResult r = bench.run("--parallel 2 --devices 4 --json --timeout 60");
    _putenv_s("KESTREL_SIM_DEVICES", "");
    ASSERT_TRUE(r.finished) << r.out << r.err;
    EXPECT_EQ(r.exitCode, 0u) << r.err;
    const std::vector<std::string> lines = LinesOf(r.out);
    ASSERT_FALSE(lines.empty());
    std::set<std::string> slots;
    unsigned ends = 0;
    for (const std::string &line : lines) {
        SCOPED_TRACE(line);
        if (line.starts_with("{\"event\":\"count\","))
            continue;
        if (line.starts_with("{\"event\":\"end\",")) {
            ++ends;
            continue;
        }
        const std::size_t at = line.rfind(",\"slot\":");
        ASSERT_NE(at, std::string::npos);
        slots.insert(line.substr(at + 8, 1));
    }
    EXPECT_EQ(slots, (std::set<std::string>{"1", "2"}));
    EXPECT_EQ(ends, 1u);
    EXPECT_EQ(lines.back(), "{\"event\":\"end\",\"count\":4,\"reason\":\"devices\"}");
}

TEST(KestrelCliExe, AParallelWorkerThatCannotRunEndsTheRunWithItsExitCode) {
    Bench bench(nullptr);
    const ProgramResult r = bench.run("--parallel 2 --json");
    ASSERT_TRUE(r.finished) << r.out << r.err;
    EXPECT_EQ(r.exitCode, 3u) << r.err;
    EXPECT_NE(r.err.find("[1] 未发现comm.dll"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("[2] 未发现comm.dll"), std::string::npos) << r.err;
    EXPECT_EQ(LinesOf(r.out), std::vector<std::string>{"{\"event\":\"end\",\"count\":0,\"reason\":\"no-comm\"}"});
}

} // namespace

namespace {

// %LOCALAPPDATA% for one test, the prefix's own again afterwards.
class LocalAppData {
public:
    explicit LocalAppData(const fs::path &folder) {
        const char *kept = std::getenv("LOCALAPPDATA");
        saved_ = kept != nullptr ? kept : "";
        _putenv_s("LOCALAPPDATA", folder.string().c_str());
    }
    ~LocalAppData() { _putenv_s("LOCALAPPDATA", saved_.c_str()); }
    LocalAppData(const LocalAppData &) = delete;
    LocalAppData &operator=(const LocalAppData &) = delete;

private:
    std::string saved_;
};

TEST(KestrelCliExe, KeepsItsRecordAsJsonLinesInLocalAppDataByDefault) {
    Bench bench(KESTREL_SIM_COMM_DLL);
    setLine("blank", bench.file("line-report.txt"), "0");
    const LocalAppData local(bench.file("local"));
    const ProgramResult r = bench.run("--json --devices 2");
    ASSERT_TRUE(r.finished) << r.out << r.err;
    EXPECT_EQ(r.exitCode, 0u) << r.err;
    const std::vector<std::string> printed = LinesOf(r.out);

    // One whole line per session, each as printed, ended by "\n"; station + job + session
    // names it, and the job is the one of this run.
    const std::string record = ReadWhole(bench.file("local") / "Kestrel" / "records.jsonl");
    ASSERT_TRUE(record.ends_with("}\n")) << record;
    const std::vector<std::string> lines = LinesOf(record);
    ASSERT_EQ(lines.size(), 2u) << record;
    std::set<std::string> sessions, jobs;
    for (const std::string &line : lines) {
        SCOPED_TRACE(line);
        EXPECT_TRUE(line.starts_with("{\"event\":\"device\",")) << line;
        EXPECT_EQ(line.find('\r'), std::string::npos);
        EXPECT_NE(std::find(printed.begin(), printed.end(), line), printed.end()) << "printed as recorded";
        EXPECT_NE(JsonField(line, "station"), "<absent>");
        EXPECT_FALSE(JsonField(line, "station").empty());
        EXPECT_EQ(JsonField(line, "result"), "updated");
        EXPECT_EQ(JsonField(line, "counted"), "true");
        jobs.insert(JsonField(line, "job"));
        sessions.insert(JsonField(line, "session"));
    }
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs.begin()->size(), 32u);
    EXPECT_EQ(sessions.size(), 2u);

    // A second run appends its own lines under a job of its own.
    const ProgramResult again = bench.run("--json --devices 1");
    EXPECT_EQ(again.exitCode, 0u) << again.err;
    const std::vector<std::string> after = LinesOf(ReadWhole(bench.file("local") / "Kestrel" / "records.jsonl"));
    ASSERT_EQ(after.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(after.begin(), after.begin() + 2), lines);
    EXPECT_NE(JsonField(after[2], "job"), *jobs.begin());
}

TEST(KestrelCliExe, ARecordThatCannotBeOpenedEndsTheProgramWith2BeforeAnyDevice) {
    Bench bench(KESTREL_SIM_COMM_DLL);
    const fs::path report = bench.file("line-report.txt");
    setLine("blank", report, "0");
    const LocalAppData local(bench.file("local"));
    const fs::path record = bench.file("local") / "Kestrel" / "records.jsonl";
    fs::create_directories(record.parent_path());
    const std::string kept = "{\"event\":\"device\",\"session\":1}\n";
    std::ofstream(record, std::ios::binary) << kept;
    // Another program holds the record and shares it with nobody.
    HANDLE held = CreateFileW(record.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    const ProgramResult r = bench.run("--json --devices 1");
    CloseHandle(held);
    ASSERT_TRUE(r.finished) << r.out << r.err;
    EXPECT_EQ(r.exitCode, 2u) << r.err;
    EXPECT_NE(r.err.find("cannot open the record file '" + record.string() + "'"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("\"device\""), std::string::npos) << r.out;
    EXPECT_EQ(ReadWhole(record), kept) << "the record is left as it was";
    for (const std::string &scanner : LinesOf(ReadWhole(report)))
        EXPECT_NE(scanner.find(" requests=0 "), std::string::npos) << "a scanner was touched: " << scanner;

    // A folder where the record should be is no record either.
    const LocalAppData other(bench.file("other"));
    fs::create_directories(bench.file("other") / "Kestrel" / "records.jsonl");
    const ProgramResult folder = bench.run("--json --devices 1");
    EXPECT_EQ(folder.exitCode, 2u) << folder.err;
    EXPECT_NE(folder.err.find("cannot open the record file"), std::string::npos) << folder.err;
    EXPECT_TRUE(fs::is_directory(bench.file("other") / "Kestrel" / "records.jsonl"));
}

} // namespace
