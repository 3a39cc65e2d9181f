// The station store: a row read back as it was written, the key's idempotence, the filters,
// the schema's version, the files it refuses (and leaves as they were), several writers at
// once and a disk that fills up.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <pwd.h>
#include <set>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "kestrel/store/Store.h"

namespace fs = std::filesystem;
using namespace kestrel::store;

namespace {

class StoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/kestrel-store-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
        ::chmod(dir_.c_str(), 0755); // the unreadable-file case opens it as another user
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string dir_;
};

SessionRow Session(unsigned session, std::string job = "j1") {
    SessionRow row;
    row.station = "st-1";
    row.line = "line-a";
    row.job = std::move(job);
    row.session = session;
    row.run = "r1";
    row.slot = 2;
    row.programVersion = "1.0.0";
    row.time = "2026-12-22T08:00:00.123Z";
    row.timeMs = 1798012800123 + session * 1000;
    row.durationMs = 4321;
    row.modelIndex = 0;
    row.modelName = "MODEL-A";
    row.link = "wired";
    row.result = session % 2 ? "updated" : "failed";
    if (session % 2 == 0)
        row.reason = "unplugged";
    row.counted = session % 2 != 0;
    row.count = session;
    if (session % 3 == 0)
        row.identity = "00112233445566778899aabb";
    if (session % 4 == 1)
        row.verified = session % 8 == 1;
    row.textsJson = R"(["连接设备成功\r\n"])";
    row.eventJson = R"({"event":"device","session":)" + std::to_string(session) + "}";
    return row;
}

void ExpectSame(const SessionRow &a, const SessionRow &b) {
    EXPECT_EQ(a.station, b.station);
    EXPECT_EQ(a.line, b.line);
    EXPECT_EQ(a.job, b.job);
    EXPECT_EQ(a.session, b.session);
    EXPECT_EQ(a.run, b.run);
    EXPECT_EQ(a.slot, b.slot);
    EXPECT_EQ(a.programVersion, b.programVersion);
    EXPECT_EQ(a.time, b.time);
    EXPECT_EQ(a.timeMs, b.timeMs);
    EXPECT_EQ(a.durationMs, b.durationMs);
    EXPECT_EQ(a.modelIndex, b.modelIndex);
    EXPECT_EQ(a.modelName, b.modelName);
    EXPECT_EQ(a.link, b.link);
    EXPECT_EQ(a.result, b.result);
    EXPECT_EQ(a.reason, b.reason);
    EXPECT_EQ(a.counted, b.counted);
    EXPECT_EQ(a.count, b.count);
    EXPECT_EQ(a.identity, b.identity);
    EXPECT_EQ(a.verified, b.verified);
    EXPECT_EQ(a.textsJson, b.textsJson);
    EXPECT_EQ(a.eventJson, b.eventJson);
}

std::unique_ptr<Store> OpenOrFail(const std::string &path) {
    std::string error;
    auto store = Store::Open(path, error);
    EXPECT_TRUE(store) << error;
    return store;
}

std::string Bytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void Write(const std::string &path, const std::string &bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Runs SQL straight on a file, as another program (or sqlite3) would.
void Sql(const std::string &path, const char *sql) {
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    char *message = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, &message), SQLITE_OK) << (message ? message : "");
    sqlite3_free(message);
    sqlite3_close(db);
}

std::size_t SessionCount(Store &store) {
    std::vector<SessionRow> rows;
    std::string error;
    EXPECT_TRUE(store.sessions({}, rows, error)) << error;
    return rows.size();
}

