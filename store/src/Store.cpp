/*
 * Keeps device sessions and jobs in one SQLite file that several processes may write at once.
 * Opening runs from checks that change nothing in an existing file, through WAL mode, to the
 * schema migration, and only then hands the connection to the store object. Each write is a
 * transaction that takes the write lock first and starts over while the database is busy; reads
 * share one helper that binds the filter. Two column lists tie the SELECT statements to the
 * functions that rebuild rows by position. The sent_ms column drives forwarding: NULL until a
 * batch is marked sent, then the age by which rows are pruned.
 */
#include "kestrel/store/Store.h"

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace kestrel::store {
namespace {

// "KSTR" in the header's application id: what tells our store from any other SQLite file.
constexpr int kApplicationId = 0x4B535452;
// Raising this takes a new last entry in kMigrations; the static_assert below fails the build
// otherwise. Steps already listed have to stay as they are, since existing files were built by
// them.
constexpr int kSchemaVersion = 2;

// A busy database: SQLite's own wait (the busy handler) for each try, and a bounded number of
// tries on top, so a writer waits out a long checkpoint or a reader's lock, yet a store that
// stays locked (a process stopped while it holds the write lock) fails the row aloud.
constexpr int kBusyTimeoutMs = 2000;
// A BEGIN that stays locked can use up SQLite's own wait on each try, so about 10 x 2 s before the
// row fails.
constexpr int kBusyTries = 10;

// One step of the schema from version N (its index) to N + 1, run in the migration's
// transaction. Version 0 is a new, empty file.
constexpr const char *kMigrations[] = {
    // 0 -> 1
    "CREATE TABLE jobs ("
    " id INTEGER PRIMARY KEY,"
    " station TEXT NOT NULL, line TEXT NOT NULL, job TEXT NOT NULL, run TEXT NOT NULL,"
    " slot INTEGER NOT NULL,"
    " event TEXT NOT NULL CHECK (event IN ('start', 'end')),"
    " time TEXT NOT NULL, time_ms INTEGER NOT NULL,"
    " program TEXT NOT NULL, program_version TEXT NOT NULL,"
    " model_index INTEGER, model_name TEXT,"
    " end_reason TEXT, count INTEGER,"
    " UNIQUE (station, job, event));"
    "CREATE TABLE sessions ("
    " id INTEGER PRIMARY KEY,"
    " station TEXT NOT NULL, line TEXT NOT NULL, job TEXT NOT NULL, session INTEGER NOT NULL,"
    " run TEXT NOT NULL, slot INTEGER NOT NULL, program_version TEXT NOT NULL,"
    " time TEXT NOT NULL, time_ms INTEGER NOT NULL, duration_ms INTEGER NOT NULL,"
    " model_index INTEGER NOT NULL, model_name TEXT NOT NULL, link TEXT NOT NULL,"
    " result TEXT NOT NULL, reason TEXT,"
    " counted INTEGER NOT NULL, count INTEGER NOT NULL,"
    " identity TEXT, verified INTEGER,"
    " texts TEXT NOT NULL,"
    " event TEXT NOT NULL,"
    " UNIQUE (station, job, session));"
    "CREATE INDEX sessions_by_time ON sessions (time_ms);"
    "CREATE INDEX sessions_by_station ON sessions (station, time_ms);"
    "CREATE INDEX sessions_by_line ON sessions (line, time_ms);"
    "CREATE INDEX jobs_by_time ON jobs (time_ms);",
    // 1 -> 2: what reached the line's store, and when
    "ALTER TABLE sessions ADD COLUMN sent_ms INTEGER;"
    "ALTER TABLE jobs ADD COLUMN sent_ms INTEGER;"
    "CREATE INDEX sessions_unsent ON sessions (id) WHERE sent_ms IS NULL;"
    "CREATE INDEX jobs_unsent ON jobs (id) WHERE sent_ms IS NULL;"
    "CREATE INDEX sessions_sent ON sessions (sent_ms) WHERE sent_ms IS NOT NULL;"
    "CREATE INDEX jobs_sent ON jobs (sent_ms) WHERE sent_ms IS NOT NULL;",
};
static_assert(std::size(kMigrations) == kSchemaVersion);

// The low byte is the primary code. Open turns extended codes on, so a plain comparison would
// miss, for example, SQLITE_BUSY_SNAPSHOT: 517 & 0xFF = 5, which is SQLITE_BUSY.
bool IsBusy(int rc) { return (rc & 0xFF) == SQLITE_BUSY || (rc & 0xFF) == SQLITE_LOCKED; }

// Between two tries: SQLite answers some lock conflicts at once, without its busy handler
// (another connection changing the journal mode, or recovering the log), so the retries wait
// themselves, longer each time.
void WaitBeforeRetry(int attempt) {
    // Attempts 0 to 5 pause 10, 20, 40, 80, 160 and 320 ms; from attempt 6 on, 640 is capped to
    // 500. The inner min bounds the shift, so a large attempt number cannot overflow it.
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(10 << std::min(attempt, 6), 500)));
}

