#include "kestrel/cli/Parallel.h"

#include <cerrno>
#include <cstring>
#include <optional>

#include "kestrel/cli/DeviceRecord.h"
#include "kestrel/cli/StopSignals.h"

#ifdef _WIN32
#include <windows.h>

#include <shellapi.h>

#include <deque>
#include <iterator>
#include <mutex>
#include <thread>
#endif

#ifndef _WIN32
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

extern char **environ;
#endif

namespace kestrel::cli {
namespace {

// The value of `"name":` in one of our own JSON lines: a number, or a string without escapes.
std::optional<std::string> JsonField(std::string_view line, std::string_view name) {
    const std::string key = "\"" + std::string(name) + "\":";
    const std::size_t at = line.find(key);
    if (at == std::string_view::npos)
        return std::nullopt;
    std::string_view rest = line.substr(at + key.size());
    if (!rest.empty() && rest.front() == '"') {
        const std::size_t close = rest.find('"', 1);
        if (close == std::string_view::npos)
            return std::nullopt;
        return std::string(rest.substr(1, close - 1));
    }
    std::size_t digits = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9')
        ++digits;
    if (digits == 0)
        return std::nullopt;
    return std::string(rest.substr(0, digits));
}

std::optional<std::uint32_t> JsonNumber(std::string_view line, std::string_view name) {
    const std::optional<std::string> text = JsonField(line, name);
    if (!text || text->empty() || text->size() > 9 || text->find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    return std::uint32_t(std::stoul(*text));
}

} // namespace

std::vector<std::string> WorkerArguments(const std::vector<std::string_view> &arguments, unsigned slot,
                                         const std::string &run) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string_view argument = arguments[i];
        if (argument == "--parallel") {
            ++i; // and its value
            continue;
        }
        if (argument.starts_with("--parallel=") || argument == "--worker-slot" ||
            argument.starts_with("--worker-slot=") || argument == "--worker-run" ||
            argument.starts_with("--worker-run=")) {
            if (argument == "--worker-slot" || argument == "--worker-run")
                ++i;
            continue;
        }
        out.emplace_back(argument);
    }
    out.push_back("--worker-slot=" + std::to_string(slot));
    if (!run.empty())
        out.push_back("--worker-run=" + run);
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
        if (const std::optional<std::uint32_t> value = JsonNumber(control, "value"))
            counts_[slot] = *value;
        const std::uint32_t sum = total();
        if (!countShown_ || sum != shownTotal_) {
            printer_.count(sum);
            countShown_ = true;
            shownTotal_ = sum;
        }
    } else if (event == "end") {
        if (const std::optional<std::uint32_t> value = JsonNumber(control, "count"))
            counts_[slot] = *value;
        reasons_[slot] = JsonField(control, "reason").value_or("failure");
    }
}

std::uint32_t OutputMerge::total() const {
    std::uint32_t sum = 0;
    for (const auto &[slot, value] : counts_)
        sum += value;
    return sum;
}

std::string OutputMerge::reason(unsigned slot) const {
    const auto found = reasons_.find(slot);
    return found == reasons_.end() ? std::string() : found->second;
}

void OutputMerge::end(std::string_view reason) { printer_.end(total(), reason); }

namespace {

// Ends the merged output and gives the run's exit code: the first failing worker's, else that of
// the devices asked for or of a stop.
int EndOfRun(OutputMerge &merge, const Options &options, const std::optional<int> &failureCode,
             const std::string &failureReason) {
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

} // namespace

#ifdef _WIN32

namespace {

std::wstring WideFromUtf8(std::string_view utf8) {
    if (utf8.empty())
        return {};
    const int units = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), nullptr, 0);
    std::wstring out(std::size_t(units), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), out.data(), units);
    return out;
}

std::string Utf8FromWide(std::wstring_view wide) {
    if (wide.empty())
        return {};
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, wide.data(), int(wide.size()), nullptr, 0, nullptr, nullptr);
    std::string out(std::size_t(bytes), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), int(wide.size()), out.data(), bytes, nullptr, nullptr);
    return out;
}

