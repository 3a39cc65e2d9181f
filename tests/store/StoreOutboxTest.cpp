// The forwarder's side of the station's store: the unsent rows in their order, marked sent in
// one go, counted and pruned; a store of version 1 migrated with all its rows unsent.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sqlite3.h>
#include <string>

#include "kestrel/store/Store.h"

namespace {

using namespace kestrel::store;
namespace fs = std::filesystem;

SessionRow Session(unsigned session) {
    SessionRow row;
    row.station = "S1";
    row.line = "L1";
    row.job = "j1";
    row.session = session;
    row.run = "r1";
    row.programVersion = "1.0.0";
    row.time = "2024-05-06T07:08:09.123Z";
    row.timeMs = 1'700'000'000'000 + session;
    row.modelName = "ZX-10";
    row.link = "wired";
    row.result = "updated";
    row.counted = true;
    row.textsJson = "[]";
    row.eventJson = "{}";
    return row;
}

JobRow Job(const char *event) {
    JobRow row;
    row.station = "S1";
    row.line = "L1";
    row.job = "j1";
    row.run = "r1";
    row.event = event;
    row.time = "2024-05-06T07:08:09.123Z";
    row.program = "kestrel-cli";
    row.programVersion = "1.0.0";
    return row;
}

class StoreOutboxTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/kestrel-outbox-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string dir_;
};

TEST_F(StoreOutboxTest, UnsentRowsComeInTheirOrderUntilMarkedSentAndSentOnesArePruned) {
    std::string error;
    auto store = Store::Open(dir_ + "/records.sqlite", error);
    ASSERT_TRUE(store) << error;
    // Stored out of session order: the order is the store's, not the key's.
    for (unsigned session : {5u, 1u, 3u, 2u, 4u})
        ASSERT_EQ(store->insertSession(Session(session), error), Insert::Added) << error;
    ASSERT_EQ(store->insertJob(Job("start"), error), Insert::Added) << error;
    ASSERT_EQ(store->insertJob(Job("end"), error), Insert::Added) << error;

    UnsentCount count;
    ASSERT_TRUE(store->countUnsent(count, error)) << error;
    EXPECT_EQ(count.sessions, 5u);
    EXPECT_EQ(count.jobs, 2u);

    UnsentBatch batch;
    ASSERT_TRUE(store->unsent(3, batch, error)) << error;
    ASSERT_EQ(batch.sessions.size(), 3u);
    EXPECT_EQ(batch.sessions[0].session, 5u);
    EXPECT_EQ(batch.sessions[1].session, 1u);
    EXPECT_EQ(batch.sessions[2].session, 3u);
    ASSERT_EQ(batch.jobs.size(), 2u);
    EXPECT_EQ(batch.jobs[0].event, "start");
    EXPECT_EQ(batch.sessions[0].modelName, "ZX-10"); // whole rows
    ASSERT_TRUE(store->markSent(batch, 1000, error)) << error;

    ASSERT_TRUE(store->unsent(100, batch, error)) << error;
    ASSERT_EQ(batch.sessions.size(), 2u);
    EXPECT_EQ(batch.sessions[0].session, 2u);
    EXPECT_TRUE(batch.jobs.empty());
    ASSERT_TRUE(store->markSent(batch, 2000, error)) << error;
    ASSERT_TRUE(store->countUnsent(count, error)) << error;
    EXPECT_EQ(count.total(), 0u);

    // Sent rows stay until pruned; only those sent before the limit go, unsent ones never.
    ASSERT_EQ(store->insertSession(Session(6), error), Insert::Added) << error;
    std::uint64_t removed = 0;
    ASSERT_TRUE(store->pruneSent(1500, removed, error)) << error;
    EXPECT_EQ(removed, 5u); // three sessions and two job rows
    std::vector<SessionRow> rows;
    ASSERT_TRUE(store->sessions({}, rows, error)) << error;
    ASSERT_EQ(rows.size(), 3u);
    ASSERT_TRUE(store->countUnsent(count, error)) << error;
    EXPECT_EQ(count.sessions, 1u);
}

TEST_F(StoreOutboxTest, AStoreOfVersionOneIsMigratedWithEveryRowUnsent) {
    const std::string path = dir_ + "/records.sqlite";
    {
        std::string error;
        auto store = Store::Open(path, error);
        ASSERT_TRUE(store) << error;
        for (unsigned session = 1; session <= 4; ++session)
            ASSERT_EQ(store->insertSession(Session(session), error), Insert::Added) << error;
    }
    // Back to what version 1 wrote.
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    for (const char *sql : {"DROP INDEX sessions_unsent", "DROP INDEX jobs_unsent", "DROP INDEX sessions_sent",
                            "DROP INDEX jobs_sent", "ALTER TABLE sessions DROP COLUMN sent_ms",
                            "ALTER TABLE jobs DROP COLUMN sent_ms", "PRAGMA user_version = 1"})
        ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql << ": " << sqlite3_errmsg(db);
    sqlite3_close(db);

    std::string error;
    auto store = Store::Open(path, error);
    ASSERT_TRUE(store) << error;
    EXPECT_EQ(store->schemaVersion(), 2);
    UnsentCount count;
    ASSERT_TRUE(store->countUnsent(count, error)) << error;
    EXPECT_EQ(count.sessions, 4u);
}

} // namespace