TEST_F(StoreTest, ANewStoreInNewFoldersKeepsEveryFieldAndEachKeyOnce) {
    const std::string path = dir_ + "/state/kestrel/records.sqlite";
    {
        auto store = OpenOrFail(path);
        ASSERT_TRUE(store);
        EXPECT_EQ(store->schemaVersion(), 2);
        EXPECT_EQ(store->path(), path);
        std::string error;
        for (unsigned session = 1; session <= 8; ++session)
            EXPECT_EQ(store->insertSession(Session(session), error), Insert::Added) << error;
        // The same key again (an import of the same lines twice) adds nothing, even with other
        // fields; another job's session of the same number is a row of its own.
        SessionRow again = Session(3);
        again.result = "refused";
        EXPECT_EQ(store->insertSession(again, error), Insert::AlreadyThere);
        EXPECT_EQ(store->insertSession(Session(3, "j2"), error), Insert::Added);

        JobRow start{"st-1",        "line-a",      "j1",    "r1", 2,         "start",      "2026-12-22T08:00:00.000Z",
                     1798012800000, "kestrel-cli", "1.0.0", 0,    "MODEL-A", std::nullopt, std::nullopt};
        JobRow end = start;
        end.event = "end";
        end.timeMs += 60000;
        end.endReason = "stopped";
        end.count = 4;
        end.modelIndex.reset();
        end.modelName.reset();
        EXPECT_EQ(store->insertJob(end, error), Insert::Added) << error;
        EXPECT_EQ(store->insertJob(start, error), Insert::Added) << error;
        EXPECT_EQ(store->insertJob(start, error), Insert::AlreadyThere);
    }
    struct stat st {};
    ASSERT_EQ(::stat((dir_ + "/state").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((dir_ + "/state/kestrel").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    auto store = OpenOrFail(path);
    ASSERT_TRUE(store);
    std::vector<SessionRow> rows;
    std::string error;
    ASSERT_TRUE(store->sessions({}, rows, error)) << error;
    ASSERT_EQ(rows.size(), 9u);
    for (unsigned session = 1; session <= 8; ++session) {
        SCOPED_TRACE(session);
        // In time order; the two session 3 rows share their time and come by job.
        const std::size_t at = session <= 3 ? session - 1 : session;
        ExpectSame(rows[at], Session(session));
    }
    ExpectSame(rows[3], Session(3, "j2"));

    std::vector<JobRow> jobs;
    ASSERT_TRUE(store->jobs({}, jobs, error)) << error;
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_EQ(jobs[0].event, "start");
    EXPECT_EQ(jobs[0].modelName, "MODEL-A");
    EXPECT_EQ(jobs[0].endReason, std::nullopt);
    EXPECT_EQ(jobs[1].event, "end");
    EXPECT_EQ(jobs[1].endReason, "stopped");
    EXPECT_EQ(jobs[1].count, 4u);
    EXPECT_EQ(jobs[1].modelIndex, std::nullopt);
    EXPECT_EQ(jobs[1].program, "kestrel-cli");
}

TEST_F(StoreTest, FiltersSelectByTimeStationLineModelAndResult) {
    const std::string path = dir_ + "/records.sqlite";
    auto store = OpenOrFail(path);
    ASSERT_TRUE(store);
    std::string error;
    for (unsigned session = 1; session <= 6; ++session) {
        SessionRow row = Session(session);
        if (session > 4) {
            row.station = "st-2";
            row.line = "line-b";
            row.modelName = "MODEL-B";
        }
        ASSERT_EQ(store->insertSession(row, error), Insert::Added) << error;
    }
    const std::int64_t t0 = Session(0).timeMs;
    struct Case {
        const char *name;
        SessionFilter filter;
        std::vector<unsigned> sessions;
    } cases[] = {
        {"none", {}, {1, 2, 3, 4, 5, 6}},
        {"since inclusive", {t0 + 3000, {}, {}, {}, {}, {}}, {3, 4, 5, 6}},
        {"until exclusive", {{}, t0 + 3000, {}, {}, {}, {}}, {1, 2}},
        {"station", {{}, {}, "st-2", {}, {}, {}}, {5, 6}},
        {"line", {{}, {}, {}, "line-a", {}, {}}, {1, 2, 3, 4}},
        {"model", {{}, {}, {}, {}, "MODEL-B", {}}, {5, 6}},
        {"result", {{}, {}, {}, {}, {}, "failed"}, {2, 4, 6}},
        {"all together", {t0 + 2000, t0 + 6000, "st-1", "line-a", "MODEL-A", "failed"}, {2, 4}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<SessionRow> rows;
        ASSERT_TRUE(store->sessions(c.filter, rows, error)) << error;
        std::vector<unsigned> got;
        for (const SessionRow &row : rows)
            got.push_back(row.session);
        EXPECT_EQ(got, c.sessions);
    }
}

TEST_F(StoreTest, AnEmptyFileIsANewStoreAndTheFileIsOursInWalMode) {
    // An empty file is what a store's creation leaves when it is cut short before its first
    // commit: version 0, migrated like a missing one.
    const std::string path = dir_ + "/records.sqlite";
    Write(path, "");
    {
        auto store = OpenOrFail(path);
        ASSERT_TRUE(store);
        EXPECT_EQ(store->schemaVersion(), 2);
    }
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    auto value = [&](const char *sql) {
        sqlite3_stmt *s = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db, sql, -1, &s, nullptr), SQLITE_OK);
        EXPECT_EQ(sqlite3_step(s), SQLITE_ROW);
        std::string text = reinterpret_cast<const char *>(sqlite3_column_text(s, 0));
        sqlite3_finalize(s);
        return text;
    };
    EXPECT_EQ(value("PRAGMA journal_mode"), "wal");
    EXPECT_EQ(value("PRAGMA user_version"), "2");
    EXPECT_EQ(value("SELECT group_concat(name, ' ') FROM (SELECT name FROM sqlite_schema WHERE type = 'index' AND "
                    "name NOT LIKE 'sqlite_%' ORDER BY name)"),
              "jobs_by_time jobs_sent jobs_unsent sessions_by_line sessions_by_station sessions_by_time sessions_sent "
              "sessions_unsent");
    sqlite3_close(db);
}

TEST_F(StoreTest, FilesThatAreNotOurStoreAreRefusedAndLeftAsTheyWere) {
    // A real store with enough rows to span many pages, to cut and to damage.
    const std::string good = dir_ + "/good.sqlite";
    {
        auto store = OpenOrFail(good);
        ASSERT_TRUE(store);
        std::string error;
        for (unsigned session = 1; session <= 400; ++session) {
            SessionRow row = Session(session);
            row.eventJson.append(300, 'x');
            ASSERT_EQ(store->insertSession(row, error), Insert::Added) << error;
        }
    }
    const std::string store = Bytes(good);
    ASSERT_GT(store.size(), 40000u);
    ASSERT_FALSE(fs::exists(good + "-wal")); // the last close folded the log in

    struct Case {
        const char *name;
        std::function<void(const std::string &)> make;
        const char *reason;
    } cases[] = {
        {"a text file", [](const std::string &p) { Write(p, "station = \"st-1\"\nline = \"a\"\n"); }, "not an SQLite"},
        {"a short file", [](const std::string &p) { Write(p, "SQLite"); }, "not an SQLite"},
        {"another SQLite database",
         [](const std::string &p) { Sql(p, "CREATE TABLE notes (id INTEGER PRIMARY KEY, text TEXT)"); },
         "another SQLite database"},
        {"a newer store",
         [&](const std::string &p) {
             Write(p, store);
             Sql(p, "PRAGMA user_version = 3");
         },
         "version 3, newer"},
        {"a store cut short", [&](const std::string &p) { Write(p, store.substr(0, store.size() / 2)); }, "damaged"},
        {"a store whose first page is damaged",
         [&](const std::string &p) {
             std::string bytes = store;
             for (std::size_t at = 100; at < 400; ++at)
                 bytes[at] = char(0xA5);
             Write(p, bytes);
         },
         "damaged"},
        {"a folder", [](const std::string &p) { fs::create_directory(p); }, "not a regular file"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir_ + "/" + std::to_string(&c - cases) + ".sqlite";
        c.make(path);
        const bool folder = fs::is_directory(path);
        const std::string before = folder ? "" : Bytes(path);
        std::string error;
        EXPECT_EQ(Store::Open(path, error), nullptr);
        EXPECT_NE(error.find(path), std::string::npos) << error;
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
        if (!folder) {
            EXPECT_EQ(Bytes(path), before);
        }
    }
}

TEST_F(StoreTest, AnUnreadableStoreIsRefusedAndLeftAsItWas) {
    const std::string path = dir_ + "/records.sqlite";
    { ASSERT_TRUE(OpenOrFail(path)); }
    const std::string before = Bytes(path);
    ::chmod(path.c_str(), 0);
    // Root reads any file: the open is tried as another user then.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::geteuid() == 0) {
            const passwd *nobody = ::getpwnam("nobody");
            if (!nobody || ::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0)
                ::_exit(3);
        }
        std::string error;
        auto store = Store::Open(path, error);
        const bool named = error.find(path) != std::string::npos && error.find("cannot be read") != std::string::npos;
        ::_exit(store ? 1 : named ? 0 : 2);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: opened, 2: refused without the file and the reason, 3: no other user";
    ::chmod(path.c_str(), 0600);
    EXPECT_EQ(Bytes(path), before);
}

TEST_F(StoreTest, WritersInSeveralProcessesAndThreadsLoseNoRow) {
    const std::string path = dir_ + "/records.sqlite";
    constexpr int kProcesses = 4, kThreads = 2, kRows = 60;
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Every writer opens the file itself, the first ones while it is still being created.
            bool ok = true;
            std::vector<std::thread> threads;
            std::atomic<int> failed{0};
            for (int t = 0; t < kThreads; ++t)
                threads.emplace_back([&, t] {
                    std::string error;
                    auto store = Store::Open(path, error);
                    if (!store) {
                        std::fprintf(stderr, "%s\n", error.c_str());
                        ++failed;
                        return;
                    }
                    const std::string job = "p" + std::to_string(p) + "t" + std::to_string(t);
                    for (unsigned s = 1; s <= kRows; ++s) {
                        if (store->insertSession(Session(s, job), error) != Insert::Added) {
                            std::fprintf(stderr, "%s\n", error.c_str());
                            ++failed;
                        }
                    }
                });
            for (auto &thread : threads)
                thread.join();
            ok = failed == 0;
            ::_exit(ok ? 0 : 1);
        }
        children.push_back(child);
    }
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    auto store = OpenOrFail(path);
    ASSERT_TRUE(store);
    std::vector<SessionRow> rows;
    std::string error;
    ASSERT_TRUE(store->sessions({}, rows, error)) << error;
    EXPECT_EQ(rows.size(), std::size_t(kProcesses * kThreads * kRows));
    std::set<std::pair<std::string, unsigned>> keys;
    for (const SessionRow &row : rows)
        keys.insert({row.job, row.session});
    EXPECT_EQ(keys.size(), rows.size());
}

