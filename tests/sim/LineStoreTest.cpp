// The line's two stores keep the same contract: a fresh bench on joining, a transfer stored as
// its changed span only, one holder of a position at a time; and the shared one is the same
// bench for every process that joins while another has it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>
#ifndef _WIN32
#include <unistd.h>
#endif

#include "kestrel/sim/line/MemoryStore.h"
#ifndef _WIN32
#include "kestrel/sim/line/FileStore.h"
#endif

namespace kestrel::sim {
namespace {

// One store implementation to run the shared cases on: its name in the test output, and a factory
// taking the name of the line to open.
struct StoreCase {
    const char *name;
    std::function<std::unique_ptr<LineStore>(const std::string &line)> make;
};
// GoogleTest finds this overload by argument-dependent lookup; without it the struct would be
// printed as raw bytes.
void PrintTo(const StoreCase &store, std::ostream *out) { *out << store.name; }

// Also used by a TEST_F case, which has no parameter, so SetUp and TearDown must not call
// GetParam().
class LineStoreTest : public testing::TestWithParam<StoreCase> {
protected:
    // The process id keeps test processes running side by side in separate folders. On Windows the
    // body is empty, runtime_ stays empty and TearDown removes nothing.
    void SetUp() override {
#ifndef _WIN32
        // The shared store's folder goes below a runtime folder of this test alone.
        runtime_ = std::filesystem::path(testing::TempDir()) / ("line-store-" + std::to_string(::getpid()));
        std::filesystem::create_directories(runtime_);
        // The XDG convention wants a runtime folder that only its owner can enter.
        std::filesystem::permissions(runtime_, std::filesystem::perms::owner_all);
        ::setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
#endif
    }
    void TearDown() override {
        if (!runtime_.empty())
            std::filesystem::remove_all(runtime_);
    }
    std::filesystem::path runtime_;
};

// The tests recognise a bench by its arrived number: whichever number join() returns shows whose
// bench was kept.
Bench benchWith(std::uint32_t arrived) {
    Bench bench{};
    bench.ports = 2;
    bench.arrived = arrived;
    bench.mixSize = 1;
    bench.port[1].scanner = arrived;
    return bench;
}

TEST_P(LineStoreTest, ATransferStoresItsSpanAndTheRecordAndLeavesTheRestOfTheFlash) {
    auto store = GetParam().make("span");
    // Declared after the store, the lock is destroyed before it. It is held from before join() to
    // the end of the test.
    StoreLock lock(*store);
    EXPECT_EQ(store->join(benchWith(3)).arrived, 3u);

    ScannerRecord record{};
    record.kind = 2;
    record.present = 1;
    std::vector<std::uint8_t> flash(256, 0xFF);
    // A byte outside the later span that is not 0xFF, so an update that refilled the rest as
    // erased would be noticed.
    flash[0] = 0x11;
    store->writeScanner(1, record, flash);
    const std::vector<std::uint8_t> changed = {0xA0, 0xA1, 0xA2};
    // The callback edits the stored record in place, so requests goes from 0 to 7 while kind and
    // present survive. Only bytes 100 to 102 are handed over, not the whole flash.
    store->updateScanner(
        1, [](ScannerRecord &held) { held.requests += 7; }, changed, 100);

    ScannerRecord read{};
    std::vector<std::uint8_t> held;
    ASSERT_TRUE(store->readScanner(1, flash.size(), read, held));
    EXPECT_EQ(read.kind, 2u);
    EXPECT_EQ(read.requests, 7u);
    EXPECT_EQ(read.present, 1u);
    std::vector<std::uint8_t> expected = flash;
    std::copy(changed.begin(), changed.end(), expected.begin() + 100);
    EXPECT_EQ(held, expected);

    // Nothing was written for scanner 2: reading reports that with false, while updating throws
    // because there is no record to change.
    EXPECT_FALSE(store->readScanner(2, flash.size(), read, held));
    EXPECT_THROW(store->updateScanner(
                     2, [](ScannerRecord &) {}, changed, 0),
                 std::runtime_error);
}

TEST_P(LineStoreTest, APositionHasOneHolderAtATime) {
    auto store = GetParam().make("claims");
    StoreLock lock(*store);
    store->join(benchWith(0));
    EXPECT_TRUE(store->portFree(0));
    EXPECT_EQ(store->claimPort(0), PortClaim::Held);
    EXPECT_FALSE(store->portFree(0));
    EXPECT_TRUE(store->portFree(1));
    store->releasePort(0);
    EXPECT_TRUE(store->portFree(0));
    EXPECT_EQ(store->claimPort(0), PortClaim::Held);
    store->releasePort(0);
}

// The factories' unique_ptr converts to one of LineStore through the std::function. Windows runs
// the memory case alone.
std::vector<StoreCase> stores() {
    std::vector<StoreCase> cases = {{"memory", [](const std::string &) { return std::make_unique<MemoryStore>(); }}};
#ifndef _WIN32
    cases.push_back({"files", [](const std::string &line) { return std::make_unique<FileStore>(line); }});
#endif
    return cases;
}

// The names become part of the test names, so they must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Stores, LineStoreTest, testing::ValuesIn(stores()),
                         [](const testing::TestParamInfo<StoreCase> &info) { return std::string(info.param.name); });

#ifndef _WIN32
TEST_F(LineStoreTest, AProcessJoiningASharedLineFindsItsBenchAndItsScannersAndAClaimedPosition) {
    auto first = std::make_unique<FileStore>("joined");
    auto second = std::make_unique<FileStore>("joined"); // as another process would open it
    ScannerRecord record{};
    record.kind = 4;
    const std::vector<std::uint8_t> flash(64, 0x5A);
    {
        // The inner scope gives up the first store's lock before the second store takes its own.
        // The claim on position 1 outlasts that lock, as the checks below rely on.
        StoreLock lock(*first);
        first->join(benchWith(5));
        first->writeScanner(5, record, flash);
        EXPECT_EQ(first->claimPort(1), PortClaim::Held);
    }
    StoreLock lock(*second);
    EXPECT_EQ(second->join(benchWith(0)).arrived, 5u); // the line's bench, not the joiner's
    ScannerRecord read{};
    std::vector<std::uint8_t> held;
    ASSERT_TRUE(second->readScanner(5, flash.size(), read, held));
    EXPECT_EQ(read.kind, 4u);
    EXPECT_EQ(held, flash);
    EXPECT_FALSE(second->portFree(1));
    // Elsewhere means that another store holds the position; once the first releases it, the same
    // call returns Held.
    EXPECT_EQ(second->claimPort(1), PortClaim::Elsewhere);
    first->releasePort(1);
    EXPECT_EQ(second->claimPort(1), PortClaim::Held);
}
#endif

} // namespace
} // namespace kestrel::sim
