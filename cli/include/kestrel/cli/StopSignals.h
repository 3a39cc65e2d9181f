// The signals that stop kestrel-cli's job after its session under way (POSIX): Ctrl-C
// (SIGINT), SIGTERM, a closed terminal or a lost ssh connection (SIGHUP) and Ctrl-\ (SIGQUIT),
// none of which may cut a write short. main() blocks them in every thread from the start and
// takes them between its looks at the job; the parent of --parallel takes them while it waits
// for its workers, which start with them blocked. Windows has no such signals: its Ctrl-C and
// Ctrl-Break are counted by main's console handler.
#pragma once

#ifndef _WIN32
#include <csignal>

namespace kestrel::cli {

inline constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

inline sigset_t StopSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (const int signal : kStopSignals)
        sigaddset(&set, signal);
    return set;
}

} // namespace kestrel::cli
#endif
