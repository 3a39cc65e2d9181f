// Several real `kestrel` programs on one display, against the simulated comm: a second window
// steps off the first and both name their instance in the title; once one is gone the other is
// "Kestrel升级工具" again. Driven through the X server with xdotool, looking only at the windows
// of the programs this test started; every wait polls for what it needs, up to a deadline.
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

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
    std::string title;
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

// The visible windows of process `pid` whose title starts with the program's. Only this
// test's own programs are looked at: a window another test left on the display changes nothing.
std::vector<Shown> WindowsOf(pid_t pid) {
    std::vector<Shown> windows;
    const std::string ids = Shell("xdotool search --onlyvisible --pid " + std::to_string(pid) + " 2>/dev/null");
    for (std::size_t from = 0, end; (end = ids.find('\n', from)) != std::string::npos; from = end + 1) {
        const std::string id = ids.substr(from, end - from);
        Shown shown;
        shown.title = Shell("xdotool getwindowname " + id + " 2>/dev/null");
        if (!shown.title.empty() && shown.title.back() == '\n')
            shown.title.pop_back();
        if (!shown.title.starts_with("Kestrel升级工具"))
            continue;
        const std::string geometry = Shell("xdotool getwindowgeometry " + id + " 2>/dev/null");
        const std::size_t at = geometry.find("Position: ");
        const std::size_t size = geometry.find("Geometry: ");
        if (at == std::string::npos || size == std::string::npos ||
            std::sscanf(geometry.c_str() + at + 10, "%d,%d", &shown.x, &shown.y) != 2 ||
            std::sscanf(geometry.c_str() + size + 10, "%dx%d", &shown.width, &shown.height) != 2)
            continue; // gone while it was looked at
        windows.push_back(shown);
    }
    return windows;
}

// The one window of `pid` titled `title`, if it shows exactly one Kestrel window and that is it.
std::optional<Shown> OnlyWindow(pid_t pid, const std::string &title) {
    const std::vector<Shown> windows = WindowsOf(pid);
    if (windows.size() != 1 || windows[0].title != title)
        return std::nullopt;
    return windows[0];
}

// Where instance `number`'s file says its window is ("<started> <x> <y>"); none before the
// window has been placed.
std::optional<std::pair<int, int>> RecordedPlace(const fs::path &runtime, unsigned number) {
    std::ifstream file(runtime / "kestrel" / ("instance-" + std::to_string(number)));
    long long started = 0;
    int x = 0;
    int y = 0;
    if (!(file >> started >> x >> y))
        return std::nullopt;
    return std::make_pair(x, y);
}

// A window is placed once it shows where its instance file says it is: it is mapped before its
// initialisation moves it, and records its place once it has been moved.
bool PlacedAsRecorded(const Shown &window, const fs::path &runtime, unsigned number) {
    return RecordedPlace(runtime, number) == std::make_pair(window.x, window.y);
}

std::string Describe(const std::vector<Shown> &windows) {
    std::string text;
    for (const Shown &w : windows)
        text += "[" + w.title + " at " + std::to_string(w.x) + "," + std::to_string(w.y) + "] ";
    return text.empty() ? "no window" : text;
}

// Polls until `done` holds, or the deadline.
template <class Done>
bool WaitFor(Done done, std::chrono::seconds limit = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(100ms);
    }
    return true;
}

// A `kestrel` started with `environment`, killed when the test is over.
class Program {
public:
    explicit Program(const std::vector<std::string> &environment) {
        std::vector<std::string> copies = environment;
        std::vector<char *> env;
        for (std::string &entry : copies)
            env.push_back(entry.data());
        env.push_back(nullptr);
        std::string program = KESTREL_PROGRAM;
        char *argv[] = {program.data(), nullptr};
        if (posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv, env.data()) != 0)
            pid_ = -1;
    }
    ~Program() { stop(); }
    Program(const Program &) = delete;
    Program &operator=(const Program &) = delete;

    pid_t pid() const { return pid_; }
    void stop() {
        if (pid_ <= 0)
            return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

// A private runtime folder: the instances of this test meet there and nowhere else.
struct RuntimeFolder {
    fs::path path = fs::temp_directory_path() / ("kestrel-instances-program-" + std::to_string(getpid()));
    RuntimeFolder() {
        fs::remove_all(path);
        fs::create_directories(path);
        fs::permissions(path, fs::perms::owner_all);
    }
    ~RuntimeFolder() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

TEST(InstancesProgram, ASecondWindowStepsOffTheFirstAndBothSayWhichTheyAre) {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "needs a display (xvfb-run -a)";
    ASSERT_FALSE(Shell("command -v xdotool").empty()) << "xdotool is needed";
    int screenWidth = 0;
    int screenHeight = 0;
    ASSERT_EQ(std::sscanf(Shell("xdotool getdisplaygeometry").c_str(), "%d %d", &screenWidth, &screenHeight), 2);
    const RuntimeFolder runtime;
    std::vector<std::string> environment;
    for (char **entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        if (!text.starts_with("XDG_RUNTIME_DIR=") && !text.starts_with("LD_LIBRARY_PATH=") &&
            !text.starts_with("KESTREL_SIM_"))
            environment.push_back(text);
    }
    environment.push_back("XDG_RUNTIME_DIR=" + runtime.path.string());
    environment.push_back("LD_LIBRARY_PATH=" + fs::path(KESTREL_SIM_COMM).parent_path().string());
    environment.push_back("KESTREL_SIM_ARRIVAL_MS=600000"); // no scanner comes

    Program first(environment);
    ASSERT_GT(first.pid(), 0);
    std::optional<Shown> alone;
    ASSERT_TRUE(WaitFor([&] {
        alone = OnlyWindow(first.pid(), "Kestrel升级工具");
        return alone && PlacedAsRecorded(*alone, runtime.path, 1);
    })) << "a single window keeps the plain title: "
        << Describe(WindowsOf(first.pid()));

    Program second(environment);
    ASSERT_GT(second.pid(), 0);
    std::optional<Shown> one, two;
    ASSERT_TRUE(WaitFor([&] {
        one = OnlyWindow(first.pid(), "Kestrel升级工具 [1]");
        two = OnlyWindow(second.pid(), "Kestrel升级工具 [2]");
        return one && two && PlacedAsRecorded(*two, runtime.path, 2);
    })) << "first: "
        << Describe(WindowsOf(first.pid())) << "second: " << Describe(WindowsOf(second.pid()));
    EXPECT_EQ(one->x, alone->x) << "the first stays where it was";
    EXPECT_EQ(one->y, alone->y);
    // One step right and down of the first; the screen has room for it here (at its edge the
    // step goes back to the corner).
    ASSERT_LE(alone->x + 32 + two->width, screenWidth);
    ASSERT_LE(alone->y + 32 + two->height, screenHeight);
    EXPECT_EQ(two->x, alone->x + 32);
    EXPECT_EQ(two->y, alone->y + 32);

    // Killed, the first frees its number: the second is alone and says so no more.
    const pid_t gone = first.pid();
    first.stop();
    EXPECT_TRUE(WaitFor([&] { return WindowsOf(gone).empty() && OnlyWindow(second.pid(), "Kestrel升级工具"); }))
        << "second: " << Describe(WindowsOf(second.pid()));
}

} // namespace
