// A relay between libpq clients and a PostgreSQL server's Unix socket that reads the protocol's
// message framing (plain, no TLS) so a test can break a connection at an exact point:
//  - CutAfterCommit: a COMMIT (simple or extended query) is passed on, the server's answers are
//    read up to its ReadyForQuery and thrown away, then both sides are closed: the transaction is
//    committed and the client never hears it (a lost acknowledgement);
//  - CutBeforeCommit: the connection is closed instead of passing the COMMIT on (the server rolls
//    back);
//  - Stall: nothing more is passed on either way, the sockets stay open (a server or a network
//    that went silent);
//  - Pass: a plain relay.
// Clients connect with host=folder() port=port(). The mode applies to the connections' next
// messages; cuts() counts the connections cut so far.
//
// Threads: one thread accepts, one per connection relays; the public functions may be called
// from any thread. The destructor closes everything and joins them.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kestrel::testing {

class PostgresProxy {
public:
    enum class Mode { Pass, CutAfterCommit, CutBeforeCommit, Stall };

    // Relays to the server whose socket is `serverFolder`/.s.PGSQL.`port`. Null with `error`.
    static std::unique_ptr<PostgresProxy> Start(const std::string &serverFolder, int port, std::string &error);
    ~PostgresProxy();

    const std::string &folder() const { return folder_; }
    int port() const { return port_; }
    std::string connection(const std::string &user, const std::string &database) const;

    void setMode(Mode mode) { mode_ = mode; }
    // Connections cut in either cut mode so far.
    int cuts() const { return cuts_; }
    // Closes every open connection now (a network cut without an answer).
    void dropAll();

private:
    PostgresProxy() = default;
    void acceptLoop();
    void relay(int client);

    std::string folder_, target_;
    int port_ = 0;
    int listener_ = -1;
    int wake_[2] = {-1, -1}; // written once at the end
    std::atomic<Mode> mode_{Mode::Pass};
    std::atomic<int> cuts_{0};
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
    std::mutex mutex_;
    std::vector<std::thread> relays_;
    std::vector<int> open_; // sockets of live connections, both sides
};

} // namespace kestrel::testing
