// The line store against a real PostgreSQL server of the test's own: the schema and its roles'
// rights, the batch's idempotence, a batch whose commit is cut on the way, waits bounded when
// the server goes silent or dies, and the server's certificate verified over TCP.
#include <gtest/gtest.h>

#include <chrono>
#include <libpq-fe.h>
#include <memory>
#include <string>
#include <vector>

#include "Rows.h"
#include "kestrel/linestore/LineStore.h"
#include "kestrel/testing/PostgresProxy.h"
#include "kestrel/testing/PostgresServer.h"

namespace {

using namespace kestrel::linestore::test;
using kestrel::linestore::BatchResult;
using kestrel::linestore::ConnectOptions;
using kestrel::linestore::InitStore;
using kestrel::linestore::LineStore;
using kestrel::linestore::Roles;
using kestrel::store::JobRow;
using kestrel::store::SessionFilter;
using kestrel::store::SessionRow;
using kestrel::testing::PostgresProxy;
using kestrel::testing::PostgresServer;
using namespace std::chrono_literals;

// One server for the whole program, with a database "line" whose schema is made.
class LineStoreTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::string error;
        server_ = PostgresServer::Start({}, error).release();
        ASSERT_NE(server_, nullptr) << error;
        ASSERT_TRUE(server_->execute("CREATE DATABASE line", error)) << error;
        int from = -1;
        ASSERT_TRUE(InitStore(Admin(), Roles{}, from, error)) << error;
        ASSERT_EQ(from, 0);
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
    }

    static ConnectOptions Admin() { return {server_->socketConnection("postgres", "line")}; }
    static ConnectOptions As(const std::string &role, std::chrono::milliseconds timeout = 10s) {
        return {server_->socketConnection(role, "line"), timeout};
    }
    static std::unique_ptr<LineStore> Store(const ConnectOptions &options) {
        std::string error;
        auto store = LineStore::Make(options, error);
        EXPECT_NE(store, nullptr) << error;
        return store;
    }
    // How many rows of `table` the server holds for `station`.
    static long Count(const std::string &table, const std::string &station) {
        std::vector<std::vector<std::string>> rows;
        std::string error;
        EXPECT_TRUE(server_->query("SELECT count(*) FROM kestrel." + table + " WHERE station = '" + station + "'", rows,
                                   error, "line"))
            << error;
        return rows.empty() ? -1 : std::stol(rows[0][0]);
    }
    static long Duplicates(const std::string &station) {
        std::vector<std::vector<std::string>> rows;
        std::string error;
        EXPECT_TRUE(
            server_->query("SELECT count(*) - count(DISTINCT (job, session)) FROM kestrel.sessions WHERE "
                           "station = '" +
                               station + "'",
                           rows, error, "line"))
            << error;
        return rows.empty() ? -1 : std::stol(rows[0][0]);
    }

    static PostgresServer *server_;
};
PostgresServer *LineStoreTest::server_ = nullptr;

TEST_F(LineStoreTest, ABatchReadsBackWholeAndABatchSentTwiceStoresEachRowOnce) {
    const auto sessions = Sessions("S-batch", "J1", 25);
    const auto jobs = Jobs("S-batch", "J1");
    auto station = Store(As("kestrel_station"));
    BatchResult result;
    std::string error;
    ASSERT_TRUE(station->insertBatch(sessions, jobs, result, error)) << error;
    EXPECT_EQ(result.sessionsAdded, 25u);
    EXPECT_EQ(result.jobsAdded, 2u);
    // Again, and overlapping with new rows: only the new ones are added.
    auto more = Sessions("S-batch", "J1", 30);
    ASSERT_TRUE(station->insertBatch(more, jobs, result, error)) << error;
    EXPECT_EQ(result.sessionsAdded, 5u);
    EXPECT_EQ(result.jobsAdded, 0u);
    EXPECT_EQ(station->insertSession(more[0], error), kestrel::store::Insert::AlreadyThere) << error;

    auto reader = Store(As("kestrel_reader"));
    SessionFilter filter;
    filter.station = "S-batch";
    std::vector<SessionRow> read;
    ASSERT_TRUE(reader->sessions(filter, read, error)) << error;
    EXPECT_EQ(reader->schemaVersion(), kestrel::linestore::SchemaVersion);
    ASSERT_EQ(read.size(), more.size());
    for (std::size_t i = 0; i < read.size(); ++i)
        EXPECT_TRUE(Same(read[i], more[i])) << "session " << more[i].session;
    std::vector<JobRow> readJobs;
    ASSERT_TRUE(reader->jobs(filter, readJobs, error)) << error;
    ASSERT_EQ(readJobs.size(), 2u);
    EXPECT_TRUE(Same(readJobs[0], jobs[0]) && Same(readJobs[1], jobs[1]));
}