// mkdir -p with 0700 for every folder it creates; false with `error` naming the folder.
bool MakeFolders(const std::string &file, std::string &error) {
    const auto slash = file.find_last_of('/');
    // A bare file name lies in the current folder and "/x" in the root; there is nothing to create
    // for either.
    if (slash == std::string::npos || slash == 0)
        return true;
    const std::string folder = file.substr(0, slash);
    // Starts at 1 to step over a leading slash. For "/var/k/r.sqlite" the folder is "/var/k", and
    // the loop makes "/var" and then "/var/k", the last one when `at` reaches the end of the
    // string.
    for (std::size_t at = 1; at <= folder.size(); ++at) {
        if (at != folder.size() && folder[at] != '/')
            continue;
        const std::string part = folder.substr(0, at);
        // EEXIST covers folders that are there already, and another process creating the same one
        // at the same moment. Folders that exist keep their mode.
        if (::mkdir(part.c_str(), 0700) == 0 || errno == EEXIST)
            continue;
        error = part + ": the store's folder cannot be created: " + std::strerror(errno);
        return false;
    }
    // mkdir also answers EEXIST when a plain file has that name, so the last part is checked to be
    // a folder.
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        error = folder + ": the store's folder is not a folder";
        return false;
    }
    return true;
}

// What can be told of an existing file before SQLite reads it: a regular file we may read and
// write. False with the reason; a missing file is fine (it is created). The file itself is
// never opened here: closing a descriptor of a file drops every POSIX lock this process holds
// on it, those of another Store's connection included. SQLite reads its header and refuses a
// file that is no database before anything is written.
bool CheckFile(const std::string &path, std::string &error) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT)
            return true;
        error = path + ": the store cannot be read: " + std::strerror(errno);
        return false;
    }
    // stat follows symbolic links, so a link to a regular file passes, while a folder or a device
    // does not.
    if (!S_ISREG(st.st_mode)) {
        error = path + ": not a store: not a regular file";
        return false;
    }
    if (::access(path.c_str(), R_OK) != 0) {
        error = path + ": the store cannot be read: " + std::strerror(errno);
        return false;
    }
    if (::access(path.c_str(), W_OK) != 0) {
        error = path + ": the store cannot be written: " + std::strerror(errno);
        return false;
    }
    return true;
}

// Owns one prepared statement and finalizes it when the scope ends, on every return path. A failed
// prepare does not throw: callers test ok() before they step.
class Statement {
public:
    Statement(sqlite3 *db, const char *sql) { rc_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr); }
    // Finalizing a null statement, as a failed prepare leaves it, does nothing.
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement &) = delete;
    Statement &operator=(const Statement &) = delete;
    bool ok() const { return rc_ == SQLITE_OK; }
    int rc() const { return rc_; }
    sqlite3_stmt *get() const { return stmt_; }

    int bind(int at, const std::string &text) {
        // SQLITE_TRANSIENT makes SQLite copy the bytes, so the string need not outlive the call.
        // An empty string is stored as '' and not as NULL, which the NOT NULL columns depend on.
        return sqlite3_bind_text(stmt_, at, text.data(), int(text.size()), SQLITE_TRANSIENT);
    }
    int bind(int at, std::int64_t value) { return sqlite3_bind_int64(stmt_, at, value); }
    int bindNull(int at) { return sqlite3_bind_null(stmt_, at); }
    template <class T>
    int bind(int at, const std::optional<T> &value) {
        // An unset optional becomes SQL NULL. Value() first turns the content into one of the two
        // types that the plain overloads take.
        return value ? bind(at, Value(*value)) : bindNull(at);
    }

private:
    static const std::string &Value(const std::string &text) { return text; }
    static std::int64_t Value(std::int64_t value) { return value; }
    static std::int64_t Value(int value) { return value; }
    static std::int64_t Value(std::uint32_t value) { return value; }
    // Stored as 1 or 0; SessionFrom turns it back with != 0.
    static std::int64_t Value(bool value) { return value ? 1 : 0; }

    sqlite3_stmt *stmt_ = nullptr;
    int rc_ = SQLITE_OK;
};

