// The forwarder between a station's SQLite store and a real PostgreSQL server: everything
// arrives once, in batches, whatever the server does meanwhile (killed and restarted, refusing,
// a commit whose answer is cut, a certificate that does not verify), while the station's own
// inserts go on unhindered; one forwarder per store.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Rows.h"
#include "kestrel/linestore/Forwarder.h"
#include "kestrel/linestore/LineStore.h"
#include "kestrel/store/Store.h"
#include "kestrel/testing/PostgresProxy.h"
#include "kestrel/testing/PostgresServer.h"

namespace {

using namespace kestrel::linestore;
using namespace kestrel::linestore::test;
using kestrel::store::Insert;
using kestrel::store::Store;
using kestrel::testing::PostgresProxy;
using kestrel::testing::PostgresServer;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Waits for `condition` until a deadline generous for a loaded machine.
template <typename Condition>
bool Eventually(Condition condition, std::chrono::seconds deadline = 60s) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

class ForwarderTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::string error;
        server_ = PostgresServer::Start({}, error).release();
        ASSERT_NE(server_, nullptr) << error;
        ASSERT_TRUE(server_->execute("CREATE DATABASE line", error)) << error;
        int from = 0;
        ASSERT_TRUE(InitStore({server_->socketConnection("postgres", "line")}, Roles{}, from, error)) << error;
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override {
        ASSERT_NE(server_, nullptr) << "the server did not start";
        std::string error;
        if (!server_->running()) {
            ASSERT_TRUE(server_->restart(error)) << error;
        }
        char pattern[] = "/tmp/kestrel-forward-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { fs::remove_all(dir_); }

    ForwarderOptions Options(const std::string &target) const {
        ForwarderOptions options;
        options.storePath = dir_ + "/records.sqlite";
        options.line = {target, 3s};
        options.batchRows = 100;
        options.firstPause = 20ms;
        options.maxPause = 200ms;
        options.idlePause = 50ms;
        return options;
    }
    std::string StationTarget() const { return server_->socketConnection("kestrel_station", "line"); }

    std::unique_ptr<Store> Local() const {
        std::string error;
        auto store = Store::Open(dir_ + "/records.sqlite", error);
        EXPECT_NE(store, nullptr) << error;
        return store;
    }
    static void Add(Store &store, const std::vector<SessionRow> &rows) {
        std::string error;
        for (const SessionRow &row : rows)
            ASSERT_EQ(store.insertSession(row, error), Insert::Added) << error;
    }
    static long Count(const std::string &station) {
        std::vector<std::vector<std::string>> rows;
        std::string error;
        EXPECT_TRUE(
            server_->query("SELECT count(*), count(DISTINCT (job, session)) FROM kestrel.sessions WHERE "
                           "station = '" +
                               station + "'",
                           rows, error, "line"))
            << error;
        EXPECT_EQ(rows[0][0], rows[0][1]) << "a row twice";
        return std::stol(rows[0][0]);
    }
    // The station's rows on the server equal its local ones, field by field.
    void ExpectTheLineHoldsTheStation(const std::string &station) {
        std::string error;
        std::vector<SessionRow> local, line;
        kestrel::store::SessionFilter filter;
        filter.station = station;
        ASSERT_TRUE(Local()->sessions(filter, local, error)) << error;
        auto reader = LineStore::Make({server_->socketConnection("kestrel_reader", "line")}, error);
        ASSERT_TRUE(reader->sessions(filter, line, error)) << error;
        ASSERT_EQ(line.size(), local.size());
        for (std::size_t i = 0; i < local.size(); ++i)
            EXPECT_TRUE(Same(local[i], line[i])) << "session " << local[i].session;
    }

    static PostgresServer *server_;
    std::string dir_;
};
PostgresServer *ForwarderTest::server_ = nullptr;

TEST(RetryPauseTest, DoublesFromTheFirstPauseUpToTheCap) {
    const struct {
        unsigned failures;
        long expected;
    } cases[] = {{1, 500}, {2, 1000}, {3, 2000}, {6, 16000}, {7, 30000}, {100, 30000}};
    for (const auto &c : cases)
        EXPECT_EQ(RetryPause(c.failures, 500ms, 30s).count(), c.expected) << c.failures;
}

TEST_F(ForwarderTest, WhatAnEarlierRunLeftGoesInBatchesAndNewRowsFollow) {
    auto local = Local();
    Add(*local, Sessions("S-start", "J1", 250));
    std::string error;
    for (const JobRow &job : Jobs("S-start", "J1"))
        ASSERT_EQ(local->insertJob(job, error), Insert::Added) << error;
    Forwarder forwarder(Options(StationTarget()));
    forwarder.start();
    EXPECT_EQ(forwarder.drain(60s), 0u);
    EXPECT_GE(forwarder.status().batchesSent, 3u); // 100 rows a batch
    Add(*local, {Session("S-start", "J2", 1, 1'700'000'100'000)});
    forwarder.poke();
    EXPECT_EQ(forwarder.drain(60s), 0u);
    forwarder.stop();
    EXPECT_EQ(Count("S-start"), 251);
    ExpectTheLineHoldsTheStation("S-start");
}

TEST_F(ForwarderTest, OneForwarderPerStoreAndTheOtherTakesOverWhenItEnds) {
    Forwarder first(Options(StationTarget())), second(Options(StationTarget()));
    first.start();
    ASSERT_TRUE(Eventually([&] { return first.status().holdsLock; }));
    second.start();
    auto local = Local();
    Add(*local, Sessions("S-lock", "J1", 30));
    EXPECT_EQ(second.drain(60s), 0u); // sent by the holder
    EXPECT_FALSE(second.status().holdsLock);
    EXPECT_EQ(second.status().rowsSent, 0u);
    first.stop();
    ASSERT_TRUE(Eventually([&] { return second.status().holdsLock; }));
    Add(*local, Sessions("S-lock", "J2", 10));
    EXPECT_EQ(second.drain(60s), 0u);
    EXPECT_EQ(second.status().rowsSent, 10u);
    EXPECT_EQ(Count("S-lock"), 40);
}

// The server killed with kill -9 in the middle of a job and restarted: the station goes on
// storing (its inserts never wait for the server), and what it stored arrives once.
TEST_F(ForwarderTest, TheServerKilledAndRestartedMidJobLosesNothingAndDoublesNothing) {
    Forwarder forwarder(Options(StationTarget()));
    forwarder.start();
    auto local = Local();
    const auto rows = Sessions("S-kill", "J1", 300);
    Add(*local, std::vector(rows.begin(), rows.begin() + 100));
    ASSERT_TRUE(Eventually([&] { return forwarder.status().rowsSent > 0; }));
    std::string error;
    ASSERT_TRUE(server_->killPostmaster(error)) << error;
    Add(*local, std::vector(rows.begin() + 100, rows.begin() + 200));
    ASSERT_TRUE(Eventually([&] { return forwarder.status().failures >= 2; }));
    ASSERT_TRUE(server_->restart(error)) << error;
    Add(*local, std::vector(rows.begin() + 200, rows.end()));
    EXPECT_EQ(forwarder.drain(60s), 0u) << forwarder.status().lastError;
    EXPECT_EQ(Count("S-kill"), 300);
}

// A server that refuses the whole job: nothing is sent, everything waits; the rows arrive after
// it accepts again, in the same run or at the next start.
TEST_F(ForwarderTest, ARefusingServerDelaysTheRowsUntilItAccepts) {
    std::string error;
    ASSERT_TRUE(server_->refuseConnections(true, error)) << error;
    auto local = Local();
    {
        Forwarder forwarder(Options(StationTarget()));
        forwarder.start();
        Add(*local, Sessions("S-refuse", "J1", 20));
        ASSERT_TRUE(Eventually([&] { return forwarder.status().failures >= 3; }));
        EXPECT_NE(forwarder.status().lastError.find("pg_hba.conf"), std::string::npos);
        EXPECT_EQ(forwarder.drain(100ms), 20u);
    } // the run ends with its rows unsent
    ASSERT_TRUE(server_->refuseConnections(false, error)) << error;
    EXPECT_EQ(Count("S-refuse"), 0);
    Forwarder next(Options(StationTarget()));
    next.start();
    EXPECT_EQ(next.drain(60s), 0u) << next.status().lastError;
    EXPECT_EQ(Count("S-refuse"), 20);
}

TEST_F(ForwarderTest, ABatchWhoseAcknowledgementIsLostIsSentAgainAndStoredOnce) {
    std::string error;
    auto proxy = PostgresProxy::Start(server_->socketFolder(), server_->port(), error);
    ASSERT_NE(proxy, nullptr) << error;
    proxy->setMode(PostgresProxy::Mode::CutAfterCommit);
    Forwarder forwarder(Options(proxy->connection("kestrel_station", "line")));
    auto local = Local();
    Add(*local, Sessions("S-ack", "J1", 50));
    forwarder.start();
    ASSERT_TRUE(Eventually([&] { return proxy->cuts() >= 1; }));
    EXPECT_EQ(Count("S-ack"), 50); // committed, yet not marked sent
    proxy->setMode(PostgresProxy::Mode::Pass);
    EXPECT_EQ(forwarder.drain(60s), 0u) << forwarder.status().lastError;
    EXPECT_EQ(Count("S-ack"), 50);
}

// Over TCP a server whose certificate does not verify gets nothing; the rows wait.
TEST_F(ForwarderTest, AServerWhoseCertificateDoesNotVerifyGetsNothing) {
    std::string error;
    PostgresServer::Options tls;
    tls.tls = true;
    tls.certificate = PostgresServer::Certificate::UnknownIssuer;
    auto server = PostgresServer::Start(tls, error);
    ASSERT_NE(server, nullptr) << error;
    ASSERT_TRUE(server->execute("CREATE DATABASE line", error)) << error;
    int from = 0;
    ASSERT_TRUE(InitStore({server->socketConnection("postgres", "line")}, Roles{}, from, error)) << error;
    auto local = Local();
    Add(*local, Sessions("S-tls", "J1", 5));
    Forwarder forwarder(Options("host=127.0.0.1 port=" + std::to_string(server->port()) +
                                " dbname=line user=kestrel_station sslrootcert=" + server->caFile()));
    forwarder.start();
    ASSERT_TRUE(Eventually([&] { return forwarder.status().failures >= 2; }));
    EXPECT_NE(forwarder.status().lastError.find("certificate verify failed"), std::string::npos)
        << forwarder.status().lastError;
    EXPECT_EQ(forwarder.drain(50ms), 5u);
    std::vector<std::vector<std::string>> rows;
    ASSERT_TRUE(server->query("SELECT count(*) FROM kestrel.sessions", rows, error, "line")) << error;
    EXPECT_EQ(rows[0][0], "0");
}

} // namespace
