/*
 * Forwards the PostgreSQL protocol between Unix sockets one whole message at a time. The accept
 * thread starts a relay thread for each client; the relay opens its own connection to the server,
 * splits both directions into messages and follows the shared mode to decide whether to forward,
 * stay silent or cut. A mutex guards the relay threads and the list of live sockets, while the
 * mode, the cut counter and the stop flag are atomics. A single byte in a pipe wakes the accept
 * thread and the relays when the proxy is destroyed.
 */
#include "kestrel/testing/PostgresProxy.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace kestrel::testing {
namespace {

// Each byte is widened before its shift, so a high top byte does not overflow a signed int. The
// bytes 00 00 00 0B give 11.
std::uint32_t BigEndian32(const unsigned char *p) {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

// One direction's bytes, cut into whole messages: the client's first message (the start-up
// packet) has no type byte, every other message does.
struct Framer {
    bool untyped;
    std::string buffer;

    // The length of the first whole message in the buffer, 0 while it is incomplete.
    std::size_t next() const {
        const std::size_t header = untyped ? 4 : 5;
        if (buffer.size() < header)
            return 0;
        const auto *p = reinterpret_cast<const unsigned char *>(buffer.data()) + (untyped ? 0 : 1);
        // The length field counts its own four bytes but not the type byte. A simple query
        // "COMMIT" has 4 + 7 = 11 in the field (the text ends in a zero byte) and takes 12 bytes
        // in the buffer.
        const std::size_t length = BigEndian32(p) + (untyped ? 0 : 1);
        return buffer.size() >= length ? length : 0;
    }
};

// Looks at the SQL text inside a typed message, ignoring case and leading white space. Just the
// first six letters are compared, so "COMMIT;" and "commit work" count as well. The message must
// not be empty.
bool IsCommit(const std::string &message) {
    std::size_t at;
    // A simple query's text starts at 5, after the type byte and the four length bytes. In a Parse
    // with an empty statement name the name's zero is at 5, so the query starts at 6.
    if (message[0] == 'Q')
        at = 5;
    else if (message[0] == 'P') // Parse: statement name, then the query
        at = message.find('\0', 5) + 1;
    else
        return false;
    while (at < message.size() && std::isspace(static_cast<unsigned char>(message[at])))
        ++at;
    static const char word[] = "commit";
    for (std::size_t i = 0; i < sizeof word - 1; ++i)
        if (at + i >= message.size() || std::tolower(static_cast<unsigned char>(message[at + i])) != word[i])
            return false;
    return true;
}

bool SendAll(int fd, const char *data, std::size_t size) {
    while (size > 0) {
        // MSG_NOSIGNAL makes a write to a closed peer return an error; otherwise SIGPIPE could end
        // the whole test process. A short send is continued from where it stopped.
        const ssize_t sent = send(fd, data, size, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return false;
        data += sent;
        size -= static_cast<std::size_t>(sent);
    }
    return true;
}

bool SocketAddress(const std::string &path, sockaddr_un &address) {
    address = {};
    address.sun_family = AF_UNIX;
    // The terminating zero has to fit too, so a path exactly as long as sun_path is refused.
    if (path.size() >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

} // namespace

std::unique_ptr<PostgresProxy> PostgresProxy::Start(const std::string &serverFolder, int port, std::string &error) {
    std::unique_ptr<PostgresProxy> proxy(new PostgresProxy);
    char folder[] = "/tmp/kestrel-pgproxy-XXXXXX";
    if (mkdtemp(folder) == nullptr) {
        error = std::string("mkdtemp: ") + std::strerror(errno);
        return nullptr;
    }
    proxy->folder_ = folder;
    proxy->port_ = port;
    proxy->target_ = serverFolder + "/.s.PGSQL." + std::to_string(port);
    sockaddr_un address;
    // The same port number goes into both socket names because libpq builds the file name from
    // host and port.
    const std::string path = proxy->folder_ + "/.s.PGSQL." + std::to_string(port);
    proxy->listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (proxy->listener_ < 0 || !SocketAddress(path, address) ||
        bind(proxy->listener_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        listen(proxy->listener_, 64) != 0 || pipe2(proxy->wake_, O_CLOEXEC) != 0) {
        error = "proxy socket " + path + ": " + std::strerror(errno);
        return nullptr;
    }
    // Started last, once the fields the thread reads are set. Moving the unique_ptr does not move
    // the object, so the raw pointer stays valid.
    proxy->acceptor_ = std::thread([p = proxy.get()] { p->acceptLoop(); });
    return proxy;
}

// The acceptor is joined first so that no relay can be added while the others are being collected.
// The descriptors are closed after the joins, since the threads still poll them until then.
PostgresProxy::~PostgresProxy() {
    stopping_ = true;
    if (wake_[1] >= 0) {
        const char byte = 0;
        [[maybe_unused]] const ssize_t written = write(wake_[1], &byte, 1);
    }
    if (acceptor_.joinable())
        acceptor_.join();
    dropAll();
    // The threads are moved out and joined without the lock: a relay takes the same mutex to
    // remove its sockets before it ends, so joining under it would deadlock.
    std::vector<std::thread> relays;
    {
        std::lock_guard lock(mutex_);
        relays.swap(relays_);
    }
    for (std::thread &relay : relays)
        relay.join();
    for (int fd : {listener_, wake_[0], wake_[1]})
        if (fd >= 0)
            close(fd);
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
}

std::string PostgresProxy::connection(const std::string &user, const std::string &database) const {
    return "host=" + folder_ + " port=" + std::to_string(port_) + " user=" + user + " dbname=" + database;
}

void PostgresProxy::dropAll() {
    std::lock_guard lock(mutex_);
    // Shut down but not closed: the relay still uses these descriptors, notices the end of the
    // stream and closes them itself.
    for (int fd : open_)
        shutdown(fd, SHUT_RDWR);
}

void PostgresProxy::acceptLoop() {
    for (;;) {
        pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0 && errno != EINTR)
            return;
        // The wake byte is left unread, so the pipe stays readable for the relays as well.
        if (stopping_ || fds[1].revents != 0)
            return;
        if ((fds[0].revents & POLLIN) == 0)
            continue;
        const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            continue;
        std::lock_guard lock(mutex_);
        relays_.emplace_back([this, client] { relay(client); });
    }
}

void PostgresProxy::relay(int client) {
    const int server = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address;
    if (server < 0 || !SocketAddress(target_, address) ||
        connect(server, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        close(client);
        if (server >= 0)
            close(server);
        return;
    }
    {
        std::lock_guard lock(mutex_);
        open_.insert(open_.end(), {client, server});
    }
    Framer fromClient{true, {}}, fromServer{false, {}};
    bool awaitingReady = false; // a COMMIT went on: the server's answers up to ReadyForQuery are dropped
    bool cut = false;
    char chunk[16384];
    while (!stopping_ && !cut) {
        // Read once per pass, so the events asked for and the handling below agree. The 50 ms poll
        // timeout lets an idle relay notice a change of mode.
        const bool stalled = mode_ == Mode::Stall;
        pollfd fds[3] = {{client, static_cast<short>(stalled ? 0 : POLLIN), 0},
                         {server, static_cast<short>(stalled ? 0 : POLLIN), 0},
                         {wake_[0], POLLIN, 0}};
        if (poll(fds, 3, 50) < 0 && errno != EINTR)
            break;
        if (stopping_ || fds[2].revents != 0)
            break;
        if (stalled) {
            // With no events requested, poll still reports a hang-up or an error, so a dropped
            // connection ends even while stalled.
            if (((fds[0].revents | fds[1].revents) & (POLLHUP | POLLERR)) != 0)
                break;
            continue;
        }
        bool closed = false;
        for (int side = 0; side < 2 && !closed && !cut; ++side) {
            if (fds[side].revents == 0)
                continue;
            const ssize_t got = recv(fds[side].fd, chunk, sizeof chunk, 0);
            if (got <= 0) {
                closed = true;
                break;
            }
            Framer &framer = side == 0 ? fromClient : fromServer;
            framer.buffer.append(chunk, static_cast<std::size_t>(got));
            // One read may hold several messages or part of one; an incomplete rest stays in the
            // buffer until more bytes arrive.
            for (std::size_t length; !cut && (length = framer.next()) != 0;) {
                const std::string message = framer.buffer.substr(0, length);
                framer.buffer.erase(0, length);
                if (side == 0) {
                    const bool untyped = framer.untyped;
                    framer.untyped = false;
                    if (!untyped && !awaitingReady && IsCommit(message)) {
                        const Mode mode = mode_;
                        if (mode == Mode::CutBeforeCommit) {
                            cut = true;
                            break;
                        }
                        // The client's later messages are still forwarded while answers are
                        // dropped. In an extended query the COMMIT is seen in the Parse, and the
                        // server needs the Bind, Execute and Sync that follow before it commits
                        // and sends ReadyForQuery ('Z').
                        awaitingReady = mode == Mode::CutAfterCommit;
                    }
                    if (!SendAll(server, message.data(), message.size()))
                        closed = true;
                } else if (awaitingReady) {
                    if (message[0] == 'Z')
                        cut = true;
                } else if (!SendAll(client, message.data(), message.size())) {
                    closed = true;
                }
            }
        }
        if (closed)
            break;
    }
    // Counted before the sockets close, so a client that has noticed the cut finds it in cuts()
    // already.
    if (cut)
        ++cuts_;
    {
        // Taken off the list before closing: the system may reuse a closed number at once, and
        // dropAll would then shut down an unrelated descriptor.
        std::lock_guard lock(mutex_);
        open_.erase(std::remove_if(open_.begin(), open_.end(), [&](int fd) { return fd == client || fd == server; }),
                    open_.end());
    }
    close(client);
    close(server);
}

} // namespace kestrel::testing