std::string Text(sqlite3_stmt *stmt, int column) {
    // The text is fetched before its length, because fetching may convert the column and the byte
    // count has to be that of the converted form. Taking the length from SQLite keeps an embedded
    // NUL; a NULL column gives an empty string.
    const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(stmt, column));
    return text ? std::string(text, std::size_t(sqlite3_column_bytes(stmt, column))) : std::string();
}
std::optional<std::string> OptionalText(sqlite3_stmt *stmt, int column) {
    // The type is asked before the value is fetched, since a conversion can make it undefined.
    // This keeps NULL apart from an empty string.
    if (sqlite3_column_type(stmt, column) == SQLITE_NULL)
        return std::nullopt;
    return Text(stmt, column);
}
std::optional<std::int64_t> OptionalInt(sqlite3_stmt *stmt, int column) {
    if (sqlite3_column_type(stmt, column) == SQLITE_NULL)
        return std::nullopt;
    return sqlite3_column_int64(stmt, column);
}

// The order is a contract with SessionFrom, which reads by position, so a column added or moved
// here has to change there too. The INSERT in insertSession carries its own list.
constexpr const char *kSessionColumns =
    "station, line, job, session, run, slot, program_version, time, time_ms, duration_ms, model_index, model_name,"
    " link, result, reason, counted, count, identity, verified, texts, event";
// The same contract, with JobFrom.
constexpr const char *kJobColumns =
    "station, line, job, run, slot, event, time, time_ms, program, program_version, model_index, model_name,"
    " end_reason, count";

// A row of kSessionColumns (or kJobColumns) from column `first` on.
SessionRow SessionFrom(sqlite3_stmt *s, int first) {
    // `first` is 0 for a plain SELECT of the columns and 1 in unsent(), where the row's id comes
    // first: the job, column 2 of the list, is then column 3 of the result.
    const auto at = [first](int column) { return first + column; };
    SessionRow row;
    row.station = Text(s, at(0));
    row.line = Text(s, at(1));
    row.job = Text(s, at(2));
    row.session = unsigned(sqlite3_column_int64(s, at(3)));
    row.run = Text(s, at(4));
    row.slot = unsigned(sqlite3_column_int64(s, at(5)));
    row.programVersion = Text(s, at(6));
    row.time = Text(s, at(7));
    row.timeMs = sqlite3_column_int64(s, at(8));
    row.durationMs = sqlite3_column_int64(s, at(9));
    row.modelIndex = int(sqlite3_column_int64(s, at(10)));
    row.modelName = Text(s, at(11));
    row.link = Text(s, at(12));
    row.result = Text(s, at(13));
    row.reason = OptionalText(s, at(14));
    row.counted = sqlite3_column_int64(s, at(15)) != 0;
    row.count = std::uint32_t(sqlite3_column_int64(s, at(16)));
    row.identity = OptionalText(s, at(17));
    // Three states: NULL stays unset, 0 is false and anything else is true.
    if (auto verified = OptionalInt(s, at(18)))
        row.verified = *verified != 0;
    row.textsJson = Text(s, at(19));
    row.eventJson = Text(s, at(20));
    return row;
}

JobRow JobFrom(sqlite3_stmt *s, int first) {
    const auto at = [first](int column) { return first + column; };
    JobRow row;
    row.station = Text(s, at(0));
    row.line = Text(s, at(1));
    row.job = Text(s, at(2));
    row.run = Text(s, at(3));
    row.slot = unsigned(sqlite3_column_int64(s, at(4)));
    row.event = Text(s, at(5));
    row.time = Text(s, at(6));
    row.timeMs = sqlite3_column_int64(s, at(7));
    row.program = Text(s, at(8));
    row.programVersion = Text(s, at(9));
    // Goes through OptionalInt so that a NULL index stays unset and does not turn into model 0.
    if (auto index = OptionalInt(s, at(10)))
        row.modelIndex = int(*index);
    row.modelName = OptionalText(s, at(11));
    row.endReason = OptionalText(s, at(12));
    if (auto count = OptionalInt(s, at(13)))
        row.count = std::uint32_t(*count);
    return row;
}

// Takes over a connection that Open has configured and migrated, and closes it in the destructor.
// Its methods keep no statement between calls.
class SqliteStore final : public Store {
public:
    SqliteStore(sqlite3 *db, std::string path, int version) : db_(db), path_(std::move(path)), version_(version) {}
    ~SqliteStore() override { sqlite3_close_v2(db_); }

    Insert insertSession(const SessionRow &row, std::string &error) override {
        // The conflict clause covers only the key (station, job, session): a second row with the
        // same key is skipped and the stored one stays unchanged, even if other fields differ. Any
        // other constraint that breaks is still an error.
        return insert(
            "INSERT INTO sessions (station, line, job, session, run, slot, program_version, time, time_ms,"
            " duration_ms, model_index, model_name, link, result, reason, counted, count, identity, verified,"
            " texts, event) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17,"
            " ?18, ?19, ?20, ?21) ON CONFLICT (station, job, session) DO NOTHING",
            [&](Statement &s) {
                s.bind(1, row.station);
                s.bind(2, row.line);
                s.bind(3, row.job);
                s.bind(4, std::int64_t(row.session));
                s.bind(5, row.run);
                s.bind(6, std::int64_t(row.slot));
                s.bind(7, row.programVersion);
                s.bind(8, row.time);
                s.bind(9, row.timeMs);
                s.bind(10, row.durationMs);
                s.bind(11, std::int64_t(row.modelIndex));
                s.bind(12, row.modelName);
                s.bind(13, row.link);
                s.bind(14, row.result);
                s.bind(15, row.reason);
                s.bind(16, std::int64_t(row.counted ? 1 : 0));
                s.bind(17, std::int64_t(row.count));
                s.bind(18, row.identity);
                s.bind(19, row.verified);
                s.bind(20, row.textsJson);
                return s.bind(21, row.eventJson);
            },
            "session " + std::to_string(row.session), error);
    }

