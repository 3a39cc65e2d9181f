// A PostgreSQL server of a test's own: initdb into a temporary folder, the postmaster started as
// a child of the test process with its Unix socket in that folder and no TCP port (or, for the
// TLS variant, TCP on 127.0.0.1 only, with a CA and server certificates made with openssl). When
// the test runs as root the server runs as the `postgres` system user, which owns the folder.
// The server is stopped and the folder removed when the object goes; the postmaster also gets
// SIGQUIT (an immediate stop) if the thread that started it ends first, so a crashed test leaves
// no server behind. Authentication is `trust`: a test connects as any role it created.
//
// Threads: one thread drives a server at a time; start it from a thread that outlives it (the
// main thread: a suite's SetUpTestSuite).
#pragma once

#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

namespace kestrel::testing {

class PostgresServer {
public:
    // The server's certificate in the TLS variant: signed by the test's CA for 127.0.0.1, signed
    // by a CA the client does not know, or signed by the test's CA for another host name.
    enum class Certificate { Verified, UnknownIssuer, WrongName };

    struct Options {
        bool tls = false;
        Certificate certificate = Certificate::Verified;
        // More "name=value" settings for the postmaster (-c).
        std::vector<std::string> settings;
    };

    // The newest of /usr/lib/postgresql/*/bin; empty when none is installed.
    static std::string BinaryFolder();

    // Null with `error` (what failed and the server's log) when the server cannot start.
    static std::unique_ptr<PostgresServer> Start(const Options &options, std::string &error);
    ~PostgresServer();
    PostgresServer(const PostgresServer &) = delete;
    PostgresServer &operator=(const PostgresServer &) = delete;

    // The folder of the Unix socket (the libpq `host`) and the port that names the socket (and the
    // TCP port of the TLS variant).
    const std::string &socketFolder() const { return folder_; }
    int port() const { return port_; }
    // A libpq connection string over the Unix socket as `user` into `database`.
    std::string socketConnection(const std::string &user = "postgres", const std::string &database = "postgres") const;
    // The TLS variant's: host=127.0.0.1, sslmode=verify-full against the test's CA (more
    // keywords after it override).
    std::string tcpConnection(const std::string &user = "postgres", const std::string &database = "postgres") const;
    // The test's CA certificate (PEM), to give a client as sslrootcert.
    std::string caFile() const;

    // SQL as the superuser over the socket, in `database`: false with `error` on any failure.
    // `rows` gets each row's fields as text (NULL as "\N").
    bool execute(const std::string &sql, std::string &error, const std::string &database = "postgres") const;
    bool query(const std::string &sql, std::vector<std::vector<std::string>> &rows, std::string &error,
               const std::string &database = "postgres") const;

    pid_t postmasterPid() const { return pid_; }
    // kill -9 of the postmaster, reaped; its backends end on their own once they notice.
    bool killPostmaster(std::string &error);
    // A fast stop (SIGINT) and wait; a stopped server is not accepting on its socket.
    bool stop(std::string &error);
    // Starts it again (after a stop or a kill: crash recovery), waiting until it accepts.
    bool restart(std::string &error);
    bool running() const { return pid_ > 0; }
    // pg_hba.conf rejects every connection (true) or trusts them again (false), reloaded; returns
    // once a new connection sees the change.
    bool refuseConnections(bool refuse, std::string &error);
    // The TLS variant's certificate, taking effect with a restart.
    bool useCertificate(Certificate certificate, std::string &error);

    // The postmaster's log so far.
    std::string log() const;

private:
    PostgresServer() = default;
    bool makeCertificates(std::string &error);
    bool writeHba(bool refuse, std::string &error);
    bool launch(std::string &error);
    bool waitAccepting(bool accepting, std::string &error);
    bool ownedByServer(const std::string &path, std::string &error) const;
    bool becomeServerUser() const; // in a forked child

    std::vector<gid_t> groups_;

    std::string binaries_, folder_, data_;
    Options options_;
    int port_ = 5432;
    pid_t pid_ = -1;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
    bool dropPrivileges_ = false;
};

} // namespace kestrel::testing
