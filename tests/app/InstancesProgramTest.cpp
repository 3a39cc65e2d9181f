// Several real `kestrel` programs on one display, against the simulated comm: a second window
// steps off the first and both name their instance in the title; once one is gone the other is
// "Kestrel升级工具" again. Driven through the X server with xdotool; every wait polls for what
// it needs, up to a deadline.
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <map>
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

struct Shown {
    int x = 0;
    int y = 0;
};

// The visible windows whose title starts with the program's, by title.
std::map<std::string, Shown> KestrelWindows() {
    std::map<std::string, Shown> windows;
    const std::string ids = Shell("xdotool search --onlyvisible --name '^Kestrel' 2>/dev/null");
    for (std::size_t from = 0, end; (end = ids.find('\n', from)) != std::string::npos; from = end + 1) {
        const std::string id = ids.substr(from, end - from);
        std::string name = Shell("xdotool getwindowname " + id + " 2>/dev/null");
        if (!name.empty() && name.back() == '\n')
            name.pop_back();
        if (!name.starts_with("Kestrel升级工具"))
            continue;
        Shown shown;
        const std::string geometry = Shell("xdotool getwindowgeometry " + id + " 2>/dev/null");
        std::sscanf(geometry.c_str() + std::min(geometry.size(), geometry.find("Position: ") + 10), "%d,%d", &shown.x,
                    &shown.y);
        windows[name] = shown;
    }
    return windows;
}

// Polls until `wanted` holds for the set of windows, or the deadline.
template <class Wanted>
std::map<std::string, Shown> WaitForWindows(Wanted wanted, std::chrono::seconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::map<std::string, Shown> windows = KestrelWindows();
    while (!wanted(windows) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(100ms);
        windows = KestrelWindows();
    }
    return windows;
}

pid_t Start(const std::vector<std::string> &environment) {
    std::vector<char *> env;
    std::vector<std::string> copies = environment;
    for (std::string &entry : copies)
        env.push_back(entry.data());
    env.push_back(nullptr);
    std::string program = KESTREL_PROGRAM;
    char *argv[] = {program.data(), nullptr};
    pid_t child = -1;
    posix_spawn(&child, program.c_str(), nullptr, nullptr, argv, env.data());
    return child;
}

void Stop(pid_t child) {
    if (child <= 0)
        return;
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
}

TEST(InstancesProgram, ASecondWindowStepsOffTheFirstAndBothSayWhichTheyAre) {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "needs a display (xvfb-run -a)";
    ASSERT_FALSE(Shell("command -v xdotool").empty()) << "xdotool is needed";
    ASSERT_TRUE(KestrelWindows().empty()) << "another Kestrel window is on this display";
    const fs::path runtime = fs::temp_directory_path() / ("kestrel-instances-program-" + std::to_string(getpid()));
    fs::remove_all(runtime);
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    std::vector<std::string> environment;
    for (char **entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        if (!text.starts_with("XDG_RUNTIME_DIR=") && !text.starts_with("LD_LIBRARY_PATH=") &&
            !text.starts_with("KESTREL_SIM_"))
            environment.push_back(text);
    }
    environment.push_back("XDG_RUNTIME_DIR=" + runtime.string());
    environment.push_back("LD_LIBRARY_PATH=" + fs::path(KESTREL_SIM_COMM).parent_path().string());
    environment.push_back("KESTREL_SIM_ARRIVAL_MS=600000"); // no scanner comes

    const pid_t first = Start(environment);
    auto windows = WaitForWindows([](const auto &w) { return w.count("Kestrel升级工具") == 1; });
    ASSERT_EQ(windows.size(), 1u);
    ASSERT_TRUE(windows.count("Kestrel升级工具")) << "a single window keeps the plain title";
    const Shown alone = windows.at("Kestrel升级工具");

    const pid_t second = Start(environment);
    windows = WaitForWindows(
        [](const auto &w) { return w.count("Kestrel升级工具 [1]") && w.count("Kestrel升级工具 [2]"); });
    EXPECT_EQ(windows.size(), 2u);
    ASSERT_TRUE(windows.count("Kestrel升级工具 [1]") && windows.count("Kestrel升级工具 [2]"));
    const Shown one = windows.at("Kestrel升级工具 [1]");
    const Shown two = windows.at("Kestrel升级工具 [2]");
    EXPECT_EQ(one.x, alone.x);
    EXPECT_EQ(one.y, alone.y);
    EXPECT_TRUE(two.x != one.x && two.y != one.y)
        << "the second does not cover the first exactly: " << two.x << "," << two.y;

    // Killed, the first frees its number: the second is alone and says so no more.
    Stop(first);
    windows = WaitForWindows([](const auto &w) { return w.size() == 1 && w.count("Kestrel升级工具"); });
    EXPECT_EQ(windows.size(), 1u);
    EXPECT_TRUE(windows.count("Kestrel升级工具"));
    Stop(second);
    fs::remove_all(runtime);
}

} // namespace