    Insert insertJob(const JobRow &row, std::string &error) override {
        // The event is part of the key, so a job holds at most one start row and one end row. An
        // event other than these two breaks the table's CHECK, which the conflict clause does not
        // cover, and comes back as Failed.
        return insert(
            "INSERT INTO jobs (station, line, job, run, slot, event, time, time_ms, program, program_version,"
            " model_index, model_name, end_reason, count) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11,"
            " ?12, ?13, ?14) ON CONFLICT (station, job, event) DO NOTHING",
            [&](Statement &s) {
                s.bind(1, row.station);
                s.bind(2, row.line);
                s.bind(3, row.job);
                s.bind(4, row.run);
                s.bind(5, std::int64_t(row.slot));
                s.bind(6, row.event);
                s.bind(7, row.time);
                s.bind(8, row.timeMs);
                s.bind(9, row.program);
                s.bind(10, row.programVersion);
                s.bind(11, row.modelIndex);
                s.bind(12, row.modelName);
                s.bind(13, row.endReason);
                return s.bind(14, row.count);
            },
            "the job's " + row.event, error);
    }

    bool sessions(const SessionFilter &filter, std::vector<SessionRow> &out, std::string &error) override {
        std::string sql = std::string("SELECT ") + kSessionColumns + " FROM sessions";
        sql += Where(filter, true) + " ORDER BY time_ms, station, job, session";
        // Rows are appended to `out`, which is not cleared first; after a read error it holds the
        // rows read so far.
        return select(sql, filter, true, error, [&](sqlite3_stmt *s) { out.push_back(SessionFrom(s, 0)); });
    }

    bool jobs(const SessionFilter &filter, std::vector<JobRow> &out, std::string &error) override {
        std::string sql = std::string("SELECT ") + kJobColumns + " FROM jobs";
        // DESC on the event puts "start" ahead of "end" when both carry the same millisecond.
        sql += Where(filter, false) + " ORDER BY time_ms, station, job, event DESC";
        // The false drops the filter's `result`, because the jobs table has no such column.
        return select(sql, filter, false, error, [&](sqlite3_stmt *s) { out.push_back(JobFrom(s, 0)); });
    }

    // Fills ids and rows side by side: sessionIds[i] belongs to sessions[i], and the same for
    // jobs. The limit applies to each table, so 100 can return 200 rows. Ordering by id gives the
    // order of storing, not of the event times.
    bool unsent(std::size_t limit, UnsentBatch &out, std::string &error) override {
        out = {};
        // One read transaction, so both tables are read at one instant.
        if (sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) {
            error = path_ + ": the store cannot be read: " + sqlite3_errmsg(db_);
            return false;
        }
        // The id goes in front of the shared column list, hence SessionFrom(s, 1) below.
        const std::string sessionsSql = std::string("SELECT id, ") + kSessionColumns +
                                        " FROM sessions WHERE sent_ms IS NULL ORDER BY id LIMIT " +
                                        std::to_string(limit);
        const std::string jobsSql = std::string("SELECT id, ") + kJobColumns +
                                    " FROM jobs WHERE sent_ms IS NULL ORDER BY id LIMIT " + std::to_string(limit);
        // The empty filter binds nothing. The && skips the jobs once the sessions have failed, so
        // `error` keeps the first reason.
        const bool ok = select(sessionsSql, {}, false, error,
                               [&](sqlite3_stmt *s) {
                                   out.sessionIds.push_back(sqlite3_column_int64(s, 0));
                                   out.sessions.push_back(SessionFrom(s, 1));
                               }) &&
                        select(jobsSql, {}, false, error, [&](sqlite3_stmt *s) {
                            out.jobIds.push_back(sqlite3_column_int64(s, 0));
                            out.jobs.push_back(JobFrom(s, 1));
                        });
        // Runs after a failed read as well: a transaction left open would make the next BEGIN on
        // this connection fail. Nothing was written, so its result does not matter.
        sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
        return ok;
    }