TEST_F(LineStoreTest, ARowTooManyForOneStatementStillGoesInOneTransaction) {
    // More rows than one INSERT carries: split into statements, one commit.
    const auto sessions = Sessions("S-large", "J1", 2500);
    auto station = Store(As("kestrel_station"));
    BatchResult result;
    std::string error;
    ASSERT_TRUE(station->insertBatch(sessions, {}, result, error)) << error;
    EXPECT_EQ(result.sessionsAdded, 2500u);
    EXPECT_EQ(Count("sessions", "S-large"), 2500);
}

TEST_F(LineStoreTest, TheFilterSelectsAsTheStationStoreDoes) {
    auto station = Store(As("kestrel_station"));
    BatchResult result;
    std::string error;
    std::vector<SessionRow> rows = Sessions("S-filter-a", "J1", 6);
    for (auto &row : Sessions("S-filter-b", "J2", 6))
        rows.push_back(row);
    rows.back().line = "L2";
    ASSERT_TRUE(station->insertBatch(rows, {}, result, error)) << error;
    auto reader = Store(As("kestrel_reader"));
    const auto filter = [](const char *station, auto set) {
        SessionFilter f;
        f.station = station;
        set(f);
        return f;
    };
    const auto nothing = [](SessionFilter &) {};
    struct Case {
        const char *name;
        SessionFilter filter;
        std::size_t expected;
    } cases[] = {
        {"station", filter("S-filter-a", nothing), 6},
        {"since, inclusive", filter("S-filter-a", [](SessionFilter &f) { f.sinceMs = 1'700'000'000'005; }), 2},
        {"until, exclusive", filter("S-filter-b", [](SessionFilter &f) { f.untilMs = 1'700'000'000'003; }), 2},
        {"line", filter("S-filter-b", [](SessionFilter &f) { f.line = "L2"; }), 1},
        {"model", filter("S-filter-a", [](SessionFilter &f) { f.modelName = "ZX-10"; }), 3},
        {"result", filter("S-filter-b", [](SessionFilter &f) { f.result = "failed"; }), 2},
        {"nothing matches", filter("S-filter-a", [](SessionFilter &f) { f.line = "L2"; }), 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<SessionRow> read;
        ASSERT_TRUE(reader->sessions(c.filter, read, error)) << error;
        EXPECT_EQ(read.size(), c.expected);
        for (std::size_t i = 1; i < read.size(); ++i)
            EXPECT_LE(read[i - 1].timeMs, read[i].timeMs);
    }
}

// Each role's rights, statement by statement, over a plain connection as that role.
TEST_F(LineStoreTest, TheStationRoleMayOnlyInsertAndTheReaderOnlyRead) {
    std::string error;
    auto station = Store(As("kestrel_station"));
    BatchResult result;
    ASSERT_TRUE(station->insertBatch(Sessions("S-rights", "J1", 2), Jobs("S-rights", "J1"), result, error)) << error;
    struct Case {
        const char *role, *sql;
        bool allowed;
    } cases[] = {
        {"kestrel_station", "UPDATE kestrel.sessions SET result = 'updated' WHERE station = 'S-rights'", false},
        {"kestrel_station", "DELETE FROM kestrel.sessions WHERE station = 'S-rights'", false},
        {"kestrel_station", "UPDATE kestrel.jobs SET count = 0", false},
        {"kestrel_station", "DELETE FROM kestrel.jobs", false},
        {"kestrel_station", "TRUNCATE kestrel.sessions", false},
        {"kestrel_station", "SELECT count(*) FROM kestrel.sessions", false},
        {"kestrel_station", "SELECT count(*) FROM kestrel.jobs", false},
        {"kestrel_station", "UPDATE kestrel.schema_version SET version = 9", false},
        {"kestrel_station", "CREATE TABLE kestrel.other (x int)", false},
        {"kestrel_station",
         "INSERT INTO kestrel.sessions SELECT * FROM kestrel.sessions WHERE station = 'S-rights' ON CONFLICT DO "
         "NOTHING",
         false},
        {"kestrel_station",
         "INSERT INTO kestrel.jobs (station) VALUES ('x') ON CONFLICT (station, job, event) DO "
         "UPDATE SET count = 1",
         false},
        {"kestrel_reader", "SELECT count(*) FROM kestrel.sessions", true},
        {"kestrel_reader", "SELECT count(*) FROM kestrel.jobs", true},
        {"kestrel_reader", "DELETE FROM kestrel.sessions", false},
        {"kestrel_reader", "UPDATE kestrel.sessions SET count = 0", false},
        {"kestrel_reader", "INSERT INTO kestrel.jobs (station) VALUES ('x')", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.role) + ": " + c.sql);
        PGconn *connection = PQconnectdb(server_->socketConnection(c.role, "line").c_str());
        ASSERT_EQ(PQstatus(connection), CONNECTION_OK) << PQerrorMessage(connection);
        PGresult *answer = PQexec(connection, c.sql);
        const ExecStatusType status = PQresultStatus(answer);
        if (c.allowed) {
            EXPECT_TRUE(status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK) << PQresultErrorMessage(answer);
        } else {
            const char *state = PQresultErrorField(answer, PG_DIAG_SQLSTATE);
            EXPECT_STREQ(state, "42501") << PQresultErrorMessage(answer); // insufficient_privilege
        }
        PQclear(answer);
        PQfinish(connection);
    }
    EXPECT_EQ(Count("sessions", "S-rights"), 2);
    EXPECT_EQ(Count("jobs", "S-rights"), 2);
}

