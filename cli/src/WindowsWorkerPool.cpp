// The worker pool on Windows: workers started with CreateProcessW in consoles of their own, each
// of their pipes read to its end by a thread of its own into one queue, which the main thread
// takes in turns with the operator's stop requests (main's console handler counts them).
#include <windows.h>

#include <shellapi.h>

#include <deque>
#include <iterator>
#include <map>
#include <mutex>
#include <thread>

#include "LineBuffer.h"
#include "kestrel/base/Wide.h"
#include "kestrel/cli/WorkerPool.h"

namespace kestrel::cli {
namespace {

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

struct Worker {
    PROCESS_INFORMATION process{};
    HANDLE stop = nullptr;    // the write end of its standard input: closed to stop it
    unsigned openStreams = 2; // its standard output and error, until each has ended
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

// Reads `pipe` to its end, line by line, into `queue`; closes it. A worker's standard output is
// in text mode: the '\r' before each '\n' goes.
void ReadLines(HANDLE pipe, unsigned slot, bool isErr, PieceQueue &queue) {
    LineBuffer lines;
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(pipe, buffer, sizeof buffer, &got, nullptr) && got > 0)
        lines.add(std::string_view(buffer, got), [&](std::string_view line) {
            if (!line.empty() && line.back() == '\r')
                line.remove_suffix(1);
            queue.push({slot, isErr, false, std::string(line)});
        });
    lines.finish([&](std::string_view line) { queue.push({slot, isErr, false, std::string(line)}); });
    queue.push({slot, isErr, true, {}});
    CloseHandle(pipe);
}

class WindowsWorkerPool final : public WorkerPool {
public:
    explicit WindowsWorkerPool(std::function<unsigned(unsigned)> takeStopSignals)
        : takeStopSignals_(std::move(takeStopSignals)) {}

    ~WindowsWorkerPool() override {
        for (std::thread &reader : readers_)
            reader.join();
        for (auto &[slot, worker] : workers_) {
            if (worker.stop != nullptr)
                CloseHandle(worker.stop);
            CloseHandle(worker.process.hThread);
            CloseHandle(worker.process.hProcess);
        }
    }

    bool start(unsigned slot, const std::vector<std::string> &arguments, std::string &error) override {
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
        PROCESS_INFORMATION process{};
        const BOOL started = CreateProcessW(program, commandLine.data(), nullptr, nullptr, TRUE,
                                            CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT, nullptr, nullptr, &startup,
                                            &process);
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
        Worker &worker = workers_[slot];
        worker.process = process;
        worker.stop = inWrite;
        readers_.emplace_back(ReadLines, outRead, slot, false, std::ref(queue_));
        readers_.emplace_back(ReadLines, errRead, slot, true, std::ref(queue_));
        streams_ += 2;
        return true;
    }

    void stopAll() override {
        for (auto &[slot, worker] : workers_)
            if (worker.stop != nullptr) {
                CloseHandle(worker.stop);
                worker.stop = nullptr;
            }
    }

    std::optional<WorkerEvent> next() override {
        for (;;) {
            while (!taken_.empty()) {
                Piece piece = std::move(taken_.front());
                taken_.pop_front();
                if (!piece.atEnd)
                    return WorkerEvent{piece.isErr ? WorkerEvent::Kind::Error : WorkerEvent::Kind::Output, piece.slot,
                                       std::move(piece.line), 0};
                --streams_;
                Worker &worker = workers_.at(piece.slot);
                if (--worker.openStreams == 0) {
                    DWORD exitCode = 0;
                    WaitForSingleObject(worker.process.hProcess, INFINITE);
                    GetExitCodeProcess(worker.process.hProcess, &exitCode);
                    return WorkerEvent{WorkerEvent::Kind::Exit, piece.slot, {}, int(exitCode)};
                }
            }
            // The stop requests are asked for after each batch of pieces, the last one too.
            if (askForStops_) {
                askForStops_ = false;
                if (takeStopSignals_ && takeStopSignals_(0) > 0)
                    return WorkerEvent{WorkerEvent::Kind::StopRequest, 0, {}, 0};
            }
            if (streams_ == 0)
                return std::nullopt;
            taken_ = queue_.take(20);
            askForStops_ = true;
        }
    }

private:
    std::function<unsigned(unsigned)> takeStopSignals_;
    PieceQueue queue_;
    std::vector<std::thread> readers_;
    std::map<unsigned, Worker> workers_; // by slot
    unsigned streams_ = 0;               // output streams still open
    std::deque<Piece> taken_;            // taken from the queue, not yet handed on
    bool askForStops_ = false;
};

} // namespace

std::unique_ptr<WorkerPool> MakeWorkerPool(const std::function<unsigned(unsigned)> &takeStopSignals, std::string &) {
    return std::make_unique<WindowsWorkerPool>(takeStopSignals);
}

std::vector<std::string> ProgramArguments(const std::vector<std::string_view> &) {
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

} // namespace kestrel::cli
