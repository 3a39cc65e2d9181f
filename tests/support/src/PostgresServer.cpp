/*
 * Sets up and drives a throwaway PostgreSQL server through child processes. Start runs initdb,
 * makes certificates when TLS is wanted, writes pg_hba.conf, launches the postmaster and creates
 * the role used for probing, in that order because each step builds on the earlier ones. Later
 * calls stop, kill, restart or reconfigure the server and find out its state by connecting to it.
 * The shared state is pid_: above zero it is a child still to be reaped, -1 means there is none,
 * and the paths that reap the postmaster reset it. SQL runs over a new connection for each call.
 */
#include "kestrel/testing/PostgresServer.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sstream>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace kestrel::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Bounds the wait for initdb, the retries in launch and each wait in waitAccepting; stop has its
// own, shorter limit.
constexpr auto StartDeadline = std::chrono::seconds(60);
// An ordinary role, because pg_hba.conf lets postgres in even while connections are refused, so
// probing as postgres could not show a refusal.
constexpr const char *ProbeRole = "kestrel_probe";

// A file that cannot be opened gives an empty string, so error messages can include a log that may
// not exist yet.
std::string ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The flush before the check brings out write errors, such as a full disk, that buffered output
// would otherwise hide until the destructor.
bool WriteFile(const std::string &path, const std::string &text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    return static_cast<bool>(out.flush());
}

// Waits for `pid` until `deadline`; its exit status, or -1 if it is still running then.
int WaitUntil(pid_t pid, Clock::time_point deadline) {
    // The result is the raw wait status, to be read with WIFEXITED and WEXITSTATUS: on Linux an
    // exit code of 1 arrives as 256. A waitpid error other than EINTR counts as ended, with status
    // 0. The deadline is checked after waitpid, so a child that has already ended is reaped even
    // when the deadline is past.
    for (;;) {
        int status = 0;
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid)
            return status;
        if (done < 0 && errno != EINTR)
            return 0;
        if (Clock::now() >= deadline)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

int FreeLoopbackPort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = -1;
    // The address was zeroed, so this binds port 0 and the kernel picks a free port, which
    // getsockname then reads back.
    if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    close(fd);
    return port;
}

// Quotes for the shell. The path itself must not contain a single quote, which holds for the fixed
// names under the mkdtemp folder that are passed here.
std::string Quoted(const std::string &path) { return "'" + path + "'"; }

} // namespace

std::string PostgresServer::BinaryFolder() {
    std::string best;
    int bestVersion = -1;
    std::error_code error;
    // With the error_code overload a missing directory yields no entries instead of an exception,
    // and the result stays empty.
    for (const auto &entry : fs::directory_iterator("/usr/lib/postgresql", error)) {
        const std::string name = entry.path().filename().string();
        char *end = nullptr;
        const long version = std::strtol(name.c_str(), &end, 10);
        // The whole name has to be a number, so "9.6" is skipped. Versions are compared as numbers
        // because as text "9" would sort after "16".
        if (end == name.c_str() || *end != '\0' || !fs::exists(entry.path() / "bin" / "postgres"))
            continue;
        if (version > bestVersion) {
            bestVersion = static_cast<int>(version);
            best = (entry.path() / "bin").string();
        }
    }
    return best;
}

