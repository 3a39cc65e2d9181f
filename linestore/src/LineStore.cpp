/*
 * Writes session and job rows to a PostgreSQL database through libpq and reads them back under a
 * filter. Row structs become statements with numbered text parameters, and results are turned back
 * into structs by column position, so the column lists, the parameter builders and the readers
 * must agree. The connection is opened on demand: the batch insert and both reads connect when
 * there is none, and drop it when their pipeline fails, so the next call starts on a fresh one. A
 * new connection is kept only after its schema version has been accepted.
 */
#include "kestrel/linestore/LineStore.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "Connection.h"

namespace kestrel::linestore {
namespace {

using detail::Clock;
using detail::Result;
using detail::Statement;

// The order is shared by the INSERT and SELECT text, by AddParameters and by the indexes in
// sessions(), where station is 0 and event is 20. A column added or moved here has to change in
// those places too.
constexpr const char *SessionColumns =
    "station, line, job, session, run, slot, program_version, time, time_ms, duration_ms, model_index, "
    "model_name, link, result, reason, counted, count, identity, verified, texts, event";
// Must equal both the names in the list and the values AddParameters appends per row, because
// AddInserts numbers its placeholders from it.
constexpr int SessionColumnCount = 21;
constexpr const char *JobColumns =
    "station, line, job, run, slot, event, time, time_ms, program, program_version, "
    "model_index, model_name, end_reason, count";
constexpr int JobColumnCount = 14;
// Rows per INSERT, well inside the protocol's 65535 parameters of a statement.
constexpr std::size_t RowsPerStatement = 1000;

// An unset value stays unset rather than becoming empty text, since the filter's IS NULL tests and
// the nullable columns depend on the difference.
template <typename T>
std::optional<std::string> Text(const std::optional<T> &value) {
    if (!value)
        return std::nullopt;
    // The choice is made at compile time because std::to_string does not accept a string; for a
    // bool it would compile but give 1 or 0.
    if constexpr (std::is_same_v<T, std::string>)
        return *value;
    else if constexpr (std::is_same_v<T, bool>)
        return std::string(*value ? "true" : "false");
    else
        return std::to_string(*value);
}

// Appends one row's values in the order of SessionColumns. Only reason, identity and verified go
// through Text here.
void AddParameters(const store::SessionRow &row, std::vector<std::optional<std::string>> &out) {
    out.insert(out.end(), {row.station,
                           row.line,
                           row.job,
                           std::to_string(row.session),
                           row.run,
                           std::to_string(row.slot),
                           row.programVersion,
                           row.time,
                           std::to_string(row.timeMs),
                           std::to_string(row.durationMs),
                           std::to_string(row.modelIndex),
                           row.modelName,
                           row.link,
                           row.result,
                           Text(row.reason),
                           std::string(row.counted ? "true" : "false"),
                           std::to_string(row.count),
                           Text(row.identity),
                           Text(row.verified),
                           row.textsJson,
                           row.eventJson});
}

// The JobRow counterpart, in the order of JobColumns; AddInserts picks between the two by its Row
// type.
void AddParameters(const store::JobRow &row, std::vector<std::optional<std::string>> &out) {
    out.insert(out.end(), {row.station, row.line, row.job, row.run, std::to_string(row.slot), row.event, row.time,
                           std::to_string(row.timeMs), row.program, row.programVersion, Text(row.modelIndex),
                           Text(row.modelName), Text(row.endReason), Text(row.count)});
}

// INSERTs of `rows` into `table`, RowsPerStatement rows each.
template <typename Row>
void AddInserts(const char *table, const char *columns, int columnCount, std::span<const Row> rows,
                std::vector<Statement> &statements) {
    // 2500 rows give statements of 1000, 1000 and 500 rows. A full one for sessions carries 21 *
    // 1000 = 21000 parameters. No rows give no statement.
    for (std::size_t first = 0; first < rows.size(); first += RowsPerStatement) {
        const std::size_t count = std::min(RowsPerStatement, rows.size() - first);
        Statement statement;
        // Table and column names are pasted into the SQL and so must be constants of the program;
        // row values travel as parameters.
        statement.sql = std::string("INSERT INTO kestrel.") + table + " (" + columns + ") VALUES ";
        // Runs on across the rows of one statement and restarts with the next: the first session
        // row takes $1 to $21, the second $22 to $42.
        int number = 0;
        for (std::size_t i = 0; i < count; ++i) {
            statement.sql += i == 0 ? "(" : ", (";
            for (int column = 0; column < columnCount; ++column)
                statement.sql += (column == 0 ? "$" : ", $") + std::to_string(++number);
            statement.sql += ")";
            AddParameters(rows[first + i], statement.parameters);
        }
        // A row whose primary key is already stored, or occurs earlier in the batch, is skipped
        // without an error and the stored row is left as it is. This lets a batch be sent again
        // after a failure.
        statement.sql += " ON CONFLICT DO NOTHING";
        statements.push_back(std::move(statement));
    }
}

// The filter as a WHERE clause over $1..$n; an unset field matches every row.
Statement Filtered(const std::string &select, const store::SessionFilter &filter, bool withResult, const char *order) {
    // The casts give each parameter a type even where it is only compared with NULL. The time
    // range is half open: since 1000 and until 2000 match time_ms 1000 to 1999, so adjoining
    // ranges share no row.
    Statement statement{select +
                            " WHERE ($1::bigint IS NULL OR time_ms >= $1) AND ($2::bigint IS NULL OR time_ms < $2)"
                            " AND ($3::text IS NULL OR station = $3) AND ($4::text IS NULL OR line = $4)"
                            " AND ($5::text IS NULL OR model_name = $5)",
                        {Text(filter.sinceMs), Text(filter.untilMs), filter.station, filter.line, filter.modelName}};
    // The clause and its sixth parameter go in together, since the server rejects a statement
    // whose parameter count differs from its placeholders. The jobs table has no result column, so
    // jobs() passes false.
    if (withResult) {
        statement.sql += " AND ($6::text IS NULL OR result = $6)";
        statement.parameters.push_back(filter.result);
    }
    statement.sql += std::string(" ORDER BY ") + order;
    return statement;
}

// libpq returns an empty string for NULL, so this suits the NOT NULL columns. The copy outlives
// the PGresult.
std::string Field(const PGresult *result, int row, int column) { return PQgetvalue(result, row, column); }

std::optional<std::string> OptionalField(const PGresult *result, int row, int column) {
    if (PQgetisnull(result, row, column))
        return std::nullopt;
    return Field(result, row, column);
}

// Parses the text form of a value. A NULL reads as 0, so callers test nullable columns first.
long long Number(const PGresult *result, int row, int column) {
    return std::strtoll(PQgetvalue(result, row, column), nullptr, 10);
}

// PostgreSQL writes booleans as t and f in text form. A NULL, being an empty string, would read as
// false.
bool Boolean(const PGresult *result, int row, int column) { return PQgetvalue(result, row, column)[0] == 't'; }

} // namespace

// Decides from the text alone whether a target names a PostgreSQL database, either by its URL
// scheme or as a libpq keyword string; no connection is made.
bool IsLineTarget(const std::string &target) {
    if (target.rfind("postgresql://", 0) == 0 || target.rfind("postgres://", 0) == 0)
        return true;
    // libpq also parses a blank string, as all defaults, so at least one key=value pair is
    // required before asking it.
    if (target.find('=') == std::string::npos)
        return false;
    char *error = nullptr;
    // Unknown keywords make the parse fail, so a file name that happens to hold an equals sign,
    // such as data=1.db, is not taken for a database. Both the message and the option array belong
    // to the caller and are freed here.
    PQconninfoOption *options = PQconninfoParse(target.c_str(), &error);
    PQfreemem(error);
    if (options == nullptr)
        return false;
    PQconninfoFree(options);
    return true;
}

// Checks that the options can be turned into connection keywords and discards those keywords.
// Nothing is contacted yet, so an unreachable server shows up only at connect() or at the first
// insert or read.
std::unique_ptr<LineStore> LineStore::Make(const ConnectOptions &options, std::string &error) {
    std::vector<std::pair<std::string, std::string>> keywords;
    if (!detail::ConnectionKeywords(options, keywords, error))
        return nullptr;
    return std::unique_ptr<LineStore>(new LineStore(options));
}

LineStore::~LineStore() { disconnect(); }

// Resetting the pointer makes repeated calls harmless and tells the next insert or read to connect
// again.
void LineStore::disconnect() {
    if (connection_ != nullptr)
        PQfinish(connection_);
    connection_ = nullptr;
}

// Replaces any present connection. Until the version check has passed, the new one is held in a
// local variable, so each failing path must finish it itself and leaves connection_ null.
// Connecting and the version query share one deadline.
bool LineStore::connect(std::string &error) {
    disconnect();
    const auto deadline = Clock::now() + options_.timeout;
    PGconn *connection = detail::Connect(options_, deadline, error);
    if (connection == nullptr) {
        error = "line store " + options_.target + ": " + error;
        return false;
    }
    // The server's own bound too, so a statement it cannot finish does not outlive our wait.
    const std::string sql = "SET statement_timeout = " + std::to_string(options_.timeout.count()) +
                            "; SELECT max(version) FROM kestrel.schema_version";
    // The bare number in the SET is read by the server as milliseconds, and the setting lasts as
    // long as the connection, so it also bounds later inserts and reads.
    std::vector<Result> results;
    if (!detail::RunScript(connection, sql, results, deadline, error)) {
        // SQLSTATE 42P01 is an undefined table and 3F000 an invalid schema name; either means the
        // store has not been set up, which earns the hint. There may be no result to ask when the
        // failure was not the server's.
        const char *state = results.empty() ? nullptr : PQresultErrorField(results.back().get(), PG_DIAG_SQLSTATE);
        const bool noSchema = state != nullptr && (std::string(state) == "42P01" || std::string(state) == "3F000");
        error = "line store " + options_.target + ": " + error +
                (noSchema ? " (the schema is made by kestrel-report --init-store)" : "");
        PQfinish(connection);
        return false;
    }
    // The SELECT comes last in the script. max() over an empty table still returns one row,
    // holding NULL, which counts as version 0.
    const PGresult *version = results.back().get();
    const int found = PQgetisnull(version, 0, 0) ? 0 : static_cast<int>(Number(version, 0, 0));
    // Versions from 1 up to this program's own are accepted, so an older schema still connects and
    // its version is kept in schemaVersion_.
    if (found < 1 || found > SchemaVersion) {
        error = "line store " + options_.target + ": its schema is of version " + std::to_string(found) +
                (found < 1 ? " (kestrel-report --init-store makes it)"
                           : ", newer than this program's " + std::to_string(SchemaVersion));
        PQfinish(connection);
        return false;
    }
    schemaVersion_ = found;
    connection_ = connection;
    return true;
}

// Stores all rows in one transaction and counts those really added. The counts are zeroed first
// and stay zero on failure. An empty batch succeeds without connecting.
bool LineStore::insertBatch(std::span<const store::SessionRow> sessions, std::span<const store::JobRow> jobs,
                            BatchResult &result, std::string &error) {
    result = {};
    if (sessions.empty() && jobs.empty())
        return true;
    // connect() has its own deadline and the pipeline below starts another, so a call that has to
    // connect can wait up to about two timeouts.
    if (connection_ == nullptr && !connect(error))
        return false;
    std::vector<Statement> statements{{"BEGIN", {}}};
    AddInserts("sessions", SessionColumns, SessionColumnCount, sessions, statements);
    AddInserts("jobs", JobColumns, JobColumnCount, jobs, statements);
    statements.push_back({"COMMIT", {}});
    std::vector<Result> results;
    // Closing the connection makes the server roll back a transaction that is still open. If the
    // link is lost during COMMIT the outcome is unknown, but a resend adds only the rows that are
    // absent.
    if (!detail::RunPipeline(connection_, statements, results, Clock::now() + options_.timeout, error)) {
        error = "line store " + options_.target + ": " + error;
        disconnect();
        return false;
    }
    // Rounds up, matching the loop in AddInserts: 0 rows give 0, 1000 give 1 and 1001 give 2.
    const std::size_t sessionStatements = (sessions.size() + RowsPerStatement - 1) / RowsPerStatement;
    // The first result is BEGIN's and the last COMMIT's, so both are passed over. With 2500
    // sessions and 10 jobs, results 1 to 3 count as sessions and result 4 as jobs.
    for (std::size_t i = 1; i + 1 < results.size(); ++i) {
        // The server's count leaves out the rows skipped by ON CONFLICT, so it can be lower than
        // the number sent.
        const auto added = static_cast<std::size_t>(std::strtoull(PQcmdTuples(results[i].get()), nullptr, 10));
        (i <= sessionStatements ? result.sessionsAdded : result.jobsAdded) += added;
    }
    return true;
}

// A batch of one: when it succeeds with nothing added, the row's key was already stored.
store::Insert LineStore::insertSession(const store::SessionRow &row, std::string &error) {
    BatchResult result;
    if (!insertBatch(std::span(&row, 1), {}, result, error))
        return store::Insert::Failed;
    return result.sessionsAdded == 1 ? store::Insert::Added : store::Insert::AlreadyThere;
}

// The jobs key includes the event, so a job's start and its end are two rows and neither makes the
// other AlreadyThere.
store::Insert LineStore::insertJob(const store::JobRow &row, std::string &error) {
    BatchResult result;
    if (!insertBatch({}, std::span(&row, 1), result, error))
        return store::Insert::Failed;
    return result.jobsAdded == 1 ? store::Insert::Added : store::Insert::AlreadyThere;
}

// Replaces `out` with the matching rows, oldest first; on failure it is left empty.
bool LineStore::sessions(const store::SessionFilter &filter, std::vector<store::SessionRow> &out, std::string &error) {
    out.clear();
    if (connection_ == nullptr && !connect(error))
        return false;
    std::vector<Result> results;
    if (!detail::RunPipeline(connection_,
                             {Filtered(std::string("SELECT ") + SessionColumns + " FROM kestrel.sessions", filter, true,
                                       "time_ms, station, job, session")},
                             results, Clock::now() + options_.timeout, error)) {
        error = "line store " + options_.target + ": " + error;
        disconnect();
        return false;
    }
    const PGresult *rows = results.front().get();
    out.reserve(static_cast<std::size_t>(PQntuples(rows)));
    for (int r = 0; r < PQntuples(rows); ++r) {
        // The indexes below are positions in SessionColumns.
        store::SessionRow row;
        row.station = Field(rows, r, 0);
        row.line = Field(rows, r, 1);
        row.job = Field(rows, r, 2);
        row.session = static_cast<unsigned>(Number(rows, r, 3));
        row.run = Field(rows, r, 4);
        row.slot = static_cast<unsigned>(Number(rows, r, 5));
        row.programVersion = Field(rows, r, 6);
        row.time = Field(rows, r, 7);
        row.timeMs = Number(rows, r, 8);
        row.durationMs = Number(rows, r, 9);
        row.modelIndex = static_cast<int>(Number(rows, r, 10));
        row.modelName = Field(rows, r, 11);
        row.link = Field(rows, r, 12);
        row.result = Field(rows, r, 13);
        row.reason = OptionalField(rows, r, 14);
        row.counted = Boolean(rows, r, 15);
        row.count = static_cast<std::uint32_t>(Number(rows, r, 16));
        row.identity = OptionalField(rows, r, 17);
        // Keeps "not recorded" apart from false, which Boolean would return for a NULL.
        if (!PQgetisnull(rows, r, 18))
            row.verified = Boolean(rows, r, 18);
        row.textsJson = Field(rows, r, 19);
        row.eventJson = Field(rows, r, 20);
        out.push_back(std::move(row));
    }
    return true;
}

// Works like sessions() on the jobs table. Descending event order puts a job's start before its
// end when both carry the same time_ms, since "start" sorts after "end".
bool LineStore::jobs(const store::SessionFilter &filter, std::vector<store::JobRow> &out, std::string &error) {
    out.clear();
    if (connection_ == nullptr && !connect(error))
        return false;
    std::vector<Result> results;
    // A job row has no result; the model filters the rows that name one.
    if (!detail::RunPipeline(connection_,
                             {Filtered(std::string("SELECT ") + JobColumns + " FROM kestrel.jobs", filter, false,
                                       "time_ms, station, job, event DESC")},
                             results, Clock::now() + options_.timeout, error)) {
        error = "line store " + options_.target + ": " + error;
        disconnect();
        return false;
    }
    const PGresult *rows = results.front().get();
    out.reserve(static_cast<std::size_t>(PQntuples(rows)));
    for (int r = 0; r < PQntuples(rows); ++r) {
        store::JobRow row;
        // Positions in JobColumns, which differ from the session ones: there is no session number,
        // so run is 3 here and not 4.
        row.station = Field(rows, r, 0);
        row.line = Field(rows, r, 1);
        row.job = Field(rows, r, 2);
        row.run = Field(rows, r, 3);
        row.slot = static_cast<unsigned>(Number(rows, r, 4));
        row.event = Field(rows, r, 5);
        row.time = Field(rows, r, 6);
        row.timeMs = Number(rows, r, 7);
        row.program = Field(rows, r, 8);
        row.programVersion = Field(rows, r, 9);
        // Number would turn a NULL into index 0, so the field is left unset instead; count below
        // is handled the same way.
        if (!PQgetisnull(rows, r, 10))
            row.modelIndex = static_cast<int>(Number(rows, r, 10));
        row.modelName = OptionalField(rows, r, 11);
        row.endReason = OptionalField(rows, r, 12);
        if (!PQgetisnull(rows, r, 13))
            row.count = static_cast<std::uint32_t>(Number(rows, r, 13));
        out.push_back(std::move(row));
    }
    return true;
}

} // namespace kestrel::linestore
