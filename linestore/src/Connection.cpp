/*
 * Opens connections to a PostgreSQL server and runs statements on them, giving up once the
 * caller's deadline has passed. Connect takes its settings from ConnectionKeywords, drives the
 * handshake and leaves the connection non-blocking, as RunPipeline and RunScript need it. Those
 * two queue their SQL, push it out with Flush and collect the answers through NextResult. The
 * deadline is a point in time handed down unchanged to WaitSocket, so successive waits share one
 * budget. Callers pass in an empty `error`: several steps fetch libpq's message only while it is
 * still empty.
 */
#include "Connection.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <poll.h>

namespace kestrel::linestore::detail {
namespace {

// Null becomes an empty string: PQconninfoParse can fail without a message when memory runs out.
std::string Trimmed(const char *text) {
    std::string message = text != nullptr ? text : "";
    while (!message.empty() && (message.back() == '\n' || message.back() == ' '))
        message.pop_back();
    return message;
}

// Waits for the connection's socket; false at the deadline or on a poll error.
bool WaitSocket(PGconn *connection, bool read, bool write, Clock::time_point deadline, std::string &error) {
    // Asked for anew at each wait, since libpq may change sockets while it tries a host's
    // addresses in turn.
    const int fd = PQsocket(connection);
    if (fd < 0) {
        error = "the connection has no socket";
        return false;
    }
    for (;;) {
        // Worked out again on each turn, so a signal (EINTR) does not restart the time allowed.
        // The cast drops fractions: 0.7 ms left counts as 0 and ends the wait. A negative count
        // must not reach poll(), which would then wait without limit.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            error = "no answer from the server in time";
            return false;
        }
        pollfd entry{fd, static_cast<short>((read ? POLLIN : 0) | (write ? POLLOUT : 0)), 0};
        const int ready = poll(&entry, 1, static_cast<int>(left));
        if (ready > 0)
            return true;
        if (ready < 0 && errno != EINTR) {
            error = std::string("poll: ") + std::strerror(errno);
            return false;
        }
    }
}

bool Flush(PGconn *connection, Clock::time_point deadline, std::string &error) {
    for (;;) {
        const int left = PQflush(connection);
        if (left == 0)
            return true;
        if (left < 0) {
            error = Message(connection);
            return false;
        }
        // The server may be waiting for us to read before it reads more.
        if (!WaitSocket(connection, true, true, deadline, error))
            return false;
        // Called even when the socket is only writable: with nothing to read it still succeeds,
        // and the loop returns to PQflush.
        if (!PQconsumeInput(connection)) {
            error = Message(connection);
            return false;
        }
    }
}

// The next result, null at the end of a statement's results; `failed` on a lost connection or
// the deadline.
PGresult *NextResult(PGconn *connection, Clock::time_point deadline, bool &failed, std::string &error) {
    // PQgetResult would block on an unfinished answer, past the deadline, so input is gathered
    // here first.
    while (PQisBusy(connection)) {
        if (!WaitSocket(connection, true, false, deadline, error) || !PQconsumeInput(connection)) {
            if (error.empty())
                error = Message(connection);
            failed = true;
            return nullptr;
        }
    }
    return PQgetResult(connection);
}

} // namespace

std::string Message(const PGconn *connection) {
    const std::string message = Trimmed(PQerrorMessage(connection));
    return message.empty() ? "the connection failed" : message;
}

std::string Message(const PGresult *result) { return Trimmed(PQresultErrorMessage(result)); }

bool ConnectionKeywords(const ConnectOptions &options, std::vector<std::pair<std::string, std::string>> &keywords,
                        std::string &error) {
    std::string conninfo = options.target;
    // `line3` becomes `service=line3`; the `=` also makes libpq expand the text when it is passed
    // as dbname, rather than take it as a database's name.
    if (!IsLineTarget(conninfo))
        conninfo = "service=" + conninfo; // a bare word names a service of pg_service.conf
    char *parseError = nullptr;
    PQconninfoOption *parsed = PQconninfoParse(conninfo.c_str(), &parseError);
    if (parsed == nullptr) {
        error = "cannot read the line store's target: " + Trimmed(parseError);
        PQfreemem(parseError);
        return false;
    }
    bool hasSslMode = false, hasTimeout = false, hasPassword = false;
    // Only settings written in the string itself have a value here; libpq's defaults do not show
    // up as the target's choice.
    for (const PQconninfoOption *option = parsed; option->keyword != nullptr; ++option) {
        if (option->val == nullptr)
            continue;
        const std::string keyword = option->keyword;
        hasSslMode |= keyword == "sslmode";
        hasTimeout |= keyword == "connect_timeout";
        hasPassword |= keyword == "password";
    }
    PQconninfoFree(parsed);
    if (hasPassword) {
        error =
            "the line store's target holds a password: keep it in libpq's password file (~/.pgpass or "
            "PGPASSFILE) or let the server authenticate the station by certificate or peer";
        return false;
    }
    keywords = {{"fallback_application_name", options.applicationName}};
    if (!hasSslMode)
        keywords.emplace_back("sslmode", "verify-full"); // ignored on a Unix socket
    if (!hasTimeout) {
        // libpq counts whole seconds and takes 1 as 2; our deadline is the exact bound.
        const auto seconds = std::chrono::ceil<std::chrono::seconds>(options.timeout).count();
        // 1500 ms gives 2 and 10000 ms gives 10; 400 ms rounds up to 1 and is raised to 2.
        keywords.emplace_back("connect_timeout", std::to_string(std::max<long long>(2, seconds)));
    }
    keywords.emplace_back("dbname", conninfo); // expanded: its keywords override the ones above
    return true;
}