std::unique_ptr<PostgresServer> PostgresServer::Start(const Options &options, std::string &error) {
    // From here on an error return destroys the object, and its destructor stops whatever runs and
    // removes the folder if it was created.
    std::unique_ptr<PostgresServer> server(new PostgresServer);
    server->options_ = options;
    server->binaries_ = BinaryFolder();
    if (server->binaries_.empty()) {
        error = "no PostgreSQL server in /usr/lib/postgresql/*/bin";
        return nullptr;
    }
    if (geteuid() == 0) {
        const passwd *user = getpwnam("postgres");
        if (user == nullptr) {
            error = "running as root and there is no postgres user to run the server as";
            return nullptr;
        }
        server->uid_ = user->pw_uid;
        server->gid_ = user->pw_gid;
        server->dropPrivileges_ = true;
        // Looked up here: the forked child only makes system calls.
        int count = 64;
        server->groups_.resize(static_cast<std::size_t>(count));
        // A negative result means that the user is in more than 64 groups; the primary group alone
        // is used then. Otherwise count holds the real number and the list is cut to it.
        if (getgrouplist("postgres", server->gid_, server->groups_.data(), &count) < 0)
            server->groups_ = {server->gid_};
        else
            server->groups_.resize(static_cast<std::size_t>(count));
    }
    char folder[] = "/tmp/kestrel-pg-XXXXXX";
    if (mkdtemp(folder) == nullptr) {
        error = std::string("mkdtemp: ") + std::strerror(errno);
        return nullptr;
    }
    server->folder_ = folder;
    server->data_ = server->folder_ + "/data";
    // mkdtemp makes the folder accessible to its owner alone, so without the change of owner the
    // server's user could not create the data folder in it.
    if (!server->ownedByServer(server->folder_, error))
        return nullptr;

    // initdb as the server's user.
    const std::string initdbLog = server->folder_ + "/initdb.log";
    const pid_t initdb = fork();
    if (initdb == 0) {
        // Opened before the change of user and put on both stdout and stderr, so that initdb's
        // messages can be quoted in the error.
        const int log = open(initdbLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(log, 1);
        dup2(log, 2);
        // The child leaves with _exit, which skips the test process's exit handlers and does not
        // flush its copied stdio buffers a second time. 126 stands for a failed change of user,
        // 127 for a failed exec.
        if (server->dropPrivileges_ && !server->becomeServerUser())
            _exit(126);
        const std::string program = server->binaries_ + "/initdb";
        const std::string data = "--pgdata=" + server->data_;
        // Trust authentication lets the tests connect without passwords, and skipping the sync
        // saves time on data that is thrown away. The C locale keeps the server's messages in
        // English, which matters to waitAccepting because it searches one for a fixed text.
        execl(program.c_str(), program.c_str(), data.c_str(), "--username=postgres", "--auth=trust", "--encoding=UTF8",
              "--locale=C", "--no-sync", "--no-instructions", static_cast<char *>(nullptr));
        _exit(127);
    }
    if (initdb < 0) {
        error = std::string("fork: ") + std::strerror(errno);
        return nullptr;
    }
    const int status = WaitUntil(initdb, Clock::now() + StartDeadline);
    // A child that is still running is killed and then reaped, so it neither goes on writing into
    // the folder nor stays as a zombie.
    if (status < 0)
        kill(initdb, SIGKILL), waitpid(initdb, nullptr, 0);
    if (status < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        error = "initdb failed:\n" + ReadFile(initdbLog);
        return nullptr;
    }
    if (options.tls) {
        // Chosen before the launch because the port also names the Unix socket. Without TLS the
        // default 5432 serves several servers at once, since each has its socket in its own
        // folder.
        server->port_ = FreeLoopbackPort();
        if (server->port_ < 0 || !server->makeCertificates(error))
            return nullptr;
    }
    // Has to follow initdb, which creates the data folder and a pg_hba.conf of its own that this
    // one replaces.
    if (!server->writeHba(false, error) || !server->launch(error))
        return nullptr;
    if (!server->execute(std::string("CREATE ROLE ") + ProbeRole + " LOGIN", error))
        return nullptr;
    return server;
}

// The postmaster is stopped before its files are removed. This also works on a half-built object:
// stop returns at once without a process, and an empty folder name is skipped.
PostgresServer::~PostgresServer() {
    std::string ignored;
    stop(ignored);
    if (!folder_.empty()) {
        std::error_code error;
        fs::remove_all(folder_, error);
    }
}

bool PostgresServer::becomeServerUser() const {
    // The user is changed last, because after setuid the process no longer has the right to set
    // its groups.
    return setgroups(groups_.size(), groups_.data()) == 0 && setgid(gid_) == 0 && setuid(uid_) == 0;
}

bool PostgresServer::ownedByServer(const std::string &path, std::string &error) const {
    if (dropPrivileges_ && chown(path.c_str(), uid_, gid_) != 0) {
        error = "chown " + path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

// Writes one shell script that makes two authorities and three server certificates, then runs it.
// Having every variant ready from the start lets useCertificate switch later by copying files.
// With "set -e" the first openssl failure ends the script with an error, and its output is kept in
// make.log for the message.
bool PostgresServer::makeCertificates(std::string &error) {
    const std::string f = folder_ + "/tls";
    fs::create_directories(f);
    // Names that say which is which; the server reads the chosen pair as server.crt and .key.
    const std::string key = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    std::ostringstream script;
    script << "set -e; cd " << Quoted(f) << "\n"
           << "printf 'subjectAltName=IP:127.0.0.1\\nbasicConstraints=CA:FALSE\\n' > local.ext\n"
           << "printf 'subjectAltName=DNS:elsewhere.invalid\\nbasicConstraints=CA:FALSE\\n' > elsewhere.ext\n";
    for (const char *ca : {"ca", "stranger"})
        script << "openssl req -x509" << key << " -days 2 -keyout " << ca << ".key -out " << ca
               << ".crt -subj '/CN=" << ca << " test authority' -addext basicConstraints=critical,CA:TRUE"
               << " -addext keyUsage=critical,keyCertSign,cRLSign\n";
    // The second and third rows each differ from the first in one respect, the issuer or the name,
    // so a client's refusal can be traced to that check.
    const struct {
        const char *name, *ca, *cn, *ext;
    } certificates[] = {{"verified", "ca", "127.0.0.1", "local.ext"},
                        {"unknown-issuer", "stranger", "127.0.0.1", "local.ext"},
                        {"wrong-name", "ca", "elsewhere.invalid", "elsewhere.ext"}};
    for (const auto &c : certificates)
        script << "openssl req" << key << " -keyout " << c.name << ".key -out " << c.name << ".csr -subj '/CN=" << c.cn
               << "'\nopenssl x509 -req -in " << c.name << ".csr -CA " << c.ca << ".crt -CAkey " << c.ca
               << ".key -CAcreateserial -days 2 -extfile " << c.ext << " -out " << c.name << ".crt\n";
    const std::string scriptFile = f + "/make.sh";
    WriteFile(scriptFile, script.str());
    const std::string command = "sh " + Quoted(scriptFile) + " > " + Quoted(f + "/make.log") + " 2>&1";
    if (std::system(command.c_str()) != 0) {
        error = "openssl failed:\n" + ReadFile(f + "/make.log");
        return false;
    }
    return useCertificate(options_.certificate, error);
}

// Copies the chosen pair over the fixed names that launch passes to the server. With no postmaster
// running, as during Start, the copy is enough; otherwise the server is restarted here to load it.
bool PostgresServer::useCertificate(Certificate certificate, std::string &error) {
    const char *name = certificate == Certificate::Verified        ? "verified"
                       : certificate == Certificate::UnknownIssuer ? "unknown-issuer"
                                                                   : "wrong-name";
    const std::string f = folder_ + "/tls/";
    for (const char *suffix : {".crt", ".key"}) {
        const std::string target = folder_ + "/server" + suffix;
        std::error_code copyError;
        fs::copy_file(f + name + suffix, target, fs::copy_options::overwrite_existing, copyError);
        if (copyError) {
            error = "copy " + target + ": " + copyError.message();
            return false;
        }
        // PostgreSQL refuses a private key that other users can read, and the server's user must
        // be able to read it, hence the mode and then the owner.
        chmod(target.c_str(), 0600);
        if (!ownedByServer(target, error))
            return false;
    }
    options_.certificate = certificate;
    return pid_ < 0 || restart(error);
}

std::string PostgresServer::caFile() const { return folder_ + "/tls/ca.crt"; }

bool PostgresServer::writeHba(bool refuse, std::string &error) {
    // The superuser is never refused, so a test can look at the server while others are.
    std::string hba = "local all postgres trust\n";
    // The first matching line decides, so the postgres line has to come first and the general
    // reject last; TCP without TLS falls through to that reject. The refusing variant uses
    // explicit reject lines because waitAccepting looks for the message they produce, which
    // differs from the one for a missing entry.
    hba += refuse ? "local all all reject\nhost all all all reject\n"
                  : "local all all trust\nhostssl all all 127.0.0.1/32 trust\nhost all all all reject\n";
    const std::string path = data_ + "/pg_hba.conf";
    if (!WriteFile(path, hba)) {
        error = "cannot write " + path;
        return false;
    }
    return true;
}

bool PostgresServer::launch(std::string &error) {
    // Switching fsync off still allows crash recovery after killPostmaster: data already written
    // stays in the kernel's cache when a process dies, and only a crash of the machine would lose
    // it.
    std::vector<std::string> arguments = {binaries_ + "/postgres", "-D", data_,      "-k", folder_, "-p",
                                          std::to_string(port_),   "-c", "fsync=off"};
    if (options_.tls) {
        for (const std::string &setting :
             {std::string("listen_addresses=127.0.0.1"), std::string("ssl=on"),
              "ssl_cert_file=" + folder_ + "/server.crt", "ssl_key_file=" + folder_ + "/server.key"})
            arguments.insert(arguments.end(), {"-c", setting});
    } else {
        arguments.insert(arguments.end(), {"-c", "listen_addresses="});
    }
    // Added last, so a test's setting wins over the same one given above.
    for (const std::string &setting : options_.settings)
        arguments.insert(arguments.end(), {"-c", setting});
    // The pointers refer to the strings in arguments, which must not change or go away before
    // execv. Both lists are built before the fork, so the child has little left to do.
    std::vector<char *> argv;
    for (std::string &argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);

    const auto deadline = Clock::now() + StartDeadline;
    const std::string logPath = folder_ + "/postmaster.log";
    const pid_t parent = getpid();
    // A restart right after a kill can find the old backends still attached to the shared
    // memory: the postmaster refuses to start until they are gone, so it is tried again.
    for (;;) {
        const pid_t child = fork();
        if (child < 0) {
            error = std::string("fork: ") + std::strerror(errno);
            return false;
        }
        if (child == 0) {
            // Opened for appending, so the output of earlier attempts and of runs before a restart
            // is kept.
            const int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            dup2(log, 1);
            dup2(log, 2);
            if (dropPrivileges_ && !becomeServerUser())
                _exit(126);
            // After the change of user, which clears it.
            prctl(PR_SET_PDEATHSIG, SIGQUIT);
            // If the parent died before prctl took effect, no signal would come any more; a
            // changed parent pid reveals that, and the child ends itself.
            if (getppid() != parent)
                _exit(125);
            execv(argv[0], argv.data());
            _exit(127);
        }
        pid_ = child;
        std::string waitError;
        if (waitAccepting(true, waitError))
            return true;
        // waitAccepting sets pid_ to -1 when the postmaster has ended by itself, which leads to
        // another attempt below. A pid still set means that it timed out, and that is not retried.
        if (pid_ > 0) { // still running but not accepting in time
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
            error = waitError + "\n" + log();
            return false;
        }
        if (Clock::now() >= deadline) {
            error = "the server did not start:\n" + log();
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

bool PostgresServer::waitAccepting(bool accepting, std::string &error) {
    const auto deadline = Clock::now() + StartDeadline;
    const std::string probe = socketConnection(ProbeRole) + " connect_timeout=5";
    for (;;) {
        if (pid_ > 0) {
            int status = 0;
            // Reaps a postmaster that has ended, so a failed start is noticed within one round
            // instead of after the full deadline.
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                error = "the postmaster ended";
                return false;
            }
        }
        const PGPing ping = PQping(socketConnection().c_str());
        if (ping == PQPING_OK) {
            // The probe role exists once the server has been set up; before that the server's
            // answer is enough.
            PGconn *connection = PQconnectdb(probe.c_str());
            const bool connected = PQstatus(connection) == CONNECTION_OK;
            const bool rejected = !connected &&
                                  std::strstr(PQerrorMessage(connection), "pg_hba.conf rejects") != nullptr;
            PQfinish(connection);
            // When waiting for acceptance anything but a rejection will do, even the error that
            // the probe role does not exist during the first launch. When waiting for refusal, the
            // rejection text itself must be seen.
            if (accepting ? !rejected : rejected)
                return true;
        }
        if (Clock::now() >= deadline) {
            error = accepting ? "the server did not accept connections in time"
                              : "the server did not refuse connections in time";
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// A host that starts with a slash is taken by libpq as a socket folder. The names go in unquoted,
// so they must not contain spaces or quotes.
std::string PostgresServer::socketConnection(const std::string &user, const std::string &database) const {
    return "host=" + folder_ + " port=" + std::to_string(port_) + " user=" + user + " dbname=" + database;
}

std::string PostgresServer::tcpConnection(const std::string &user, const std::string &database) const {
    return "host=127.0.0.1 port=" + std::to_string(port_) + " user=" + user + " dbname=" + database +
           " sslmode=verify-full sslrootcert=" + caFile();
}

// Each call has its own connection, so SET values, temporary tables and open transactions do not
// carry over to the next. With several statements in sql, rows holds the result of the last one.
// If connecting fails rows is left as it was; if the SQL fails it is emptied.
bool PostgresServer::query(const std::string &sql, std::vector<std::vector<std::string>> &rows, std::string &error,
                           const std::string &database) const {
    PGconn *connection = PQconnectdb((socketConnection("postgres", database) + " connect_timeout=10").c_str());
    if (PQstatus(connection) != CONNECTION_OK) {
        error = PQerrorMessage(connection);
        PQfinish(connection);
        return false;
    }
    PGresult *result = PQexec(connection, sql.c_str());
    const ExecStatusType status = PQresultStatus(result);
    const bool ok = status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
    if (!ok)
        error = sql + ": " + PQresultErrorMessage(result);
    rows.clear();
    for (int row = 0; ok && row < PQntuples(result); ++row) {
        std::vector<std::string> fields;
        // The text is copied here, before PQclear frees the result. A row of 1 and NULL becomes
        // "1" and "\N".
        for (int column = 0; column < PQnfields(result); ++column)
            fields.push_back(PQgetisnull(result, row, column) ? "\\N" : PQgetvalue(result, row, column));
        rows.push_back(std::move(fields));
    }
    PQclear(result);
    PQfinish(connection);
    return ok;
}

bool PostgresServer::execute(const std::string &sql, std::string &error, const std::string &database) const {
    std::vector<std::vector<std::string>> rows;
    return query(sql, rows, error, database);
}

bool PostgresServer::killPostmaster(std::string &error) {
    if (pid_ <= 0) {
        error = "the server is not running";
        return false;
    }
    // SIGKILL leaves the postmaster no chance to shut down, so the next launch has to recover from
    // the write-ahead log. Reaping it and resetting pid_ makes a later stop do nothing.
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    return true;
}

// A server that is not running counts as stopped. If the fast stop takes over 30 seconds the
// postmaster is killed and the result is false, but pid_ is reset in either case.
bool PostgresServer::stop(std::string &error) {
    if (pid_ <= 0)
        return true;
    kill(pid_, SIGINT);
    const int status = WaitUntil(pid_, Clock::now() + std::chrono::seconds(30));
    if (status < 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        error = "the server did not stop in time";
    }
    pid_ = -1;
    return status >= 0;
}

// After a stop that had to kill the postmaster nothing is launched, and the server stays down.
bool PostgresServer::restart(std::string &error) { return stop(error) && launch(error); }

bool PostgresServer::refuseConnections(bool refuse, std::string &error) {
    if (!writeHba(refuse, error))
        return false;
    if (pid_ > 0)
        kill(pid_, SIGHUP);
    // The reload after SIGHUP happens in the server's own time, so the change is confirmed by
    // probing. Connections that are already open are not affected, since pg_hba.conf is consulted
    // when a connection is made.
    return waitAccepting(!refuse, error);
}

std::string PostgresServer::log() const { return ReadFile(folder_ + "/postmaster.log"); }

} // namespace kestrel::testing