// One argument as CommandLineToArgvW reads it back: quoted, with the backslashes before a quote
// (and before the closing quote) doubled.
std::wstring Quoted(const std::wstring &argument) {
    std::wstring out = L"\"";
    std::size_t backslashes = 0;
    for (wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        out.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
        backslashes = 0;
        out += c;
    }
    out.append(2 * backslashes, L'\\');
    out += L'"';
    return out;
}

// The program's own arguments as the system received them (main's are in the ANSI code page).
std::vector<std::string> OwnArguments() {
    std::vector<std::string> out;
    int count = 0;
    LPWSTR *words = CommandLineToArgvW(GetCommandLineW(), &count);
    if (words == nullptr)
        return out;
    for (int i = 1; i < count; ++i)
        out.push_back(Utf8FromWide(words[i]));
    LocalFree(words);
    return out;
}

struct Worker {
    unsigned slot = 0;
    PROCESS_INFORMATION process{};
    HANDLE stop = nullptr; // the write end of its standard input: closed to stop it
    bool ended = false;
    DWORD exitCode = 0;
};

// What the reader threads hand to the main thread.
struct Piece {
    unsigned slot;
    bool isErr;
    bool atEnd;
    std::string line;
};

class PieceQueue {
public:
    PieceQueue() : ready_(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}
    ~PieceQueue() { CloseHandle(ready_); }
    void push(Piece piece) {
        {
            std::lock_guard lock(mutex_);
            pieces_.push_back(std::move(piece));
        }
        SetEvent(ready_);
    }
    std::deque<Piece> take(DWORD waitMs) {
        WaitForSingleObject(ready_, waitMs);
        std::lock_guard lock(mutex_);
        std::deque<Piece> out;
        out.swap(pieces_);
        return out;
    }

private:
    HANDLE ready_;
    std::mutex mutex_;
    std::deque<Piece> pieces_;
};

// Reads `pipe` to its end, line by line, into `queue`; closes it.
void ReadLines(HANDLE pipe, unsigned slot, bool isErr, PieceQueue &queue) {
    std::string pending;
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(pipe, buffer, sizeof buffer, &got, nullptr) && got > 0) {
        pending.append(buffer, got);
        std::size_t from = 0;
        for (std::size_t end; (end = pending.find('\n', from)) != std::string::npos; from = end + 1) {
            std::string line = pending.substr(from, end - from);
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            queue.push({slot, isErr, false, std::move(line)});
        }
        pending.erase(0, from);
    }
    if (!pending.empty())
        queue.push({slot, isErr, false, pending});
    queue.push({slot, isErr, true, {}});
    CloseHandle(pipe);
}

bool StartWorker(Worker &worker, const std::vector<std::string> &arguments, std::vector<std::thread> &readers,
                 PieceQueue &queue, std::string &error) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE outRead = nullptr, outWrite = nullptr, errRead = nullptr, errWrite = nullptr, inRead = nullptr,
           inWrite = nullptr;
    if (!CreatePipe(&outRead, &outWrite, &inherit, 0) || !CreatePipe(&errRead, &errWrite, &inherit, 0) ||
        !CreatePipe(&inRead, &inWrite, &inherit, 0)) {
        error = "cannot make its pipes (" + std::to_string(GetLastError()) + ")";
        for (HANDLE h : {outRead, outWrite, errRead, errWrite, inRead, inWrite})
            if (h != nullptr)
                CloseHandle(h);
        return false;
    }
    // The parent's ends stay here.
    SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(errRead, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(inWrite, HANDLE_FLAG_INHERIT, 0);

    wchar_t program[MAX_PATH * 4];
    const DWORD length = GetModuleFileNameW(nullptr, program, DWORD(std::size(program)));
    std::wstring commandLine = Quoted(std::wstring(program, length));
    for (const std::string &argument : arguments)
        commandLine += L" " + Quoted(WideFromUtf8(argument));

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = inRead;
    startup.hStdOutput = outWrite;
    startup.hStdError = errWrite;
    // A console of its own, without a window: the operator's Ctrl-C reaches the parent only,
    // which passes the stop on through the worker's standard input.
    const BOOL started = CreateProcessW(program, commandLine.data(), nullptr, nullptr, TRUE,
                                        CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT, nullptr, nullptr, &startup,
                                        &worker.process);
    const DWORD startError = GetLastError();
    CloseHandle(inRead);
    CloseHandle(outWrite);
    CloseHandle(errWrite);
    if (!started) {
        error = "CreateProcessW failed (" + std::to_string(startError) + ")";
        CloseHandle(outRead);
        CloseHandle(errRead);
        CloseHandle(inWrite);
        return false;
    }
    worker.stop = inWrite;
    readers.emplace_back(ReadLines, outRead, worker.slot, false, std::ref(queue));
    readers.emplace_back(ReadLines, errRead, worker.slot, true, std::ref(queue));
    return true;
}

} // namespace