    // Marks exactly the ids of the batch, so rows stored since unsent() returned remain unsent. A
    // failure part way rolls back both tables. An empty batch succeeds without changing a row.
    bool markSent(const UnsentBatch &batch, std::int64_t sentMs, std::string &error) override {
        return write(
            [&] {
                // Table names cannot be bound as parameters, so they are pasted in, from these two
                // literals only.
                for (const auto &[table, ids] : {std::pair{"sessions", &batch.sessionIds}, {"jobs", &batch.jobIds}}) {
                    Statement s(db_, (std::string("UPDATE ") + table + " SET sent_ms = ?1 WHERE id = ?2").c_str());
                    if (!s.ok())
                        return s.rc();
                    for (std::int64_t id : *ids) {
                        s.bind(1, sentMs);
                        s.bind(2, id);
                        const int rc = sqlite3_step(s.get());
                        if (rc != SQLITE_DONE)
                            return rc;
                        // A statement has to be reset before it takes new bindings; without this
                        // the next bind would be refused and the id would not change.
                        sqlite3_reset(s.get());
                    }
                }
                return SQLITE_OK;
            },
            "the rows sent", error);
    }

    bool countUnsent(UnsentCount &out, std::string &error) override {
        out = {};
        // Both counts come from one statement, so they describe the same instant.
        return select(
            "SELECT (SELECT count(*) FROM sessions WHERE sent_ms IS NULL),"
            " (SELECT count(*) FROM jobs WHERE sent_ms IS NULL)",
            {}, false, error, [&](sqlite3_stmt *s) {
                out.sessions = std::uint64_t(sqlite3_column_int64(s, 0));
                out.jobs = std::uint64_t(sqlite3_column_int64(s, 1));
            });
    }

    bool pruneSent(std::int64_t sentBeforeMs, std::uint64_t &removed, std::string &error) override {
        removed = 0;
        return write(
            [&] {
                for (const char *table : {"sessions", "jobs"}) {
                    // Rows not sent yet survive because NULL < ?1 is not true in SQL. The bound is
                    // strict: with 5000, a row sent at 4999 goes and one sent at 5000 stays.
                    Statement s(db_, (std::string("DELETE FROM ") + table + " WHERE sent_ms < ?1").c_str());
                    if (!s.ok())
                        return s.rc();
                    s.bind(1, sentBeforeMs);
                    const int rc = sqlite3_step(s.get());
                    if (rc != SQLITE_DONE)
                        return rc;
                    removed += std::uint64_t(sqlite3_changes(db_));
                }
                return SQLITE_OK;
            },
            "the sent rows' removal", error);
    }

    int schemaVersion() const override { return version_; }
    const std::string &path() const override { return path_; }

private:
    // The filter's clauses, with numbered parameters ?1 to ?6 that `select` binds.
    static std::string Where(const SessionFilter &filter, bool sessionColumns) {
        std::string where;
        // Each field has a fixed parameter number, whichever others are set: a filter with only a
        // station gives " WHERE station = ?3", and select binds number 3. The conditions here and
        // in select have to match, or a clause would compare with an unbound parameter, which is
        // NULL, and find no rows.
        auto add = [&](bool present, const char *clause) {
            if (!present)
                return;
            where += where.empty() ? " WHERE " : " AND ";
            where += clause;
        };
        add(filter.sinceMs.has_value(), "time_ms >= ?1");
        add(filter.untilMs.has_value(), "time_ms < ?2");
        add(filter.station.has_value(), "station = ?3");
        add(filter.line.has_value(), "line = ?4");
        add(filter.modelName.has_value(), "model_name = ?5");
        add(sessionColumns && filter.result.has_value(), "result = ?6");
        return where;
    }

    template <class Bind>
    Insert insert(const char *sql, Bind bind, const std::string &what, std::string &error) {
        int rc = SQLITE_OK;
        for (int attempt = 0; attempt < kBusyTries; ++attempt) {
            // IMMEDIATE takes the write lock at the start, so a conflict with another writer shows
            // up here, before any work is done, and not at the INSERT.
            rc = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
            if (rc == SQLITE_OK) {
                // Prepared anew on each try. The statement's scope ends before the pause below, so
                // nothing of it is held while waiting.
                Statement s(db_, sql);
                if (!s.ok()) {
                    rc = s.rc();
                } else if ((rc = bind(s)) == SQLITE_OK) {
                    rc = sqlite3_step(s.get());
                }
                // An INSERT skipped by the conflict clause also ends in SQLITE_DONE but changes 0
                // rows; that is the one thing that tells AlreadyThere from Added.
                const bool added = rc == SQLITE_DONE && sqlite3_changes(db_) > 0;
                // Only a commit can turn rc into SQLITE_OK, so neither success value is returned
                // before the row is committed. A skipped row is committed too, which releases the
                // write lock.
                if (rc == SQLITE_DONE)
                    rc = commit();
                if (rc == SQLITE_OK)
                    return added ? Insert::Added : Insert::AlreadyThere;
                // Copied before the rollback, which would replace the connection's last message.
                const std::string reason = sqlite3_errmsg(db_);
                rollback();
                // A busy result falls through to the pause and the whole transaction is repeated;
                // any other error ends the call at once.
                if (!IsBusy(rc)) {
                    error = path_ + ": " + what + " could not be written: " + reason;
                    return Insert::Failed;
                }
            } else if (!IsBusy(rc)) {
                // Leaves for the message below, which still finds the text of the failed BEGIN.
                break;
            }
            WaitBeforeRetry(attempt);
        }
        // Reached when every try found the store busy, or when BEGIN failed for another reason; rc
        // tells which.
        error = path_ + ": " + what + " could not be written: " +
                (IsBusy(rc) ? std::string("the store stayed busy") : std::string(sqlite3_errmsg(db_)));
        return Insert::Failed;
    }