TEST_F(LineStoreTest, InitStoreAgainKeepsTheRowsAndANewerSchemaIsRefused) {
    std::string error;
    auto station = Store(As("kestrel_station"));
    BatchResult result;
    ASSERT_TRUE(station->insertBatch(Sessions("S-init", "J1", 3), {}, result, error)) << error;
    int from = -1;
    ASSERT_TRUE(InitStore(Admin(), Roles{}, from, error)) << error;
    EXPECT_EQ(from, kestrel::linestore::SchemaVersion);
    EXPECT_EQ(Count("sessions", "S-init"), 3);

    // A database without the schema, then one with a schema from a newer program.
    ASSERT_TRUE(server_->execute("CREATE DATABASE future", error)) << error;
    auto bare = Store({server_->socketConnection("postgres", "future")});
    EXPECT_FALSE(bare->connect(error));
    EXPECT_NE(error.find("--init-store"), std::string::npos) << error;
    const ConnectOptions future{server_->socketConnection("postgres", "future")};
    ASSERT_TRUE(InitStore(future, Roles{}, from, error)) << error;
    EXPECT_EQ(from, 0);
    PGconn *connection = PQconnectdb(server_->socketConnection("postgres", "future").c_str());
    PQclear(PQexec(connection, "UPDATE kestrel.schema_version SET version = version + 1"));
    PQfinish(connection);
    EXPECT_FALSE(InitStore(future, Roles{}, from, error));
    EXPECT_NE(error.find("newer"), std::string::npos) << error;
    EXPECT_FALSE(Store(future)->connect(error));
    EXPECT_NE(error.find("newer"), std::string::npos) << error;
}