int RunParallel(const Options &options, const std::vector<std::string_view> &, OutputStyle style,
                const std::function<void(std::string_view)> &write, std::FILE *messages,
                const std::function<unsigned(unsigned)> &takeStopSignals) {
    const unsigned count = options.parallel.value_or(1);
    auto notice = [&](const std::string &text) {
        const std::string line = "kestrel-cli: " + text + "\n";
        std::fwrite(line.data(), 1, line.size(), messages);
        std::fflush(messages);
    };
    const std::vector<std::string> own = OwnArguments();
    const std::vector<std::string_view> arguments(own.begin(), own.end());
    const std::string run = NewJobId();

    OutputMerge merge(style, write);
    PieceQueue queue;
    std::vector<std::thread> readers;
    std::vector<Worker> workers(count);
    bool stopping = false;
    std::optional<int> failureCode;
    std::string failureReason;
    auto stopAll = [&] {
        if (stopping)
            return;
        stopping = true;
        for (Worker &worker : workers)
            if (worker.stop != nullptr) {
                CloseHandle(worker.stop);
                worker.stop = nullptr;
            }
    };
    unsigned streams = 0; // output streams still open
    for (unsigned i = 0; i < count; ++i) {
        workers[i].slot = i + 1;
        std::string error;
        if (!StartWorker(workers[i], WorkerArguments(arguments, i + 1, run), readers, queue, error)) {
            notice("cannot start worker " + std::to_string(i + 1) + ": " + error);
            failureCode = kExitFailure;
            failureReason = "failure";
            stopAll();
            break;
        }
        streams += 2;
    }
    std::vector<unsigned> openStreams(count + 1, 2);
    while (streams > 0) {
        for (Piece &piece : queue.take(20)) {
            Worker &worker = workers[piece.slot - 1];
            if (piece.atEnd) {
                --streams;
                if (--openStreams[piece.slot] == 0) {
                    WaitForSingleObject(worker.process.hProcess, INFINITE);
                    GetExitCodeProcess(worker.process.hProcess, &worker.exitCode);
                    worker.ended = true;
                    if (worker.exitCode != DWORD(kExitOk) && !failureCode && !stopping) {
                        failureCode = int(worker.exitCode);
                        failureReason = merge.reason(worker.slot);
                        if (failureReason.empty())
                            failureReason = "failure";
                        stopAll();
                    }
                }
            } else if (piece.isErr) {
                const std::string out = "[" + std::to_string(piece.slot) + "] " + piece.line + "\n";
                std::fwrite(out.data(), 1, out.size(), messages);
                std::fflush(messages);
            } else {
                merge.workerLine(piece.slot, piece.line);
                if (options.devices && merge.total() >= *options.devices)
                    stopAll();
            }
        }
        if (takeStopSignals && takeStopSignals(0) > 0) {
            notice(stopping ? "waiting for the sessions under way to end"
                            : "stopping every worker after the session under way");
            stopAll();
        }
    }
    for (std::thread &reader : readers)
        reader.join();
    for (Worker &worker : workers) {
        if (worker.stop != nullptr)
            CloseHandle(worker.stop);
        if (worker.process.hProcess != nullptr) {
            CloseHandle(worker.process.hThread);
            CloseHandle(worker.process.hProcess);
        }
    }

    return EndOfRun(merge, options, failureCode, failureReason);
}

