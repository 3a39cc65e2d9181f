// libpq with every wait bounded: the connection made with PQconnectPoll and the exchanges sent
// and read in non-blocking mode, each wait a poll() on the connection's socket until a deadline.
// After a failure the connection is in an unknown state and its owner drops it.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <libpq-fe.h>

#include "kestrel/linestore/LineStore.h"

namespace kestrel::linestore::detail {

using Clock = std::chrono::steady_clock;

struct ResultDeleter {
    void operator()(PGresult *result) const { PQclear(result); }
};
using Result = std::unique_ptr<PGresult, ResultDeleter>;

struct Statement {
    std::string sql;
    std::vector<std::optional<std::string>> parameters; // text form; nullopt is NULL
};

// The target as libpq keywords (ours first, the target's after, so the target wins); refuses a
// target that carries a password.
bool ConnectionKeywords(const ConnectOptions &options, std::vector<std::pair<std::string, std::string>> &keywords,
                        std::string &error);

// Null with `error` (libpq's message) when the server is not reached, refuses or does not verify
// before the deadline.
PGconn *Connect(const ConnectOptions &options, Clock::time_point deadline, std::string &error);

// The statements in one pipeline, sent at once, and their results read up to the pipeline's
// sync. False with `error` (the first failed statement's message) when any failed or the
// deadline passed; `results` then holds what came.
bool RunPipeline(PGconn *connection, const std::vector<Statement> &statements, std::vector<Result> &results,
                 Clock::time_point deadline, std::string &error);

// A script of statements without parameters (the simple protocol), each one's result in order.
bool RunScript(PGconn *connection, const std::string &sql, std::vector<Result> &results, Clock::time_point deadline,
               std::string &error);

// libpq's message without its trailing newline.
std::string Message(const PGconn *connection);
std::string Message(const PGresult *result);

} // namespace kestrel::linestore::detail
