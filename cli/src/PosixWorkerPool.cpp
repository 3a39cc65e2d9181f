// The worker pool on POSIX systems: workers started with posix_spawn, their output read on pipes
// by poll, the stop signals turned into bytes on a pipe of the pool's own (a handler that writes
// one byte a signal), so that one poll waits for both.
#include <cerrno>
#include <csignal>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <iterator>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "LineBuffer.h"
#include "kestrel/cli/Options.h"
#include "kestrel/cli/StopSignals.h"
#include "kestrel/cli/WorkerPool.h"

extern char **environ;

namespace kestrel::cli {
namespace {

// The program's own file, which every worker runs: the one piece here that is Linux's alone.
constexpr const char *kOwnProgram = "/proc/self/exe";

// The write end of the running pool's signal pipe, for the handler.
volatile std::sig_atomic_t g_signalPipe = -1;

void NoteStopSignal(int) {
    const int saved = errno;
    const char byte = 0;
    if (g_signalPipe >= 0 && ::write(g_signalPipe, &byte, 1) < 0) {
        // the pipe is full: enough stop requests wait in it
    }
    errno = saved;
}

// A pipe whose ends are not inherited by the workers. The parent starts no process on another
// thread while it runs workers, so setting the flag after pipe() leaves no end to leak.
bool MakePipe(int ends[2], std::string &error) {
    if (::pipe(ends) != 0) {
        error = std::strerror(errno);
        return false;
    }
    for (int i = 0; i < 2; ++i)
        ::fcntl(ends[i], F_SETFD, FD_CLOEXEC);
    return true;
}

int ExitCodeOf(int status) {
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    return kExitFailure; // killed by a signal
}

struct Worker {
    unsigned slot = 0;
    pid_t pid = -1;
    int out = -1;   // its standard output
    int err = -1;   // its standard error
    int alive = -1; // the write end of its standard input, held open for as long as this process lives
    LineBuffer outLines;
    LineBuffer errLines;
    bool ended = false;
};

class PosixWorkerPool final : public WorkerPool {
public:
    // False with `error` set when the stop signals cannot be taken.
    bool open(std::string &error) {
        if (!MakePipe(signalPipe_, error)) {
            error = "cannot wait for stop signals: " + error;
            return false;
        }
        for (int end : signalPipe_)
            ::fcntl(end, F_SETFL, ::fcntl(end, F_GETFL) | O_NONBLOCK);
        g_signalPipe = signalPipe_[1];
        struct sigaction action {};
        action.sa_handler = NoteStopSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        for (std::size_t i = 0; i < std::size(kStopSignals); ++i)
            ::sigaction(kStopSignals[i], &action, &before_[i]);
        // Pending ones (they came while blocked) are taken now; none comes between two polls
        // unseen, as each leaves its byte in the pipe.
        const sigset_t stopSignals = StopSignals();
        pthread_sigmask(SIG_UNBLOCK, &stopSignals, nullptr);
        return true;
    }

    ~PosixWorkerPool() override {
        reapAll();
        for (Worker &worker : workers_)
            for (int fd : {worker.out, worker.err, worker.alive})
                if (fd >= 0)
                    ::close(fd);
        if (signalPipe_[1] >= 0) {
            const sigset_t stopSignals = StopSignals();
            pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
            for (std::size_t i = 0; i < std::size(kStopSignals); ++i)
                ::sigaction(kStopSignals[i], &before_[i], nullptr);
            g_signalPipe = -1;
            ::close(signalPipe_[0]);
            ::close(signalPipe_[1]);
        }
    }

