// The window's record: a store that cannot be opened is a box and the window ends before any
// device is touched (the file left as it was); the sessions of a job are rows of the store,
// with the job's start and end.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "WindowHarness.h"
#include "kestrel/app/WindowRecord.h"
#include "kestrel/store/Store.h"

namespace kestrel::test {
namespace {

namespace fs = std::filesystem;

// Runs the real window against a private record store and judges it by what is left on disk. SetUp
// points XDG_STATE_HOME at a temporary directory, which has to happen before Open so that the
// window finds its store there. One test plants a file that is no database at that path; the other
// runs and stops a job, closes the window, and only then opens the store itself to compare its
// rows with the hub's count.
class RecordTest : public WindowTest {
protected:
    void SetUp() override {
        const char *kept = std::getenv("XDG_STATE_HOME");
        // Copied because setenv may invalidate the pointer getenv returned; nullopt keeps "was
        // unset" apart from "was set but empty".
        saved_ = kept ? std::optional<std::string>(kept) : std::nullopt;
        state_ = fs::temp_directory_path() / ("kestrel-window-record-" + std::to_string(::getpid()));
        fs::create_directories(state_ / "kestrel");
        ::setenv("XDG_STATE_HOME", state_.c_str(), 1);
    }
    void TearDown() override {
        // The base teardown goes first, while the variable and the directory still stand; the
        // directory goes last.
        WindowTest::TearDown();
        if (saved_)
            ::setenv("XDG_STATE_HOME", saved_->c_str(), 1);
        else
            ::unsetenv("XDG_STATE_HOME");
        fs::remove_all(state_);
    }
    void OpenOnTheFakeLink() {
        Open([](Hub &hub) {
            hub.useLinkFunctions(FakeLink());
            hub.setLinkSteps(&SucceedingSteps(), &SucceedingSteps());
        });
    }
    fs::path storePath() const { return state_ / "kestrel" / "records.sqlite"; }

    fs::path state_;
    std::optional<std::string> saved_;
};

TEST_F(RecordTest, AStoreThatCannotBeOpenedIsABoxAndTheWindowEnds) {
    const std::string bytes = "station = \"a\"\n";
    // The temporary stream closes at the end of this statement, so all 14 bytes are on disk before
    // the window opens.
    std::ofstream(storePath(), std::ios::binary) << bytes;
    OpenOnTheFakeLink();
    ASSERT_TRUE(PumpUntil([&] { return dialog->closed(); })) << "the window did not end";
    ASSERT_EQ(messages.size(), 1u);
    const std::u16string first = app::RecordOpenFailedText("");
    EXPECT_EQ(messages[0].text.substr(0, first.size()), first);
    EXPECT_NE(messages[0].text.find(Utf16FromUtf8(storePath().string())), std::u16string::npos);
    EXPECT_EQ(messages[0].kind, MessageBoxKind::Ok);
    EXPECT_EQ(g_openCalls.load(), 0) << "no device is touched";
    std::ifstream in(storePath(), std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), bytes);
}

TEST_F(RecordTest, TheJobsSessionsAreRowsOfTheStore) {
    OpenOnTheFakeLink();
    Click(IDC_START);
    ASSERT_TRUE(PumpUntil([&] { return text(IDC_COUNT) == "2"; })) << "count box: " << text(IDC_COUNT);
    Click(IDC_START);
    ASSERT_TRUE(PumpUntil([&] { return !dialog->hub().jobRunning() && !dialog->pending(); }));
    PumpFor(std::chrono::milliseconds(50)); // the job's end reaches the UI thread
    // Read after the job has ended and before the window closes: more devices may have been
    // counted since the box read 2.
    const std::uint32_t count = dialog->hub().count();
    CloseAndWait();
    EXPECT_TRUE(messages.empty());

    std::string error;
    auto opened = store::Store::Open(storePath().string(), error);
    ASSERT_TRUE(opened) << error;
    std::vector<store::SessionRow> rows;
    ASSERT_TRUE(opened->sessions({}, rows, error)) << error;
    // Sessions that were not counted may have rows too: 3 rows with one uncounted match a count of
    // 2.
    unsigned counted = 0;
    for (const store::SessionRow &row : rows)
        counted += row.counted ? 1 : 0;
    EXPECT_EQ(counted, count) << "every counted device has its row";
    EXPECT_GE(rows.size(), std::size_t(count));
    std::vector<store::JobRow> jobs;
    ASSERT_TRUE(opened->jobs({}, jobs, error)) << error;
    // One job makes two rows, its start and then its end.
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_EQ(jobs[0].event, "start");
    EXPECT_EQ(jobs[0].program, "kestrel");
    EXPECT_EQ(jobs[1].event, "end");
    EXPECT_EQ(jobs[1].endReason, "stopped");
    EXPECT_EQ(jobs[1].count, count);
    for (const store::SessionRow &row : rows)
        EXPECT_EQ(row.job, jobs[0].job);
}

} // namespace
} // namespace kestrel::test