TEST_F(StoreTest, AWriterWaitsForAnotherThatHoldsTheLock) {
    const std::string path = dir_ + "/records.sqlite";
    auto store = OpenOrFail(path);
    ASSERT_TRUE(store);
    sqlite3 *other = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    std::atomic<bool> inserting{false};
    std::thread holder([&] {
        while (!inserting)
            std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(300)); // the writer is waiting now
        sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
    });
    inserting = true;
    std::string error;
    EXPECT_EQ(store->insertSession(Session(1), error), Insert::Added) << error;
    holder.join();
    sqlite3_close(other);
    EXPECT_EQ(SessionCount(*store), 1u);
}

TEST_F(StoreTest, AFullDiskFailsTheRowAndKeepsEveryRowAddedBefore) {
    // A file-size limit is a disk that is full at a known size: the process that writes past it
    // gets EFBIG (SIGXFSZ ignored), as it would get ENOSPC.
    const std::string path = dir_ + "/records.sqlite";
    { ASSERT_TRUE(OpenOrFail(path)); }
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(pipeFds[0]);
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{512 * 1024, 512 * 1024};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        std::string error;
        auto store = Store::Open(path, error);
        if (!store)
            ::_exit(2);
        unsigned added = 0;
        for (unsigned session = 1; session <= 100000; ++session) {
            SessionRow row = Session(session);
            row.eventJson.append(1000, 'x');
            const Insert result = store->insertSession(row, error);
            if (result == Insert::Failed)
                break;
            if (result == Insert::Added)
                ++added;
        }
        const bool named = error.find(path) != std::string::npos &&
                           error.find("could not be written") != std::string::npos;
        (void)!::write(pipeFds[1], &added, sizeof added);
        ::_exit(named ? 0 : 1);
    }
    ::close(pipeFds[1]);
    unsigned added = 0;
    ASSERT_EQ(::read(pipeFds[0], &added, sizeof added), ssize_t(sizeof added));
    ::close(pipeFds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_GT(added, 10u);
    auto store = OpenOrFail(path);
    ASSERT_TRUE(store);
    EXPECT_EQ(SessionCount(*store), added);
}

} // namespace