    // `body` (SQLITE_OK or its error) in one write transaction, tried again while the store is
    // busy; rolled back on any failure.
    template <class Body>
    bool write(Body body, const std::string &what, std::string &error) {
        // The body reports through its return code alone and must not commit or roll back. It can
        // run more than once, since a busy result after BEGIN undoes the transaction and starts it
        // again.
        int rc = SQLITE_OK;
        for (int attempt = 0; attempt < kBusyTries; ++attempt) {
            rc = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
            if (rc == SQLITE_OK) {
                rc = body();
                if (rc == SQLITE_OK)
                    rc = commit();
                if (rc == SQLITE_OK)
                    return true;
                // Taken before the rollback overwrites it, as in insert.
                const std::string reason = sqlite3_errmsg(db_);
                rollback();
                if (!IsBusy(rc)) {
                    error = path_ + ": " + what + " could not be written: " + reason;
                    return false;
                }
            } else if (!IsBusy(rc)) {
                break;
            }
        }
        error = path_ + ": " + what + " could not be written: " +
                (IsBusy(rc) ? std::string("the store stayed busy") : std::string(sqlite3_errmsg(db_)));
        return false;
    }

    // COMMIT, waited out while another connection is busy (the transaction stays open then).
    int commit() {
        int rc = SQLITE_OK;
        for (int attempt = 0; attempt < kBusyTries; ++attempt) {
            rc = sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
            if (!IsBusy(rc))
                break;
            WaitBeforeRetry(attempt);
        }
        return rc;
    }
    void rollback() {
        // After some errors, such as a full disk, SQLite may already have rolled back by itself;
        // autocommit is then on again and a ROLLBACK would only fail.
        if (!sqlite3_get_autocommit(db_))
            sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }

    template <class Row>
    bool select(const std::string &sql, const SessionFilter &filter, bool sessionColumns, std::string &error, Row row) {
        // Calls `row` once per result row while the statement stands on it, so the callback has to
        // copy what it wants to keep. A lock gets SQLite's own wait only; there is no retry loop
        // here.
        Statement s(db_, sql.c_str());
        // Starts with the result of the prepare, so a statement that did not compile reaches the
        // same error exit as a failed step.
        int rc = s.rc();
        if (s.ok()) {
            if (filter.sinceMs)
                s.bind(1, *filter.sinceMs);
            if (filter.untilMs)
                s.bind(2, *filter.untilMs);
            if (filter.station)
                s.bind(3, *filter.station);
            if (filter.line)
                s.bind(4, *filter.line);
            if (filter.modelName)
                s.bind(5, *filter.modelName);
            if (sessionColumns && filter.result)
                s.bind(6, *filter.result);
            while ((rc = sqlite3_step(s.get())) == SQLITE_ROW)
                row(s.get());
        }
        // Only SQLITE_DONE means that all rows were seen; any other code ended the loop early.
        if (rc == SQLITE_DONE)
            return true;
        error = path_ + ": the store cannot be read: " + sqlite3_errmsg(db_);
        return false;
    }

    sqlite3 *db_;
    std::string path_;
    // The version that Open found or migrated to, not read from the file again.
    int version_;
};

// Runs `sql` with the busy waits of a writer.
int ExecWaiting(sqlite3 *db, const char *sql) {
    // Returns the last code, which is still a busy one when all tries are used up.
    int rc = SQLITE_OK;
    for (int attempt = 0; attempt < kBusyTries; ++attempt) {
        rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
        if (!IsBusy(rc))
            break;
        WaitBeforeRetry(attempt);
    }
    return rc;
}