PGconn *Connect(const ConnectOptions &options, Clock::time_point deadline, std::string &error) {
    std::vector<std::pair<std::string, std::string>> keywords;
    if (!ConnectionKeywords(options, keywords, error))
        return nullptr;
    std::vector<const char *> names, values;
    // The arrays borrow the strings of `keywords`, which must stay unchanged until
    // PQconnectStartParams has returned.
    for (const auto &[name, value] : keywords) {
        names.push_back(name.c_str());
        values.push_back(value.c_str());
    }
    names.push_back(nullptr);
    values.push_back(nullptr);
    PGconn *connection = PQconnectStartParams(names.data(), values.data(), 1);
    if (connection == nullptr) {
        error = "out of memory";
        return nullptr;
    }
    PostgresPollingStatusType status = PGRES_POLLING_WRITING;
    while (PQstatus(connection) != CONNECTION_BAD && status != PGRES_POLLING_OK && status != PGRES_POLLING_FAILED) {
        if (!WaitSocket(connection, status == PGRES_POLLING_READING, status == PGRES_POLLING_WRITING, deadline,
                        error)) {
            error = "cannot reach the server in time";
            PQfinish(connection);
            return nullptr;
        }
        status = PQconnectPoll(connection);
    }
    if (PQstatus(connection) != CONNECTION_OK) {
        error = Message(connection);
        PQfinish(connection);
        return nullptr;
    }
    // The server's notices are not ours to print.
    PQsetNoticeProcessor(
        connection, [](void *, const char *) {}, nullptr);
    // On a blocking connection a send could hang beyond the deadline when the server stops
    // reading; now the unsent part stays queued for Flush.
    if (PQsetnonblocking(connection, 1) != 0) {
        error = Message(connection);
        PQfinish(connection);
        return nullptr;
    }
    return connection;
}

// Two statements that succeed answer with result, null, result, null, sync: a null only parts the
// statements, and the sync ends the loop. After an error the server skips the rest up to the sync,
// and each skipped statement answers PGRES_PIPELINE_ABORTED, so it still gets its entry in
// `results`.
bool RunPipeline(PGconn *connection, const std::vector<Statement> &statements, std::vector<Result> &results,
                 Clock::time_point deadline, std::string &error) {
    results.clear();
    if (!PQenterPipelineMode(connection)) {
        error = Message(connection);
        return false;
    }
    for (const Statement &statement : statements) {
        std::vector<const char *> values;
        for (const auto &parameter : statement.parameters)
            values.push_back(parameter ? parameter->c_str() : nullptr);
        // libpq copies the SQL and the values into its send buffer, so `values` may go away after
        // each turn. The null types leave the server to infer them.
        if (!PQsendQueryParams(connection, statement.sql.c_str(), static_cast<int>(values.size()), nullptr,
                               values.data(), nullptr, nullptr, 0)) {
            error = Message(connection);
            return false;
        }
    }
    if (!PQpipelineSync(connection) || !Flush(connection, deadline, error)) {
        if (error.empty())
            error = Message(connection);
        return false;
    }
    std::string firstError;
    bool failed = false;
    for (;;) {
        Result result(NextResult(connection, deadline, failed, error));
        if (failed)
            return false;
        if (result == nullptr)
            continue; // the end of one statement's results
        const ExecStatusType status = PQresultStatus(result.get());
        if (status == PGRES_PIPELINE_SYNC)
            break;
        // The first failure is the cause; the aborted answers that follow must not replace its
        // message.
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK && firstError.empty())
            firstError = status == PGRES_PIPELINE_ABORTED ? "aborted" : Message(result.get());
        results.push_back(std::move(result));
    }
    // Works only with no result pending, hence after the sync. Done before a statement's error is
    // returned, so that path leaves pipeline mode too.
    if (!PQexitPipelineMode(connection)) {
        error = Message(connection);
        return false;
    }
    if (!firstError.empty()) {
        error = firstError;
        return false;
    }
    if (results.size() != statements.size()) {
        error = "the server's answers do not match the statements";
        return false;
    }
    return true;
}

// Unlike in a pipeline, a null here ends the whole exchange. The server stops at the first error,
// so `results` may then hold fewer entries than the script has statements; reading on to the null
// still drains the connection.
bool RunScript(PGconn *connection, const std::string &sql, std::vector<Result> &results, Clock::time_point deadline,
               std::string &error) {
    results.clear();
    if (!PQsendQuery(connection, sql.c_str()) || !Flush(connection, deadline, error)) {
        if (error.empty())
            error = Message(connection);
        return false;
    }
    std::string firstError;
    bool failed = false;
    for (;;) {
        Result result(NextResult(connection, deadline, failed, error));
        if (failed)
            return false;
        if (result == nullptr)
            break;
        const ExecStatusType status = PQresultStatus(result.get());
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK && firstError.empty())
            firstError = Message(result.get());
        results.push_back(std::move(result));
    }
    if (!firstError.empty()) {
        error = firstError;
        return false;
    }
    return true;
}

} // namespace kestrel::linestore::detail
