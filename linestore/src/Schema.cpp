// The line store's schema and its roles, made or migrated in one transaction.
#include <array>
#include <cstdlib>
#include <string>

#include "Connection.h"
#include "kestrel/linestore/LineStore.h"

namespace kestrel::linestore {
namespace {

using detail::Clock;
using detail::Result;

// Serialises concurrent InitStore calls on one database (an arbitrary key of ours).
constexpr const char *InitLock = "SELECT pg_advisory_xact_lock(7306031431)";

// Step n takes a schema of version n to version n + 1.
constexpr std::array<const char *, SchemaVersion> Steps = {
    R"sql(
CREATE TABLE kestrel.jobs (
  station text NOT NULL, line text NOT NULL, job text NOT NULL, run text NOT NULL,
  slot integer NOT NULL,
  event text NOT NULL CHECK (event IN ('start', 'end')),
  time text NOT NULL, time_ms bigint NOT NULL,
  program text NOT NULL, program_version text NOT NULL,
  model_index integer, model_name text,
  end_reason text, count bigint,
  received timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (station, job, event));
CREATE TABLE kestrel.sessions (
  station text NOT NULL, line text NOT NULL, job text NOT NULL, session bigint NOT NULL,
  run text NOT NULL, slot integer NOT NULL, program_version text NOT NULL,
  time text NOT NULL, time_ms bigint NOT NULL, duration_ms bigint NOT NULL,
  model_index integer NOT NULL, model_name text NOT NULL, link text NOT NULL,
  result text NOT NULL, reason text,
  counted boolean NOT NULL, count bigint NOT NULL,
  identity text, verified boolean,
  texts text NOT NULL,
  event text NOT NULL,
  received timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (station, job, session));
CREATE INDEX sessions_by_time ON kestrel.sessions (time_ms);
CREATE INDEX sessions_by_station ON kestrel.sessions (station, time_ms);
CREATE INDEX sessions_by_line ON kestrel.sessions (line, time_ms);
CREATE INDEX jobs_by_time ON kestrel.jobs (time_ms);
)sql",
};

// Quotes a name for use as an SQL identifier, which also keeps its case. The connection is needed
// because escaping follows its encoding. If libpq cannot quote the name the result is empty, and
// the GRANT built from it fails to parse.
std::string Identifier(PGconn *connection, const std::string &name) {
    char *quoted = PQescapeIdentifier(connection, name.c_str(), name.size());
    std::string result = quoted != nullptr ? quoted : "";
    PQfreemem(quoted);
    return result;
}

// The same for a string value; the surrounding quotes are part of the result.
std::string Literal(PGconn *connection, const std::string &text) {
    char *quoted = PQescapeLiteral(connection, text.c_str(), text.size());
    std::string result = quoted != nullptr ? quoted : "";
    PQfreemem(quoted);
    return result;
}

// The role when it is missing, then its rights from nothing: a re-run puts right what was
// granted by hand.
std::string RoleSql(PGconn *connection, const std::string &name) {
    // The name is needed in two forms: as a string to compare with rolname and as an identifier in
    // the statements. The DO block is there because CREATE ROLE has no IF NOT EXISTS.
    const std::string role = Identifier(connection, name);
    return "DO $$ BEGIN IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = " + Literal(connection, name) +
           ") THEN CREATE ROLE " + role + " LOGIN; END IF; END $$;\n" +
           "REVOKE ALL ON ALL TABLES IN SCHEMA kestrel FROM " + role + ";\n" + "GRANT USAGE ON SCHEMA kestrel TO " +
           role + ";\n" + "GRANT SELECT ON kestrel.schema_version TO " + role + ";\n";
}

} // namespace

// Runs two scripts on one connection under one deadline. The first opens the transaction, takes
// the lock and reads the version; the second, built from that version, migrates, sets the rights
// and commits. fromVersion receives the version found, 0 for a new store.
bool InitStore(const ConnectOptions &options, const Roles &roles, int &fromVersion, std::string &error) {
    fromVersion = 0;
    const auto deadline = Clock::now() + options.timeout;
    PGconn *connection = detail::Connect(options, deadline, error);
    if (connection == nullptr) {
        error = "line store " + options.target + ": " + error;
        return false;
    }
    // Ends the connection, so it must be the last use of it. `what` may be `error` itself, because
    // the new message is complete before it is assigned.
    const auto fail = [&](const std::string &what) {
        error = "line store " + options.target + ": " + what;
        PQfinish(connection); // an open transaction is rolled back
        return false;
    };
    // One shared name would collect both the station's INSERT right and the reader's SELECT right.
    if (roles.station.empty() || roles.reader.empty() || roles.station == roles.reader)
        return fail("the station's and the reader's roles must be two names");
    std::vector<Result> results;
    const std::string begin =
        std::string("BEGIN; ") + InitLock +
        "; CREATE SCHEMA IF NOT EXISTS kestrel; CREATE TABLE IF NOT EXISTS kestrel.schema_version (version integer "
        "NOT NULL); SELECT max(version) FROM kestrel.schema_version";
    if (!detail::RunScript(connection, begin, results, deadline, error))
        return fail(error);
    // A version table that was just created has no rows, so max() is NULL and the migration starts
    // from 0.
    const PGresult *version = results.back().get();
    fromVersion = PQgetisnull(version, 0, 0) ? 0 : std::atoi(PQgetvalue(version, 0, 0));
    // There are only steps upwards, so a newer schema is left untouched.
    if (fromVersion > SchemaVersion)
        return fail("its schema is of version " + std::to_string(fromVersion) + ", newer than this program's " +
                    std::to_string(SchemaVersion));
    std::string script;
    // A new store runs the steps from index 0; a current one runs none but still has its roles and
    // rights renewed below. The lock from the first script lasts until the transaction ends, so no
    // other InitStore can change the version in between.
    for (int step = fromVersion; step < SchemaVersion; ++step)
        script += Steps[static_cast<std::size_t>(step)];
    // Delete and insert leave a single version row, whatever was there before.
    script += "DELETE FROM kestrel.schema_version; INSERT INTO kestrel.schema_version VALUES (" +
              std::to_string(SchemaVersion) + ");\n";
    script += "REVOKE ALL ON SCHEMA kestrel FROM PUBLIC;\n";
    // Has to follow the steps, since the REVOKE covers the tables existing at that moment, and
    // precede the grants below, which it would otherwise take away.
    script += RoleSql(connection, roles.station) + RoleSql(connection, roles.reader);
    const std::string station = Identifier(connection, roles.station), reader = Identifier(connection, roles.reader);
    // The station can add rows but not read them back. Its inserts work without SELECT because
    // their ON CONFLICT names no columns; naming a conflict target would require that right.
    script += "GRANT INSERT ON kestrel.sessions, kestrel.jobs TO " + station + ";\n";
    script += "GRANT SELECT ON kestrel.sessions, kestrel.jobs TO " + reader + ";\n";
    script += "COMMIT";
    // COMMIT is the script's last statement, so an error before it leaves neither a partial
    // migration nor changed rights.
    if (!detail::RunScript(connection, script, results, deadline, error))
        return fail(error);
    PQfinish(connection);
    return true;
}

} // namespace kestrel::linestore