// Returns the first column of the first row. `rc` becomes SQLITE_OK on success, so calls can be
// chained on it; a query without a row leaves SQLITE_DONE there, which the callers treat as a
// failure. A NULL, such as max(id) of an empty table, reads as 0 with success.
int IntPragma(sqlite3 *db, const char *sql, int &rc) {
    Statement s(db, sql);
    rc = s.rc();
    if (!s.ok())
        return 0;
    rc = sqlite3_step(s.get());
    if (rc != SQLITE_ROW)
        return 0;
    const int value = sqlite3_column_int(s.get(), 0);
    rc = SQLITE_OK;
    return value;
}

// What the file holds, read in one read transaction: its application id, its version and
// whether it has any schema at all. SQLITE_OK or the error (a damaged file shows here).
struct Identity {
    // `ours` counts how many of the two tables exist; it is filled in only for a file with our
    // application id and a version of at least 1.
    int applicationId = 0, version = 0, objects = 0, ours = 0;
};
int ReadIdentity(sqlite3 *db, Identity &id) {
    int rc = ExecWaiting(db, "BEGIN");
    if (rc != SQLITE_OK)
        return rc;
    // The schema read makes SQLite check page 1 and the file's size against its header.
    id.objects = IntPragma(db, "SELECT count(*) FROM sqlite_schema", rc);
    if (rc == SQLITE_OK)
        id.applicationId = IntPragma(db, "PRAGMA application_id", rc);
    if (rc == SQLITE_OK)
        id.version = IntPragma(db, "PRAGMA user_version", rc);
    // A new file has no such tables yet, and another program's file is not to be searched for
    // them.
    if (rc == SQLITE_OK && id.applicationId == kApplicationId && id.version >= 1) {
        id.ours = IntPragma(db,
                            "SELECT count(*) FROM sqlite_schema WHERE type = 'table' AND name IN "
                            "('jobs', 'sessions')",
                            rc);
        // The last rows of both tables: a walk down each table's right edge, which finds a
        // file cut short without reading the whole store.
        if (rc == SQLITE_OK)
            IntPragma(db, "SELECT max(id) FROM sessions", rc);
        if (rc == SQLITE_OK)
            IntPragma(db, "SELECT max(id) FROM jobs", rc);
    }
    // Ends the read transaction after a failure too, so that Open can call this again on the same
    // connection.
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    return rc;
}

// Version 0 (a new file) or older: the steps up to ours in one write transaction, which reads
// the version again under the write lock (another instance may have migrated meanwhile).
bool Migrate(sqlite3 *db, const std::string &path, int &version, std::string &error) {
    // With the write lock held from the start, two programs that open a new file together go one
    // after the other, and the second finds the work done.
    int rc = ExecWaiting(db, "BEGIN IMMEDIATE");
    if (rc == SQLITE_OK) {
        Identity id;
        id.version = IntPragma(db, "PRAGMA user_version", rc);
        version = id.version;
        // The version is the index of the next step: a new file runs steps 0 and 1 and ends at 2,
        // a version 1 file runs step 1 only. If another process got there first, the loop does
        // nothing.
        while (rc == SQLITE_OK && version < kSchemaVersion) {
            rc = sqlite3_exec(db, kMigrations[version], nullptr, nullptr, nullptr);
            if (rc == SQLITE_OK)
                ++version;
        }
        if (rc == SQLITE_OK) {
            const std::string stamp = "PRAGMA application_id = " + std::to_string(kApplicationId) +
                                      "; PRAGMA user_version = " + std::to_string(version);
            rc = sqlite3_exec(db, stamp.c_str(), nullptr, nullptr, nullptr);
        }
        if (rc == SQLITE_OK) {
            for (int attempt = 0; attempt < kBusyTries; ++attempt) {
                rc = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
                if (!IsBusy(rc))
                    break;
                WaitBeforeRetry(attempt);
            }
        }
    }
    if (rc == SQLITE_OK)
        return true;
    // The message is built before the ROLLBACK below can replace SQLite's text.
    error = path + ": the store's schema cannot be brought to version " + std::to_string(kSchemaVersion) + ": " +
            sqlite3_errmsg(db);
    if (!sqlite3_get_autocommit(db))
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    return false;
}

} // namespace