void StopWithParent(const std::function<void()> &requestStop) {
    // The parent closes the worker's standard input to stop it, and the system closes it when
    // the parent dies: either way the read ends.
    std::thread([requestStop] {
        char byte = 0;
        DWORD got = 0;
        while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), &byte, 1, &got, nullptr) && got > 0) {
        }
        requestStop();
    }).detach();
}

#else

namespace {

struct Worker {
    unsigned slot = 0;
    pid_t pid = -1;
    int out = -1;   // its standard output
    int err = -1;   // its standard error
    int alive = -1; // the write end of its standard input, held open for as long as this process lives
    std::string outPending;
    std::string errPending;
    bool ended = false;
    int exitCode = 0;
};

// Starts worker `slot`: this program with `arguments`, its output on two pipes, its input a
// pipe that nothing is ever written to (its end here closes when this process ends, however it
// ends, which is how the worker learns of it), in a process group of its own (the terminal's
// Ctrl-C reaches the parent, which passes it on once).
bool StartWorker(Worker &worker, const std::vector<std::string> &arguments, std::string &error) {
    int out[2];
    int err[2];
    int in[2];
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
    if (::pipe2(in, O_CLOEXEC) != 0) {
        error = std::strerror(errno);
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
    const int spawned = posix_spawn(&worker.pid, "/proc/self/exe", &actions, &attributes, argv.data(), environ);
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
        worker.pid = -1;
        return false;
    }
    worker.out = out[0];
    worker.err = err[0];
    worker.alive = in[1];
    return true;
}

// Hands every complete line in `pending` to `line`; at the end of the stream the rest too.
template <typename Line>
void TakeLines(std::string &pending, bool atEnd, Line line) {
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
        if (got < 0 && errno == EINTR)
            continue;
        return false;
    }
}

int ExitCodeOf(int status) {
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    return kExitFailure; // killed by a signal
}

} // namespace

int RunParallel(const Options &options, const std::vector<std::string_view> &arguments, OutputStyle style,
                const std::function<void(std::string_view)> &write, std::FILE *messages,
                const std::function<unsigned(unsigned)> &) {
    const unsigned count = options.parallel.value_or(1);
    auto notice = [&](const std::string &text) {
        const std::string line = "kestrel-cli: " + text + "\n";
        std::fwrite(line.data(), 1, line.size(), messages);
        std::fflush(messages);
    };

    const sigset_t stopSignals = StopSignals();
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    const int signals = ::signalfd(-1, &stopSignals, SFD_CLOEXEC);
    if (signals < 0) {
        notice(std::string("cannot wait for stop signals: ") + std::strerror(errno));
        return kExitFailure;
    }

    const std::string run = NewJobId();
    OutputMerge merge(style, write);
    std::vector<Worker> workers(count);
    bool stopping = false;
    std::optional<int> failureCode;
    std::string failureReason;
    auto stopAll = [&] {
        if (stopping)
            return;
        stopping = true;
        for (const Worker &worker : workers)
            if (worker.pid > 0 && !worker.ended)
                ::kill(worker.pid, SIGTERM);
    };

    for (unsigned i = 0; i < count; ++i) {
        workers[i].slot = i + 1;
        std::string error;
        if (!StartWorker(workers[i], WorkerArguments(arguments, i + 1, run), error)) {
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
            if (options.devices && merge.total() >= *options.devices)
                stopAll();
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
        if (watched.size() == 1)
            break; // every worker's output has ended
        if (::poll(watched.data(), watched.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            notice(std::string("poll: ") + std::strerror(errno));
            stopAll();
            break;
        }
        if (watched[0].revents != 0) {
            signalfd_siginfo info{};
            while (::read(signals, &info, sizeof info) == ssize_t(sizeof info)) {
                if (!stopping)
                    notice("stopping every worker after the session under way");
                else
                    notice("waiting for the sessions under way to end");
                stopAll();
                break;
            }
        }
        for (std::size_t i = 1; i < watched.size(); ++i) {
            if (watched[i].revents == 0)
                continue;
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
                    if (failureReason.empty())
                        failureReason = "failure";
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
    for (Worker &worker : workers)
        if (worker.alive >= 0)
            ::close(worker.alive);
    ::close(signals);

    return EndOfRun(merge, options, failureCode, failureReason);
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

#endif

} // namespace kestrel::cli
