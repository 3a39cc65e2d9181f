#include "kestrel/cli/Parallel.h"

#include <cerrno>
#include <cstring>
#include <optional>

#ifndef _WIN32
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;
#endif

namespace kestrel::cli {
namespace {

// The value of `"name":` in one of our own JSON lines: a number, or a string without escapes.
std::optional<std::string> JsonField(std::string_view line, std::string_view name) {
    const std::string key = "\"" + std::string(name) + "\":";
    const std::size_t at = line.find(key);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view rest = line.substr(at + key.size());
    if (!rest.empty() && rest.front() == '"') {
        const std::size_t close = rest.find('"', 1);
        if (close == std::string_view::npos) return std::nullopt;
        return std::string(rest.substr(1, close - 1));
    }
    std::size_t digits = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
    if (digits == 0) return std::nullopt;
    return std::string(rest.substr(0, digits));
}

std::optional<std::uint32_t> JsonNumber(std::string_view line, std::string_view name) {
    const std::optional<std::string> text = JsonField(line, name);
    if (!text || text->empty() || text->size() > 9 || text->find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    return std::uint32_t(std::stoul(*text));
}

} // namespace

std::vector<std::string> WorkerArguments(const std::vector<std::string_view> &arguments, unsigned slot) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string_view argument = arguments[i];
        if (argument == "--parallel") {
            ++i; // and its value
            continue;
        }
        if (argument.starts_with("--parallel=") || argument == "--worker-slot" || argument.starts_with("--worker-slot=")) {
            if (argument == "--worker-slot") ++i;
            continue;
        }
        out.emplace_back(argument);
    }
    out.push_back("--worker-slot=" + std::to_string(slot));
    return out;
}

OutputMerge::OutputMerge(OutputStyle style, std::function<void(std::string_view)> write)
    : printer_(style == OutputStyle::Json ? OutputStyle::Json : OutputStyle::Lines, write), write_(std::move(write)) {}

void OutputMerge::workerLine(unsigned slot, std::string_view line) {
    if (line.empty() || line.front() != kWorkerControl) {
        std::string out(line);
        out += '\n';
        write_(out);
        return;
    }
    const std::string_view control = line.substr(1);
    const std::optional<std::string> event = JsonField(control, "event");
    if (event == "count") {
        if (const std::optional<std::uint32_t> value = JsonNumber(control, "value")) counts_[slot] = *value;
        const std::uint32_t sum = total();
        if (!countShown_ || sum != shownTotal_) {
            printer_.count(sum);
            countShown_ = true;
            shownTotal_ = sum;
        }
    } else if (event == "end") {
        if (const std::optional<std::uint32_t> value = JsonNumber(control, "count")) counts_[slot] = *value;
        reasons_[slot] = JsonField(control, "reason").value_or("failure");
    }
}

std::uint32_t OutputMerge::total() const {
    std::uint32_t sum = 0;
    for (const auto &[slot, value] : counts_) sum += value;
    return sum;
}

std::string OutputMerge::reason(unsigned slot) const {
    const auto found = reasons_.find(slot);
    return found == reasons_.end() ? std::string() : found->second;
}

void OutputMerge::end(std::string_view reason) { printer_.end(total(), reason); }

#ifdef _WIN32

int RunParallel(const Options &, const std::vector<std::string_view> &, OutputStyle,
                const std::function<void(std::string_view)> &, std::FILE *messages) {
    std::fputs("kestrel-cli: --parallel is not available on Windows yet: start one kestrel-cli.exe per "
               "scanner position instead (each claims the scanner it opens)\n",
               messages);
    return kExitUsage;
}

void StopWithParent() {}

#else

namespace {

struct Worker {
    unsigned slot = 0;
    pid_t pid = -1;
    int out = -1; // its standard output
    int err = -1; // its standard error
    std::string outPending;
    std::string errPending;
    bool ended = false;
    int exitCode = 0;
};

sigset_t ParallelStopSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&set, signal);
    return set;
}

// Starts worker `slot`: this program with `arguments`, its output on two pipes, its input empty,
// in a process group of its own (the terminal's Ctrl-C reaches the parent, which passes it on
// once).
bool StartWorker(Worker &worker, const std::vector<std::string> &arguments, std::string &error) {
    int out[2];
    int err[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
        error = std::strerror(errno);
        return false;
    }
    if (::pipe2(err, O_CLOEXEC) != 0) {
        error = std::strerror(errno);
        ::close(out[0]);
        ::close(out[1]);
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // The stop signals stay blocked from the start: one that comes before the worker takes
    // them waits for it instead of ending it.
    const sigset_t stopSignals = ParallelStopSignals();
    posix_spawnattr_setsigmask(&attributes, &stopSignals);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

    std::vector<char *> argv;
    std::string name = "kestrel-cli";
    argv.push_back(name.data());
    std::vector<std::string> copies = arguments;
    for (std::string &argument : copies) argv.push_back(argument.data());
    argv.push_back(nullptr);
    const int spawned = posix_spawn(&worker.pid, "/proc/self/exe", &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(out[1]);
    ::close(err[1]);
    if (spawned != 0) {
        error = std::strerror(spawned);
        ::close(out[0]);
        ::close(err[0]);
        worker.pid = -1;
        return false;
    }
    worker.out = out[0];
    worker.err = err[0];
    return true;
}

// Hands every complete line in `pending` to `line`; at the end of the stream the rest too.
template <typename Line> void TakeLines(std::string &pending, bool atEnd, Line line) {
    std::size_t from = 0;
    for (std::size_t end; (end = pending.find('\n', from)) != std::string::npos; from = end + 1)
        line(std::string_view(pending).substr(from, end - from));
    pending.erase(0, from);
    if (atEnd && !pending.empty()) {
        line(pending);
        pending.clear();
    }
}

// Reads what is there on `fd`; false at the end of the stream.
bool ReadSome(int fd, std::string &pending) {
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got > 0) {
            pending.append(buffer, std::size_t(got));
            return true;
        }
        if (got < 0 && errno == EINTR) continue;
        return false;
    }
}