TEST_F(LineStoreTest, ATargetWithAPasswordIsRefusedAndTargetsAreTold) {
    std::string error;
    for (const char *target :
         {"host=db.line dbname=kestrel password=secret", "postgresql://station:secret@db.line/kestrel"}) {
        SCOPED_TRACE(target);
        EXPECT_EQ(LineStore::Make({target}, error), nullptr);
        EXPECT_NE(error.find("password file"), std::string::npos) << error;
    }
    struct Case {
        const char *target;
        bool line;
    } cases[] = {{"postgresql://db.line/kestrel", true},
                 {"postgres://db.line", true},
                 {"service=line1", true},
                 {"host=/run/postgresql dbname=kestrel", true},
                 {"/var/lib/kestrel/records.sqlite", false},
                 {"records.sqlite", false},
                 {"line1", false}};
    for (const Case &c : cases)
        EXPECT_EQ(kestrel::linestore::IsLineTarget(c.target), c.line) << c.target;
    // A bare word names a service, which must then be known.
    auto store = Store({"no-such-service-here", 2s});
    ASSERT_NE(store, nullptr);
    EXPECT_FALSE(store->connect(error));
    EXPECT_NE(error.find("no-such-service-here"), std::string::npos) << error;
}

// A batch whose commit reached the server and whose answer was lost, and one whose commit never
// left: the sender cannot tell them apart, and sending the batch again is right for both.
TEST_F(LineStoreTest, ABatchWhoseCommitIsCutIsNeitherLostNorDoubledOnResend) {
    std::string error;
    auto proxy = PostgresProxy::Start(server_->socketFolder(), server_->port(), error);
    ASSERT_NE(proxy, nullptr) << error;
    struct Case {
        const char *station;
        PostgresProxy::Mode mode;
        long onServerAfterCut;
    } cases[] = {{"S-cut-after", PostgresProxy::Mode::CutAfterCommit, 40},
                 {"S-cut-before", PostgresProxy::Mode::CutBeforeCommit, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.station);
        auto store = Store({proxy->connection("kestrel_station", "line"), 5s});
        const auto sessions = Sessions(c.station, "J1", 40);
        const auto jobs = Jobs(c.station, "J1");
        const int cutsBefore = proxy->cuts();
        proxy->setMode(c.mode);
        BatchResult result;
        EXPECT_FALSE(store->insertBatch(sessions, jobs, result, error));
        EXPECT_EQ(proxy->cuts(), cutsBefore + 1);
        EXPECT_FALSE(store->connected());
        EXPECT_EQ(Count("sessions", c.station), c.onServerAfterCut);
        proxy->setMode(PostgresProxy::Mode::Pass);
        ASSERT_TRUE(store->insertBatch(sessions, jobs, result, error)) << error;
        EXPECT_EQ(result.sessionsAdded, static_cast<std::size_t>(40 - c.onServerAfterCut));
        EXPECT_EQ(Count("sessions", c.station), 40);
        EXPECT_EQ(Count("jobs", c.station), 2);
        EXPECT_EQ(Duplicates(c.station), 0);
    }
}

// A server that goes silent (the connection open, nothing answered) holds no caller longer than
// its timeout, whether it went silent before the connection or in the middle of a batch.
TEST_F(LineStoreTest, ASilentServerReturnsAFailureWithinTheTimeout) {
    std::string error;
    auto proxy = PostgresProxy::Start(server_->socketFolder(), server_->port(), error);
    ASSERT_NE(proxy, nullptr) << error;
    auto store = Store({proxy->connection("kestrel_station", "line"), 300ms});
    BatchResult result;
    ASSERT_TRUE(store->connect(error)) << error;
    for (const bool connectedFirst : {true, false}) {
        SCOPED_TRACE(connectedFirst ? "in a batch" : "while connecting");
        if (!connectedFirst)
            store->disconnect();
        proxy->setMode(PostgresProxy::Mode::Stall);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(store->insertBatch(Sessions("S-silent", "J1", 3), {}, result, error));
        // Bounded, with room for a loaded machine; a hang would be the test's own timeout.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
        EXPECT_NE(error.find("in time"), std::string::npos) << error;
        proxy->setMode(PostgresProxy::Mode::Pass);
    }
    proxy->dropAll();
    ASSERT_TRUE(store->insertBatch(Sessions("S-silent", "J1", 3), {}, result, error)) << error;
    EXPECT_EQ(Count("sessions", "S-silent"), 3);
}

