// The line's store: the sessions and jobs of every station of a line (or a factory) in one
// PostgreSQL database, reached through Debian's libpq. Stations insert into it in batches (the
// forwarder's), kestrel-report reads it as it reads a station's store (LineStore implements
// store::Store).
//
// Reaching the server is libpq's business: `target` is a connection string
// ("host=db.line dbname=kestrel user=kestrel_station"), a URI ("postgresql://db.line/kestrel") or
// the name of a service of pg_service.conf. A target that carries a password is refused: the
// password lives in libpq's password file (~/.pgpass, PGPASSFILE) or the server authenticates
// the station by its certificate or, on a Unix socket, by peer. Over TCP the server's certificate
// and name are verified (sslmode=verify-full) unless the target sets sslmode itself; a Unix
// socket needs no TLS. Every wait is bounded by `timeout`: the connection, and each exchange with
// the server from the first byte sent to the last byte of the answer; a server that is slow,
// silent or cut off returns a failure after at most that long, and the connection is dropped (a
// transaction under way is rolled back by the server).
//
// The schema (version 1) lives in its own PostgreSQL schema `kestrel`; InitStore creates or
// migrates it and the two roles:
//
//   CREATE TABLE kestrel.schema_version (version integer NOT NULL);   -- one row
//   CREATE TABLE kestrel.jobs (                 -- append-only: a job's start and end are rows
//     station, line, job, run text NOT NULL, slot integer NOT NULL,
//     event text NOT NULL CHECK (event IN ('start', 'end')),
//     time text NOT NULL, time_ms bigint NOT NULL, program, program_version text NOT NULL,
//     model_index integer, model_name text, end_reason text, count bigint,
//     received timestamptz NOT NULL DEFAULT now(),     -- when the row reached the line
//     PRIMARY KEY (station, job, event));
//   CREATE TABLE kestrel.sessions (
//     station, line, job text NOT NULL, session bigint NOT NULL, run text NOT NULL,
//     slot integer NOT NULL, program_version, time text NOT NULL, time_ms, duration_ms bigint NOT NULL,
//     model_index integer NOT NULL, model_name, link, result text NOT NULL, reason text,
//     counted boolean NOT NULL, count bigint NOT NULL, identity text, verified boolean,
//     texts text NOT NULL, event text NOT NULL,       -- as in the station's store
//     received timestamptz NOT NULL DEFAULT now(),
//     PRIMARY KEY (station, job, session));
//   indexes: sessions (time_ms), (station, time_ms), (line, time_ms); jobs (time_ms)
//
//   the station role: USAGE on the schema, INSERT on sessions and jobs, SELECT on schema_version
//     only: it can neither read, change nor remove a record (INSERT ... ON CONFLICT DO NOTHING
//     needs no SELECT right);
//   the reader role: USAGE on the schema, SELECT on the three tables.
//
// Threads: a LineStore is used by one thread at a time; any number of them (threads, processes,
// stations) may write into one server at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "kestrel/store/Store.h"

struct pg_conn;

namespace kestrel::linestore {

inline constexpr int SchemaVersion = 1;

struct ConnectOptions {
    std::string target;                        // connection string, URI or service name
    std::chrono::milliseconds timeout{10'000}; // bound of every wait, see above
    std::string applicationName = "kestrel";   // unless the target names one
};

struct Roles {
    std::string station = "kestrel_station";
    std::string reader = "kestrel_reader";
};

// Rows the server did not have before, of a batch that was committed.
struct BatchResult {
    std::size_t sessionsAdded = 0, jobsAdded = 0;
};

// True when `target` looks like a line store's (a postgresql:// or postgres:// URI, a
// connection string, or "service=..."), as opposed to a file's path.
bool IsLineTarget(const std::string &target);

// Creates the schema and the roles, or migrates an older schema forward, in one transaction
// (concurrent calls wait for each other); as a role that may create schemas and roles (the
// database's owner with CREATEROLE, or a superuser). The roles are created LOGIN without a
// password when they do not exist; their rights are set anew each time. `fromVersion` is the
// version found (0: none). False with `error` when the server has a newer schema than this
// program knows or any statement fails; nothing is changed then.
bool InitStore(const ConnectOptions &options, const Roles &roles, int &fromVersion, std::string &error);

class LineStore : public store::Store {
public:
    // Checks the target (refusing a password) without connecting: the connection is made by
    // the first call that needs it and made again after a failure.
    static std::unique_ptr<LineStore> Make(const ConnectOptions &options, std::string &error);
    ~LineStore() override;

    // Connects now and reads the schema's version: false with `error` when the server cannot be
    // reached in time, refuses, does not verify, has no schema of ours or a newer one.
    bool connect(std::string &error);
    void disconnect();
    bool connected() const { return connection_ != nullptr; }

    // One transaction: every row inserted unless the server has it already (ON CONFLICT DO
    // NOTHING on the key), true once the COMMIT is acknowledged. False with `error` when the
    // transaction may or may not have been committed (a lost answer): sending the same batch
    // again is always right.
    bool insertBatch(std::span<const store::SessionRow> sessions, std::span<const store::JobRow> jobs,
                     BatchResult &result, std::string &error);

    // store::Store: a batch of one row; AlreadyThere when the server had it.
    store::Insert insertSession(const store::SessionRow &row, std::string &error) override;
    store::Insert insertJob(const store::JobRow &row, std::string &error) override;
    bool sessions(const store::SessionFilter &filter, std::vector<store::SessionRow> &out, std::string &error) override;
    bool jobs(const store::SessionFilter &filter, std::vector<store::JobRow> &out, std::string &error) override;
    // The version read at the last connection (0 before one).
    int schemaVersion() const override { return schemaVersion_; }
    // The target as given.
    const std::string &path() const override { return options_.target; }

private:
    explicit LineStore(ConnectOptions options) : options_(std::move(options)) {}

    ConnectOptions options_;
    pg_conn *connection_ = nullptr;
    int schemaVersion_ = 0;
};

} // namespace kestrel::linestore
