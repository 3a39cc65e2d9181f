// kestrel-cli: the update job of the Kestrel window on a terminal.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string_view>
#include <vector>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#define isatty _isatty
#define fileno _fileno
#include <atomic>
#else
#include <unistd.h>
#endif

#include "kestrel/base/RunningMark.h"
#include "kestrel/cli/Parallel.h"
#include "kestrel/cli/Runner.h"
#include "kestrel/cli/StopSignals.h"
#include "kestrel/i18n/Translation.h"
#include "kestrel/station/Station.h"

namespace {

#ifdef _WIN32
// Windows has no stop signals: Ctrl-C and Ctrl-Break reach a handler on a thread of their own,
// which only counts them and wakes the main thread.
std::atomic<unsigned> g_stopRequests{0};
HANDLE g_stopEvent = nullptr;

BOOL WINAPI CountStopRequest(DWORD kind) {
    if (kind != CTRL_C_EVENT && kind != CTRL_BREAK_EVENT)
        return FALSE;
    g_stopRequests.fetch_add(1);
    SetEvent(g_stopEvent);
    return TRUE;
}

void TakeStopRequestsFromNowOn() {
    // The operator's texts are UTF-8; a console shows them as such only when told.
    SetConsoleOutputCP(CP_UTF8);
    g_stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    SetConsoleCtrlHandler(CountStopRequest, TRUE);
}

unsigned TakeStopSignals(unsigned milliseconds) {
    if (g_stopEvent != nullptr)
        WaitForSingleObject(g_stopEvent, milliseconds);
    else
        Sleep(milliseconds);
    if (g_stopEvent != nullptr)
        ResetEvent(g_stopEvent);
    return g_stopRequests.exchange(0);
}
#else
using kestrel::cli::StopSignals;

// Counts the stop signals that arrived, waiting at most `milliseconds` for the first.
unsigned TakeStopSignals(unsigned milliseconds) {
    const sigset_t set = StopSignals();
    unsigned taken = 0;
    timespec wait{time_t(milliseconds / 1000), long(milliseconds % 1000) * 1000000L};
    while (sigtimedwait(&set, nullptr, &wait) > 0) {
        ++taken;
        wait = timespec{0, 0};
    }
    return taken;
}

void TakeStopRequestsFromNowOn() {
    // Stop signals are taken by the main thread alone, between its looks at the job: no
    // thread is interrupted in the middle of a transfer, and every thread started later
    // inherits the blocked mask.
    const sigset_t stopSignals = StopSignals();
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    // A file-size limit (ulimit -f) is a full disk to the record: its write fails with EFBIG,
    // and the device is not counted, instead of the program ending without a word.
    std::signal(SIGXFSZ, SIG_IGN);
}
#endif

int g_outputError = 0; // errno of the first write to standard output that failed

void WriteOut(std::string_view text) {
    // A reader that went away (SIGPIPE ignored) or a terminal that hung up (EIO) must not end
    // the job: the write is dropped. The error is kept for the outputs that are the whole
    // answer (--help, --list-models, --version), which then fail as coreutils do.
    errno = 0;
    const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
    if ((std::fflush(stdout) != 0 || !written) && g_outputError == 0)
        g_outputError = errno != 0 ? errno : EIO;
}

} // namespace

int main(int argc, char **argv) {
#ifdef _WIN32
    kestrel::HoldRunningMark(); // the installer waits for every kestrel-cli.exe to end
#endif
    TakeStopRequestsFromNowOn();

    std::vector<std::string_view> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    const kestrel::cli::ParseResult parsed = kestrel::cli::ParseCommandLine(arguments);
    if (!parsed.ok()) {
        std::fprintf(stderr, "kestrel-cli: %s\n", parsed.error.c_str());
        return kestrel::cli::kExitUsage;
    }

    // The window's texts in the language asked for, else the user's; a missing catalogue
    // leaves them as written, which a script that asked for English is told.
    const kestrel::Language language = parsed.options.lang.value_or(kestrel::LanguageFromEnvironment());
    if (!kestrel::SelectLanguage(language) && parsed.options.lang)
        std::fprintf(stderr, "kestrel-cli: no English catalogue (kestrel.mo) was found; the texts stay Chinese\n");

    // The station file before anything else that could reach a device; the answers that only
    // print (--help, --list-models, --version) do without it.
    kestrel::cli::Options options = parsed.options;
    const bool answerOnly = options.help || options.listModels || options.version;
    kestrel::station::StationConfig station;
    if (!answerOnly) {
        const kestrel::station::StationLoad load = kestrel::station::LoadStation(options.stationConfig);
        if (!load.config) {
            std::fprintf(stderr, "kestrel-cli: %s\n", load.error.c_str());
            return kestrel::cli::kExitUsage;
        }
        // A worker of --parallel reads the file again; its parent has said what there is to say.
        for (const std::string &notice : options.workerSlot ? std::vector<std::string>{} : load.notices)
            std::fprintf(stderr, "kestrel-cli: %s\n", notice.c_str());
        station = *load.config;
        // An inspection writes nothing, so the station's read-back has nothing to read.
        if (station.verify && !options.inspect)
            options.verify = true;
    }

    kestrel::cli::RunnerIo io;
    io.style = parsed.options.json           ? kestrel::cli::OutputStyle::Json
               : isatty(fileno(stdout)) != 0 ? kestrel::cli::OutputStyle::Bar
                                             : kestrel::cli::OutputStyle::Lines;
    io.write = WriteOut;
    io.messages = stderr;
    io.takeStopSignals = TakeStopSignals;
    io.station = station;
    if (options.workerSlot) {
        // A worker of --parallel: its output goes to the parent through a pipe.
        io.slot = *options.workerSlot;
        io.style = options.json ? kestrel::cli::OutputStyle::Json : kestrel::cli::OutputStyle::Lines;
#ifdef _WIN32
        kestrel::cli::StopWithParent([] {
            g_stopRequests.fetch_add(1);
            SetEvent(g_stopEvent);
        });
#else
        kestrel::cli::StopWithParent({});
#endif
    } else if (options.parallel && !answerOnly) {
        return kestrel::cli::RunParallel(options, arguments, io.style, io.write, io.messages, io.takeStopSignals);
    }
    const int code = kestrel::cli::RunCli(options, io);
    if (answerOnly && g_outputError != 0) {
        std::fprintf(stderr, "kestrel-cli: write error: %s\n", std::strerror(g_outputError));
        return kestrel::cli::kExitFailure;
    }
    return code;
}
