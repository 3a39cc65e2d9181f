// The real program, started beside no comm library or beside one that lacks an entry point:
// it shows "未发现comm.dll", waits for the operator to confirm, and then ends by itself; with a
// bad station file it shows its box before the window, touches no scanner and ends with 2.
// Driven through the X server with xdotool.
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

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

// The first visible window of process `pid` with this exact title, as an X window id.
std::string FindWindow(pid_t pid, const std::string &title) {
    const std::string ids = Shell("xdotool search --onlyvisible --pid " + std::to_string(pid) + " 2>/dev/null");
    for (std::size_t from = 0, end; (end = ids.find('\n', from)) != std::string::npos; from = end + 1) {
        const std::string id = ids.substr(from, end - from);
        if (Shell("xdotool getwindowname " + id + " 2>/dev/null") == title + "\n")
            return id;
    }
    return {};
}

// Waits for the child to end; -1 when it is still running after `limit`.
int WaitForExit(pid_t child, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (waitpid(child, &status, WNOHANG) == child)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        std::this_thread::sleep_for(20ms);
    }
    return -1;
}

class ProgramStartTest : public ::testing::TestWithParam<const char *> {};

TEST_P(ProgramStartTest, MissingCommIsReportedAndTheProgramEndsAfterConfirmation) {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "needs a display (xvfb-run -a)";
    ASSERT_FALSE(Shell("command -v xdotool").empty()) << "xdotool is needed";
    const fs::path dir = fs::temp_directory_path() / ("kestrel-start-" + std::to_string(getpid()) + GetParam());
    fs::remove_all(dir);
    fs::create_directories(dir);
    fs::copy_file(KESTREL_PROGRAM, dir / "kestrel");
    if (std::string(GetParam()) == "incomplete")
        fs::copy_file(KESTREL_INCOMPLETE_COMM, dir / "libcomm.so");

    // Nothing but the folder beside the program may offer a libcomm.so.
    unsetenv("LD_LIBRARY_PATH");
    const std::string program = (dir / "kestrel").string();
    char *argv[] = {const_cast<char *>(program.c_str()), nullptr};
    pid_t child = 0;
    ASSERT_EQ(posix_spawn(&child, program.c_str(), nullptr, nullptr, argv, environ), 0);

    // The message box carries the program's name as its caption.
    std::string box;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while ((box = FindWindow(child, "kestrel")).empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    const bool shown = !box.empty();
    EXPECT_TRUE(shown) << "no message box";
    EXPECT_EQ(WaitForExit(child, 500ms), -1) << "the program must wait for the confirmation";
    if (shown)
        Shell("xdotool windowfocus --sync " + box + " key Return");
    const int status = WaitForExit(child, 60s);
    if (status == -1) {
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
    }
    EXPECT_EQ(status, 0) << "the program did not end after the confirmation";
    fs::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Comm, ProgramStartTest, ::testing::Values("absent", "incomplete"));

TEST(ProgramStationFile, ABadStationFileIsShownInABoxBeforeTheWindowAndEndsTheProgramWith2) {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "needs a display (xvfb-run -a)";
    ASSERT_FALSE(Shell("command -v xdotool").empty()) << "xdotool is needed";
    const fs::path dir = fs::temp_directory_path() / ("kestrel-station-" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "config" / "kestrel");
    fs::copy_file(KESTREL_PROGRAM, dir / "kestrel");
    // The simulated line beside it, with scanners waiting: the box must come before any of it.
    fs::copy_file(KESTREL_SIM_COMM, dir / "libcomm.so");
    const fs::path report = dir / "line-report.txt";
    setenv("KESTREL_SIM_PROFILE", "instant", 1);
    setenv("KESTREL_SIM_SCENARIO", "blank", 1);
    setenv("KESTREL_SIM_REPORT", report.c_str(), 1);
    std::ofstream(dir / "config" / "kestrel" / "station.toml")
        << "[station]\nname = \"bench\"\n[job]\nverify = \"yes\"\n";
    const char *config = std::getenv("XDG_CONFIG_HOME");
    const std::string testsConfig = config != nullptr ? config : "";
    setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    unsetenv("LD_LIBRARY_PATH");

    const std::string program = (dir / "kestrel").string();
    char *argv[] = {const_cast<char *>(program.c_str()), nullptr};
    pid_t child = 0;
    ASSERT_EQ(posix_spawn(&child, program.c_str(), nullptr, nullptr, argv, environ), 0);
    std::string box;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while ((box = FindWindow(child, "kestrel")).empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    const bool shown = !box.empty();
    EXPECT_TRUE(shown) << "no message box";
    EXPECT_EQ(WaitForExit(child, 500ms), -1) << "the program must wait for the confirmation";
    // The box is the program's only window: the main window was never built.
    const std::string windows = Shell("xdotool search --onlyvisible --pid " + std::to_string(child) + " 2>/dev/null");
    EXPECT_EQ(windows, box + "\n");
    if (const char *shot = std::getenv("KESTREL_STATION_BOX_SHOT"))
        Shell(std::string("import -window root '") + shot + "'");
    if (shown)
        Shell("xdotool windowfocus --sync " + box + " key Return");
    const int status = WaitForExit(child, 60s);
    if (status == -1) {
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
    }
    EXPECT_EQ(status, 2) << "the program did not end with 2 after the confirmation";
    // comm was never loaded, so the line wrote no report: no scanner was touched.
    EXPECT_FALSE(fs::exists(report)) << std::ifstream(report).rdbuf();
    setenv("XDG_CONFIG_HOME", testsConfig.c_str(), 1);
    fs::remove_all(dir);
}

} // namespace
