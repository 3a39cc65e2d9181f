// How Kestrel windows find each other: numbered instance locks in a folder, the title while
// several run, the place a new window takes. No display.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include "kestrel/app/Instances.h"

namespace kestrel::app {
namespace {

namespace fs = std::filesystem;

struct Folder {
    fs::path path = fs::temp_directory_path() / ("kestrel-instances-" + std::to_string(::getpid()));
    Folder() { fs::remove_all(path); }
    ~Folder() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

// When the instance in `file` started, as its file says (ns since the epoch of the system clock).
long long StartRecorded(const fs::path &file) {
    std::ifstream in(file);
    long long started = 0;
    in >> started;
    return started;
}

// Waits until the system clock reads later than `nanos`; false if it has not within 10 s.
bool ClockPassed(long long nanos) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    const auto now = [] {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
    while (now() <= nanos) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return true;
}

TEST(Instances, EachTakesTheLowestFreeNumberAndCountsTheOthers) {
    Folder folder;
    auto first = InstanceClaim::take(folder.path.string());
    ASSERT_TRUE(first);
    EXPECT_EQ(first->number(), 1u);
    EXPECT_EQ(first->running(), 1u);
    auto second = InstanceClaim::take(folder.path.string());
    auto third = InstanceClaim::take(folder.path.string());
    ASSERT_TRUE(second && third);
    EXPECT_EQ(second->number(), 2u);
    EXPECT_EQ(third->number(), 3u);
    EXPECT_EQ(first->running(), 3u);
    second.reset(); // its window closed: its number is free again
    EXPECT_EQ(third->running(), 2u);
    auto fourth = InstanceClaim::take(folder.path.string());
    ASSERT_TRUE(fourth);
    EXPECT_EQ(fourth->number(), 2u);
    EXPECT_EQ((fs::status(folder.path).permissions() & fs::perms::all), fs::perms::owner_all);
}

TEST(Instances, NineAtMostThenTheWindowRunsAsASingleOne) {
    Folder folder;
    std::vector<std::unique_ptr<InstanceClaim>> claims;
    for (unsigned i = 0; i < kMostInstances; ++i)
        claims.push_back(InstanceClaim::take(folder.path.string()));
    EXPECT_EQ(claims.back()->number(), kMostInstances);
    EXPECT_FALSE(InstanceClaim::take(folder.path.string()));
    EXPECT_FALSE(InstanceClaim::take("")) << "no folder to meet in";
}

TEST(Instances, AKilledInstanceFreesItsNumberAtOnce) {
    Folder folder;
    auto mine = InstanceClaim::take(folder.path.string());
    ASSERT_TRUE(mine);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto claim = InstanceClaim::take(folder.path.string());
        const char number = claim ? char('0' + claim->number()) : '0';
        (void)!::write(ready[1], &number, 1);
        for (;;)
            ::pause();
    }
    char number = 0;
    ASSERT_EQ(::read(ready[0], &number, 1), 1);
    EXPECT_EQ(number, '2');
    EXPECT_EQ(mine->running(), 2u);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_EQ(mine->running(), 1u);
    auto next = InstanceClaim::take(folder.path.string());
    ASSERT_TRUE(next);
    EXPECT_EQ(next->number(), 2u);
    ::close(ready[0]);
    ::close(ready[1]);
}

TEST(Instances, ANewWindowStepsOffTheLastStartedOne) {
    Folder folder;
    auto first = InstanceClaim::take(folder.path.string());
    auto second = InstanceClaim::take(folder.path.string());
    EXPECT_FALSE(second->lastOthersPlace()) << "the first has not said where it is";
    first->recordPlace({100, 50});
    EXPECT_EQ(second->lastOthersPlace(), (WindowPlace{100, 50}));
    // The third must start later than the second by the clock the files record: wait, bounded,
    // until that clock has passed the second's recorded start (the first field of its file).
    const long long secondStarted = StartRecorded(folder.path / "instance-2");
    ASSERT_GT(secondStarted, 0) << "the second's file says when it started";
    ASSERT_TRUE(ClockPassed(secondStarted)) << "the clock stands still";
    auto third = InstanceClaim::take(folder.path.string());
    second->recordPlace({132, 82});
    EXPECT_EQ(third->lastOthersPlace(), (WindowPlace{132, 82})) << "the one started last, not the lowest number";
    EXPECT_EQ(first->lastOthersPlace(), (WindowPlace{132, 82}));
    second.reset();
    EXPECT_EQ(third->lastOthersPlace(), (WindowPlace{100, 50})) << "a closed window is no one to step from";
}

// A window records its place again once a second, the same place while it is not moved; a
// window started meanwhile must find that place whenever it looks, or it does not step off and
// lies exactly on the other.
TEST(Instances, APlaceRecordedAgainIsAlwaysThereForTheNextOneToRead) {
    Folder folder;
    auto first = InstanceClaim::take(folder.path.string());
    auto second = InstanceClaim::take(folder.path.string());
    ASSERT_TRUE(first && second);
    first->recordPlace({325, 244});
    std::atomic<bool> done{false};
    std::thread window([&] {
        while (!done)
            first->recordPlace({325, 244});
    });
    int missed = 0;
    for (int look = 0; look < 20000; ++look)
        missed += second->lastOthersPlace() != WindowPlace{325, 244};
    done = true;
    window.join();
    EXPECT_EQ(missed, 0) << "looks of 20000 that did not find the place";
}

TEST(Instances, TitleAndPlace) {
    EXPECT_EQ(InstanceTitle("Kestrel升级工具", 1, 1), "Kestrel升级工具");
    EXPECT_EQ(InstanceTitle("Kestrel升级工具", 3, 1), "Kestrel升级工具") << "alone, whatever its number";
    EXPECT_EQ(InstanceTitle("Kestrel升级工具", 1, 2), "Kestrel升级工具 [1]");
    EXPECT_EQ(InstanceTitle("Kestrel升级工具", 2, 2), "Kestrel升级工具 [2]");

    const ScreenArea area{0, 0, 1280, 1024};
    struct Case {
        WindowPlace last;
        WindowPlace expected;
    };
    for (const Case &c : std::vector<Case>{
             {{100, 100}, {132, 132}}, // one step right and down
             {{800, 100}, {0, 132}},   // its right edge would leave the screen
             {{100, 600}, {132, 0}},   // its bottom edge would
             {{900, 700}, {0, 0}},     // both
             {{-500, 100}, {0, 132}},  // the last window is off the screen's left
         }) {
        SCOPED_TRACE(std::to_string(c.last.x) + "," + std::to_string(c.last.y));
        EXPECT_EQ(OffsetPlace(c.last, 500, 400, area), c.expected);
    }
    EXPECT_EQ(OffsetPlace({1940, 100}, 500, 400, {1920, 0, 1920, 1080}), (WindowPlace{1972, 132})) << "a second screen";
    // No place overflows the step (UBSan would say so).
    EXPECT_EQ(OffsetPlace({INT_MAX, INT_MAX}, INT_MAX, INT_MAX, area), (WindowPlace{0, 0}));
    EXPECT_EQ(OffsetPlace({INT_MIN, INT_MIN}, 500, 400, {INT_MAX - 100, 0, INT_MAX, 1080}),
              (WindowPlace{INT_MAX - 100, 0}));
}

// An instance file may hold any numbers: what is read back is clamped to where a screen can be.
TEST(Instances, APlaceFarOffAnyScreenIsClampedAsItIsRead) {
    Folder folder;
    auto first = InstanceClaim::take(folder.path.string());
    auto second = InstanceClaim::take(folder.path.string());
    first->recordPlace({INT_MAX, INT_MIN});
    EXPECT_EQ(second->lastOthersPlace(), (WindowPlace{kFarthestPlace, -kFarthestPlace}));
    const fs::path file = folder.path / "instance-1";
    std::ofstream(file, std::ios::binary | std::ios::trunc) << "1 99999999999999999999 -4294967296\n";
    EXPECT_EQ(second->lastOthersPlace(), (WindowPlace{kFarthestPlace, -kFarthestPlace}));
}

} // namespace
} // namespace kestrel::app
