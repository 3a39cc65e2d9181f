// kestrel-cli: the update job of the Kestrel window on a terminal.
#include <csignal>
#include <cstdio>
#include <ctime>
#include <string_view>
#include <vector>

#include <unistd.h>

#include "kestrel/cli/Runner.h"

namespace {

sigset_t StopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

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

void WriteOut(std::string_view text) {
    // A reader that went away must not end the job: the write is dropped (SIGPIPE ignored).
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv) {
    // Stop signals are taken by the main thread alone, between its looks at the job: no
    // thread is interrupted in the middle of a transfer, and every thread started later
    // inherits the blocked mask.
    const sigset_t stopSignals = StopSignals();
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    std::vector<std::string_view> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    const kestrel::cli::ParseResult parsed = kestrel::cli::ParseCommandLine(arguments);
    if (!parsed.ok()) {
        std::fprintf(stderr, "kestrel-cli: %s\n", parsed.error.c_str());
        return kestrel::cli::kExitUsage;
    }

    kestrel::cli::RunnerIo io;
    io.style = parsed.options.json         ? kestrel::cli::OutputStyle::Json
               : isatty(fileno(stdout)) != 0 ? kestrel::cli::OutputStyle::Bar
                                            : kestrel::cli::OutputStyle::Lines;
    io.write = WriteOut;
    io.messages = stderr;
    io.takeStopSignals = TakeStopSignals;
    return kestrel::cli::RunCli(parsed.options, io);
}
