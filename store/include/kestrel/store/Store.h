// A station's store of device sessions and jobs: one SQLite database (WAL mode) that every
// front end of the station writes into at once (parallel workers, several windows) and that
// kestrel-report reads. A row is committed and synced (synchronous=FULL) before insert returns;
// a busy database makes a writer wait (busy timeout, then retries), never lose a row.
// Inserting is idempotent on the key (station, job, session) for sessions and (station, job,
// event) for jobs, so an import of the same lines twice adds nothing.
//
// Schema version 2 (PRAGMA user_version = 2); a newer program migrates an older file forward
// in one transaction, and a file with a newer version than the program knows is refused.
// PRAGMA application_id = 0x4B535452 ("KSTR") tells the store from any other SQLite file; an
// empty file (a creation cut short) is version 0, a new store.
//
//   CREATE TABLE jobs (                 -- append-only: a job's start and its end are rows
//     id INTEGER PRIMARY KEY,
//     station TEXT NOT NULL, line TEXT NOT NULL, job TEXT NOT NULL, run TEXT NOT NULL,
//     slot INTEGER NOT NULL,            -- 0 outside --parallel
//     event TEXT NOT NULL CHECK (event IN ('start', 'end')),
//     time TEXT NOT NULL,               -- RFC 3339 UTC with milliseconds
//     time_ms INTEGER NOT NULL,         -- the same, milliseconds since 1970 (UTC)
//     program TEXT NOT NULL,            -- "kestrel", "kestrel-cli", "kestrel-report --import"
//     program_version TEXT NOT NULL,
//     model_index INTEGER, model_name TEXT,
//     end_reason TEXT, count INTEGER,   -- end rows: JobEndName and the job's count
//     UNIQUE (station, job, event));
//   CREATE TABLE sessions (
//     id INTEGER PRIMARY KEY,
//     station TEXT NOT NULL, line TEXT NOT NULL, job TEXT NOT NULL, session INTEGER NOT NULL,
//     run TEXT NOT NULL, slot INTEGER NOT NULL, program_version TEXT NOT NULL,
//     time TEXT NOT NULL, time_ms INTEGER NOT NULL, duration_ms INTEGER NOT NULL,
//     model_index INTEGER NOT NULL, model_name TEXT NOT NULL, link TEXT NOT NULL,
//     result TEXT NOT NULL, reason TEXT,          -- the device event's codes
//     counted INTEGER NOT NULL, count INTEGER NOT NULL,
//     identity TEXT, verified INTEGER,            -- NULL where the event says null
//     texts TEXT NOT NULL,                        -- the event's "texts", a JSON array
//     event TEXT NOT NULL,                        -- the whole device event object, one line
//     UNIQUE (station, job, session));
//   CREATE INDEX sessions_by_time ON sessions (time_ms);
//   CREATE INDEX sessions_by_station ON sessions (station, time_ms);
//   CREATE INDEX sessions_by_line ON sessions (line, time_ms);
//   CREATE INDEX jobs_by_time ON jobs (time_ms);
//
// Version 2 adds what the line's forwarder needs: when a row reached the line's store.
//   ALTER TABLE sessions ADD COLUMN sent_ms INTEGER;   -- NULL: not sent yet
//   ALTER TABLE jobs ADD COLUMN sent_ms INTEGER;
//   CREATE INDEX sessions_unsent ON sessions (id) WHERE sent_ms IS NULL;
//   CREATE INDEX jobs_unsent ON jobs (id) WHERE sent_ms IS NULL;
//   CREATE INDEX sessions_sent ON sessions (sent_ms) WHERE sent_ms IS NOT NULL;
//   CREATE INDEX jobs_sent ON jobs (sent_ms) WHERE sent_ms IS NOT NULL;
//
// Threads: a Store is used by one thread at a time; several Stores (threads or processes) may
// open one file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kestrel::store {

struct SessionRow {
    std::string station, line, job;
    unsigned session = 0;
    std::string run;
    unsigned slot = 0;
    std::string programVersion;
    std::string time;        // RFC 3339 UTC, milliseconds
    std::int64_t timeMs = 0; // the same instant
    std::int64_t durationMs = 0;
    int modelIndex = 0;
    std::string modelName, link, result;
    std::optional<std::string> reason;
    bool counted = false;
    std::uint32_t count = 0;
    std::optional<std::string> identity;
    std::optional<bool> verified;
    std::string textsJson; // a JSON array of strings
    std::string eventJson; // the whole device event object
};

struct JobRow {
    std::string station, line, job, run;
    unsigned slot = 0;
    std::string event; // "start" or "end"
    std::string time;
    std::int64_t timeMs = 0;
    std::string program, programVersion;
    std::optional<int> modelIndex;
    std::optional<std::string> modelName;
    std::optional<std::string> endReason;
    std::optional<std::uint32_t> count;
};

// What kestrel-report asks for; an unset field does not filter. Times are UTC milliseconds,
// `since` inclusive, `until` exclusive.
struct SessionFilter {
    std::optional<std::int64_t> sinceMs, untilMs;
    std::optional<std::string> station, line, modelName, result;
};

enum class Insert { Added, AlreadyThere, Failed };

// Rows not yet on the line's store, each with its id in this store, in the order they were
// stored.
struct UnsentBatch {
    std::vector<std::int64_t> sessionIds, jobIds;
    std::vector<SessionRow> sessions;
    std::vector<JobRow> jobs;
    bool empty() const { return sessionIds.empty() && jobIds.empty(); }
    std::size_t size() const { return sessionIds.size() + jobIds.size(); }
};

struct UnsentCount {
    std::uint64_t sessions = 0, jobs = 0;
    std::uint64_t total() const { return sessions + jobs; }
};

class Store {
public:
    // Opens (creates, with its folders, when absent) and migrates. A file that is not a store
    // of ours, unreadable, corrupt or of a newer version is refused (nullptr, `error` names the
    // file and the reason) and never overwritten.
    static std::unique_ptr<Store> Open(const std::string &path, std::string &error);
    virtual ~Store() = default;

    // Committed and synced on Added; Failed comes with `error` (a full disk, an I/O error, a
    // database still busy after the wait) and the row is not in the store.
    virtual Insert insertSession(const SessionRow &row, std::string &error) = 0;
    virtual Insert insertJob(const JobRow &row, std::string &error) = 0;

    // In time order (time_ms, then station, job, session). False with `error` on a read error.
    virtual bool sessions(const SessionFilter &filter, std::vector<SessionRow> &out, std::string &error) = 0;
    virtual bool jobs(const SessionFilter &filter, std::vector<JobRow> &out, std::string &error) = 0;

    // The forwarder's side. A store that keeps no record of what was sent (the line's own)
    // fails these with `error`.
    // The oldest unsent rows, at most `limit` of each table.
    virtual bool unsent(std::size_t limit, UnsentBatch &out, std::string &error);
    // The batch's rows marked sent at `sentMs` (UTC milliseconds), in one transaction.
    virtual bool markSent(const UnsentBatch &batch, std::int64_t sentMs, std::string &error);
    virtual bool countUnsent(UnsentCount &out, std::string &error);
    // Removes the rows sent before `sentBeforeMs`; `removed` says how many.
    virtual bool pruneSent(std::int64_t sentBeforeMs, std::uint64_t &removed, std::string &error);

    virtual int schemaVersion() const = 0;
    virtual const std::string &path() const = 0;
};

// The default store of this user: $XDG_STATE_HOME/kestrel/records.sqlite, or
// ~/.local/state/kestrel/records.sqlite.
std::string DefaultStorePath();

} // namespace kestrel::store