TEST_F(LineStoreTest, AKilledServerFailsTheBatchAndTheNextOneAfterTheRestartGoesThrough) {
    std::string error;
    auto store = Store(As("kestrel_station", 3s));
    BatchResult result;
    ASSERT_TRUE(store->insertBatch(Sessions("S-killed", "J1", 5), {}, result, error)) << error;
    ASSERT_TRUE(server_->killPostmaster(error)) << error;
    EXPECT_FALSE(store->insertBatch(Sessions("S-killed", "J1", 10), {}, result, error));
    EXPECT_FALSE(store->connect(error));
    ASSERT_TRUE(server_->restart(error)) << error;
    ASSERT_TRUE(store->insertBatch(Sessions("S-killed", "J1", 10), {}, result, error)) << error;
    EXPECT_EQ(result.sessionsAdded, 5u);
    EXPECT_EQ(Count("sessions", "S-killed"), 10);
}

TEST_F(LineStoreTest, ARefusingServerIsAFailureUntilItAcceptsAgain) {
    std::string error;
    auto store = Store(As("kestrel_station", 3s));
    ASSERT_TRUE(server_->refuseConnections(true, error)) << error;
    BatchResult result;
    EXPECT_FALSE(store->insertBatch(Sessions("S-refused", "J1", 4), {}, result, error));
    EXPECT_NE(error.find("pg_hba.conf"), std::string::npos) << error;
    ASSERT_TRUE(server_->refuseConnections(false, error)) << error;
    ASSERT_TRUE(store->insertBatch(Sessions("S-refused", "J1", 4), {}, result, error)) << error;
    EXPECT_EQ(Count("sessions", "S-refused"), 4);
}

// Over TCP the server's certificate must verify against the CA and name the host, unless the
// target itself asks for less.
TEST(LineStoreTlsTest, AServerWhoseCertificateDoesNotVerifyIsRefused) {
    std::string error;
    PostgresServer::Options options;
    options.tls = true;
    auto server = PostgresServer::Start(options, error);
    ASSERT_NE(server, nullptr) << error;
    ASSERT_TRUE(server->execute("CREATE DATABASE line", error)) << error;
    int from = 0;
    ASSERT_TRUE(InitStore({server->socketConnection("postgres", "line")}, Roles{}, from, error)) << error;
    const std::string port = std::to_string(server->port());
    // Without sslmode: verify-full by default.
    const std::string plain = "host=127.0.0.1 port=" + port + " dbname=line user=kestrel_station";
    const std::string verified = plain + " sslrootcert=" + server->caFile();
    struct Case {
        PostgresServer::Certificate certificate;
        std::string target;
        bool connects;
    } cases[] = {
        {PostgresServer::Certificate::Verified, verified, true},
        {PostgresServer::Certificate::UnknownIssuer, verified, false},
        {PostgresServer::Certificate::WrongName, verified, false},
        {PostgresServer::Certificate::WrongName, verified + " sslmode=verify-ca", true},
        // Without a CA to check against (libpq's "require" verifies when it has one).
        {PostgresServer::Certificate::UnknownIssuer, plain + " sslmode=require", true},
        {PostgresServer::Certificate::UnknownIssuer, plain, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.target + " against certificate " + std::to_string(static_cast<int>(c.certificate)));
        ASSERT_TRUE(server->useCertificate(c.certificate, error)) << error;
        auto store = LineStore::Make({c.target, 5s}, error);
        ASSERT_NE(store, nullptr) << error;
        BatchResult result;
        const bool sent = store->insertBatch(Sessions("S-tls", "J1", 2), {}, result, error);
        EXPECT_EQ(sent, c.connects) << error;
    }
}

} // namespace