int ExitCodeOf(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return kExitFailure; // killed by a signal
}

} // namespace

int RunParallel(const Options &options, const std::vector<std::string_view> &arguments, OutputStyle style,
                const std::function<void(std::string_view)> &write, std::FILE *messages) {
    const unsigned count = options.parallel.value_or(1);
    auto notice = [&](const std::string &text) {
        const std::string line = "kestrel-cli: " + text + "\n";
        std::fwrite(line.data(), 1, line.size(), messages);
        std::fflush(messages);
    };

    const sigset_t stopSignals = ParallelStopSignals();
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    const int signals = ::signalfd(-1, &stopSignals, SFD_CLOEXEC);
    if (signals < 0) {
        notice(std::string("cannot wait for stop signals: ") + std::strerror(errno));
        return kExitFailure;
    }

    OutputMerge merge(style, write);
    std::vector<Worker> workers(count);
    bool stopping = false;
    std::optional<int> failureCode;
    std::string failureReason;
    auto stopAll = [&] {
        if (stopping) return;
        stopping = true;
        for (const Worker &worker : workers)
            if (worker.pid > 0 && !worker.ended) ::kill(worker.pid, SIGTERM);
    };

    for (unsigned i = 0; i < count; ++i) {
        workers[i].slot = i + 1;
        std::string error;
        if (!StartWorker(workers[i], WorkerArguments(arguments, i + 1), error)) {
            notice("cannot start worker " + std::to_string(i + 1) + ": " + error);
            failureCode = kExitFailure;
            failureReason = "failure";
            stopAll();
            break;
        }
    }

    auto workerOut = [&](Worker &worker) {
        return [&](std::string_view line) {
            merge.workerLine(worker.slot, line);
            if (options.devices && merge.total() >= *options.devices) stopAll();
        };
    };
    auto workerErr = [&](Worker &worker) {
        return [&](std::string_view line) {
            const std::string out = "[" + std::to_string(worker.slot) + "] " + std::string(line) + "\n";
            std::fwrite(out.data(), 1, out.size(), messages);
            std::fflush(messages);
        };
    };

    for (;;) {
        std::vector<pollfd> watched{{signals, POLLIN, 0}};
        std::vector<std::pair<Worker *, bool>> owners{{nullptr, false}}; // worker, its standard error
        for (Worker &worker : workers) {
            if (worker.out >= 0) {
                watched.push_back({worker.out, POLLIN, 0});
                owners.emplace_back(&worker, false);
            }
            if (worker.err >= 0) {
                watched.push_back({worker.err, POLLIN, 0});
                owners.emplace_back(&worker, true);
            }
        }
        if (watched.size() == 1) break; // every worker's output has ended
        if (::poll(watched.data(), watched.size(), -1) < 0) {
            if (errno == EINTR) continue;
            notice(std::string("poll: ") + std::strerror(errno));
            stopAll();
            break;
        }
        if (watched[0].revents != 0) {
            signalfd_siginfo info{};
            while (::read(signals, &info, sizeof info) == ssize_t(sizeof info)) {
                if (!stopping) notice("stopping every worker after the session under way");
                else notice("waiting for the sessions under way to end");
                stopAll();
                break;
            }
        }
        for (std::size_t i = 1; i < watched.size(); ++i) {
            if (watched[i].revents == 0) continue;
            Worker &worker = *owners[i].first;
            const bool isErr = owners[i].second;
            int &fd = isErr ? worker.err : worker.out;
            std::string &pending = isErr ? worker.errPending : worker.outPending;
            const bool open = ReadSome(fd, pending);
            if (isErr)
                TakeLines(pending, !open, workerErr(worker));
            else
                TakeLines(pending, !open, workerOut(worker));
            if (!open) {
                ::close(fd);
                fd = -1;
            }
            if (worker.out < 0 && worker.err < 0 && !worker.ended) {
                int status = 0;
                while (::waitpid(worker.pid, &status, 0) < 0 && errno == EINTR) {
                }
                worker.ended = true;
                worker.exitCode = ExitCodeOf(status);
                if (worker.exitCode != kExitOk && !failureCode && !stopping) {
                    failureCode = worker.exitCode;
                    failureReason = merge.reason(worker.slot);
                    if (failureReason.empty()) failureReason = "failure";
                    stopAll();
                }
            }
        }
    }
    // Workers whose output ended without their exit being seen (a failed poll).
    for (Worker &worker : workers) {
        if (worker.pid > 0 && !worker.ended) {
            int status = 0;
            while (::waitpid(worker.pid, &status, 0) < 0 && errno == EINTR) {
            }
            worker.ended = true;
        }
    }
    ::close(signals);

    if (failureCode) {
        merge.end(failureReason);
        return *failureCode;
    }
    if (options.devices && merge.total() >= *options.devices) {
        merge.end("devices");
        return kExitOk;
    }
    merge.end("stopped");
    return kExitOk;
}

void StopWithParent() {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The parent may have gone before the request took hold.
    if (::getppid() == 1) ::kill(::getpid(), SIGTERM);
}

#endif

} // namespace kestrel::cli