    // Its output on two pipes, its input a pipe that nothing is ever written to (its end here
    // closes when this process ends, however it ends, which is how the worker learns of it), in
    // a process group of its own (the terminal's Ctrl-C reaches the parent, which passes it on
    // once).
    bool start(unsigned slot, const std::vector<std::string> &arguments, std::string &error) override {
        int out[2];
        int err[2];
        int in[2];
        if (!MakePipe(out, error))
            return false;
        if (!MakePipe(err, error)) {
            ::close(out[0]);
            ::close(out[1]);
            return false;
        }
        if (!MakePipe(in, error)) {
            for (int fd : {out[0], out[1], err[0], err[1]})
                ::close(fd);
            return false;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        // The stop signals stay blocked from the start: one that comes before the worker takes
        // them waits for it instead of ending it.
        const sigset_t stopSignals = StopSignals();
        posix_spawnattr_setsigmask(&attributes, &stopSignals);
        posix_spawnattr_setpgroup(&attributes, 0);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

        std::vector<char *> argv;
        std::string name = "kestrel-cli";
        argv.push_back(name.data());
        std::vector<std::string> copies = arguments;
        for (std::string &argument : copies)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        pid_t pid = -1;
        const int spawned = posix_spawn(&pid, kOwnProgram, &actions, &attributes, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        ::close(out[1]);
        ::close(err[1]);
        ::close(in[0]);
        if (spawned != 0) {
            error = std::strerror(spawned);
            ::close(out[0]);
            ::close(err[0]);
            ::close(in[1]);
            return false;
        }
        Worker &worker = workers_.emplace_back();
        worker.slot = slot;
        worker.pid = pid;
        worker.out = out[0];
        worker.err = err[0];
        worker.alive = in[1];
        return true;
    }

    void stopAll() override {
        for (const Worker &worker : workers_)
            if (!worker.ended)
                ::kill(worker.pid, SIGTERM);
    }

    std::optional<WorkerEvent> next() override {
        while (ready_.empty()) {
            if (broken_) {
                reapAll();
                return std::nullopt;
            }
            std::vector<pollfd> watched{{signalPipe_[0], POLLIN, 0}};
            std::vector<std::pair<Worker *, bool>> owners{{nullptr, false}}; // worker, its standard error
            for (Worker &worker : workers_) {
                if (worker.out >= 0) {
                    watched.push_back({worker.out, POLLIN, 0});
                    owners.emplace_back(&worker, false);
                }
                if (worker.err >= 0) {
                    watched.push_back({worker.err, POLLIN, 0});
                    owners.emplace_back(&worker, true);
                }
            }
            if (watched.size() == 1)
                return std::nullopt; // every worker's output has ended
            if (::poll(watched.data(), watched.size(), -1) < 0) {
                if (errno == EINTR)
                    continue;
                broken_ = true;
                return WorkerEvent{WorkerEvent::Kind::Broken, 0, std::string("poll: ") + std::strerror(errno), 0};
            }
            char byte = 0;
            if (watched[0].revents != 0 && ::read(signalPipe_[0], &byte, 1) == 1)
                ready_.push_back({WorkerEvent::Kind::StopRequest, 0, {}, 0});
            for (std::size_t i = 1; i < watched.size(); ++i)
                if (watched[i].revents != 0)
                    readFrom(*owners[i].first, owners[i].second);
        }
        WorkerEvent event = std::move(ready_.front());
        ready_.pop_front();
        return event;
    }

private:
    // Reads what is there on one of `worker`'s pipes; at its end closes it, and once both have
    // ended, waits for the worker's exit.
    void readFrom(Worker &worker, bool isErr) {
        int &fd = isErr ? worker.err : worker.out;
        LineBuffer &lines = isErr ? worker.errLines : worker.outLines;
        const WorkerEvent::Kind kind = isErr ? WorkerEvent::Kind::Error : WorkerEvent::Kind::Output;
        auto line = [&](std::string_view text) { ready_.push_back({kind, worker.slot, std::string(text), 0}); };
        char buffer[4096];
        ssize_t got;
        while ((got = ::read(fd, buffer, sizeof buffer)) < 0 && errno == EINTR) {
        }
        if (got > 0) {
            lines.add(std::string_view(buffer, std::size_t(got)), line);
            return;
        }
        lines.finish(line);
        ::close(fd);
        fd = -1;
        if (worker.out < 0 && worker.err < 0)
            ready_.push_back({WorkerEvent::Kind::Exit, worker.slot, {}, reap(worker)});
    }

    static int reap(Worker &worker) {
        int status = 0;
        while (::waitpid(worker.pid, &status, 0) < 0 && errno == EINTR) {
        }
        worker.ended = true;
        return ExitCodeOf(status);
    }

    // Workers whose output did not end, or whose exit was not seen (a failed poll).
    void reapAll() {
        for (Worker &worker : workers_)
            if (!worker.ended)
                reap(worker);
    }

    int signalPipe_[2] = {-1, -1};
    struct sigaction before_[std::size(kStopSignals)]{};
    std::deque<Worker> workers_; // in the order started; a deque, so that a start keeps every other in place
    std::deque<WorkerEvent> ready_;
    bool broken_ = false;
};

} // namespace

std::unique_ptr<WorkerPool> MakeWorkerPool(const std::function<unsigned(unsigned)> &, std::string &error) {
    auto pool = std::make_unique<PosixWorkerPool>();
    if (!pool->open(error))
        return nullptr;
    return pool;
}

std::vector<std::string> ProgramArguments(const std::vector<std::string_view> &mainArguments) {
    return std::vector<std::string>(mainArguments.begin(), mainArguments.end());
}

void StopWithParent(const std::function<void()> &) {
    // The parent holds the other end of standard input and never writes to it: the read ends
    // when the parent does, at whatever moment and whoever adopts this process then (a
    // subreaper is no process 1). It stops the job as the parent's own SIGTERM does.
    std::thread([] {
        char byte = 0;
        for (;;) {
            const ssize_t got = ::read(0, &byte, 1);
            if (got == 0 || (got < 0 && errno != EINTR))
                break;
        }
        ::kill(::getpid(), SIGTERM);
    }).detach();
}

} // namespace kestrel::cli