std::unique_ptr<Store> Store::Open(const std::string &path, std::string &error) {
    if (path.empty()) {
        error = "the store's path is empty";
        return nullptr;
    }
    if (!MakeFolders(path, error) || !CheckFile(path, error))
        return nullptr;

    sqlite3 *db = nullptr;
    // NOMUTEX drops SQLite's lock around the connection, which relies on a Store being used by one
    // thread at a time.
    int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                             nullptr);
    // The exit for every refusal while this function still owns the connection. Closing a null
    // handle does nothing.
    auto fail = [&](const std::string &text) -> std::unique_ptr<Store> {
        error = path + ": " + text;
        sqlite3_close_v2(db);
        return nullptr;
    };
    // SQLite usually supplies a handle even when the open fails, and it carries the details;
    // without one only the code can be described.
    if (rc != SQLITE_OK)
        return fail(std::string("the store cannot be opened: ") + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)));
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    sqlite3_extended_result_codes(db, 1);

    Identity id;
    for (int attempt = 0; attempt < kBusyTries; ++attempt) {
        // A try that ended busy may have filled in some of the fields already.
        id = Identity{};
        rc = ReadIdentity(db, id);
        if (!IsBusy(rc))
            break;
        WaitBeforeRetry(attempt);
    }
    if (rc != SQLITE_OK) {
        if ((rc & 0xFF) == SQLITE_NOTADB)
            return fail("not a store: not an SQLite database, or a damaged one");
        if ((rc & 0xFF) == SQLITE_CORRUPT)
            return fail(std::string("a damaged store: ") + sqlite3_errmsg(db));
        return fail(std::string("the store cannot be read: ") + sqlite3_errmsg(db));
    }
    // All three have to be zero. A database from another program often has application id 0 as
    // well, but it has tables or a version of its own and is refused by the next test.
    const bool empty = id.objects == 0 && id.applicationId == 0 && id.version == 0;
    if (!empty && id.applicationId != kApplicationId)
        return fail("not a store: another SQLite database");
    if (id.version > kSchemaVersion)
        return fail("the store's schema is version " + std::to_string(id.version) + ", newer than this program's " +
                    std::to_string(kSchemaVersion) + ": a newer Kestrel wrote it");
    if (id.version >= 1 && id.ours != 2)
        return fail("a damaged store: its tables are missing");

    // WAL: writers append to the log and never block the readers; persistent in the file.
    {
        Statement s(db, "PRAGMA journal_mode = WAL");
        rc = s.rc();
        for (int attempt = 0; s.ok() && attempt < kBusyTries; ++attempt) {
            rc = sqlite3_step(s.get());
            if (!IsBusy(rc))
                break;
            // The statement has to be reset before it can be stepped again.
            sqlite3_reset(s.get());
            WaitBeforeRetry(attempt);
        }
        if (rc != SQLITE_ROW || std::strcmp(Text(s.get(), 0).c_str(), "wal") != 0)
            return fail(std::string("the store cannot be put in WAL mode: ") + sqlite3_errmsg(db));
    }
    // A commit is on the disk (the log synced) before insert returns.
    if (sqlite3_exec(db, "PRAGMA synchronous = FULL", nullptr, nullptr, nullptr) != SQLITE_OK)
        return fail(std::string("the store cannot be set up: ") + sqlite3_errmsg(db));

    int version = id.version;
    // A file that is already current skips this, so opening it does not wait for the migration's
    // write lock. Migrate updates `version` to what it read under that lock or reached.
    if (version < kSchemaVersion && !Migrate(db, path, version, error)) {
        // Closes by hand and does not call fail, which would overwrite the reason that Migrate has
        // put into `error`.
        sqlite3_close_v2(db);
        return nullptr;
    }
    // Asked a second time, because a newer program may have migrated the file between the identity
    // read and the write lock.
    if (version > kSchemaVersion)
        return fail("the store's schema is version " + std::to_string(version) + ", newer than this program's " +
                    std::to_string(kSchemaVersion) + ": a newer Kestrel wrote it");
    // From here on the store owns the connection and closes it.
    return std::make_unique<SqliteStore>(db, path, version);
}

// A store without an outbox (the line's own).
bool Store::unsent(std::size_t, UnsentBatch &out, std::string &error) {
    // The output is emptied even though the call fails, so a caller's old batch cannot be taken
    // for a new one.
    out = {};
    error = path() + ": this store keeps no record of what was sent";
    return false;
}
bool Store::markSent(const UnsentBatch &, std::int64_t, std::string &error) {
    error = path() + ": this store keeps no record of what was sent";
    return false;
}
bool Store::countUnsent(UnsentCount &out, std::string &error) {
    out = {};
    error = path() + ": this store keeps no record of what was sent";
    return false;
}
bool Store::pruneSent(std::int64_t, std::uint64_t &removed, std::string &error) {
    removed = 0;
    error = path() + ": this store keeps no record of what was sent";
    return false;
}

std::string DefaultStorePath() {
    std::string base;
    // A relative XDG_STATE_HOME is ignored, so the store does not move with the working directory.
    // "/data/state" gives "/data/state/kestrel/records.sqlite".
    if (const char *state = std::getenv("XDG_STATE_HOME"); state && state[0] == '/') {
        base = state;
    } else {
        const char *home = std::getenv("HOME");
        // With HOME unset or empty, the home folder comes from the user's entry in the password
        // database.
        if (!home || !home[0]) {
            if (const passwd *pw = ::getpwuid(::getuid()))
                home = pw->pw_dir;
        }
        base = std::string(home ? home : "") + "/.local/state";
    }
    return base + "/kestrel/records.sqlite";
}

} // namespace kestrel::store
