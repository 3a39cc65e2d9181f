/*
 * Starts a program with its standard output and error on two pipes and gathers both in a
 * ProgramResult. RunProgram reads both pipes in one poll loop, so a child that fills one can't
 * block while the other is being read. Output lines go to the caller's callback on the calling
 * thread, and the child is reaped only after the loop, so the pid given to the callback stays
 * valid for a signal. EnvironmentWith builds the environment passed to it.
 */
#include "ProgramRun.h"

#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace kestrel::cli::test {

// A last piece without a line end counts as a line, and empty lines are kept: `a\n\nb` gives three
// entries, `a\n` gives one, and empty output none.
std::vector<std::string> ProgramResult::lines() const {
    std::vector<std::string> split;
    std::size_t at = 0;
    while (at < out.size()) {
        std::size_t end = out.find('\n', at);
        if (end == std::string::npos)
            end = out.size();
        split.push_back(out.substr(at, end - at));
        at = end + 1;
    }
    return split;
}

std::vector<std::string> EnvironmentWith(const std::vector<std::string> &add, const std::vector<std::string> &drop) {
    std::vector<std::string> environment;
    for (char **entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        bool dropped = false;
        // The `=` belongs to the comparison: without it, dropping LANG would also drop LANGUAGE.
        for (const std::string &name : drop)
            dropped = dropped || text.rfind(name + "=", 0) == 0;
        // The program's language comes from these: a test that wants one adds it.
        for (const char *name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"})
            dropped = dropped || text.rfind(std::string(name) + "=", 0) == 0;
        if (!dropped)
            environment.push_back(text);
    }
    // Appended unchecked, so a name to be replaced must also be in `drop`.
    environment.insert(environment.end(), add.begin(), add.end());
    return environment;
}

ProgramResult RunProgram(const std::string &program, const std::vector<std::string> &arguments,
                         const std::vector<std::string> &environment, std::chrono::seconds deadline,
                         const std::function<void(const std::string &, int)> &onLine) {
    ProgramResult result;
    int outPipe[2];
    int errPipe[2];
    // Close-on-exec keeps these descriptors out of other children; dup2 clears the flag on the
    // copies this child uses.
    if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0)
        return result;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // The child starts with no signal blocked, whatever the test runner's threads hold.
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);

    // The pointers borrow from the caller's strings, which outlive the spawn.
    std::vector<char *> argv{const_cast<char *>(program.c_str())};
    for (const std::string &argument : arguments)
        argv.push_back(const_cast<char *>(argument.c_str()));
    argv.push_back(nullptr);
    std::vector<char *> envp;
    for (const std::string &entry : environment)
        envp.push_back(const_cast<char *>(entry.c_str()));
    envp.push_back(nullptr);

    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // The parent must give up its write ends, or the reads below would never see the end of the
    // output.
    close(outPipe[1]);
    close(errPipe[1]);
    if (spawned != 0) {
        close(outPipe[0]);
        close(errPipe[0]);
        // posix_spawn returns the error number itself and needn't set errno.
        result.err = std::string("spawn failed: ") + std::strerror(spawned);
        return result;
    }

    const auto until = std::chrono::steady_clock::now() + deadline;
    std::string partial;
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    int open = 2;
    while (open > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until -
                                                                                std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.timedOut = true;
            kill(pid, SIGKILL);
            break;
        }
        // Waits at most 100 ms, or less near the deadline: with 40 ms left it waits 40.
        if (poll(fds, 2, int(std::min<long long>(left.count(), 100))) < 0 && errno != EINTR)
            break;
        for (int i = 0; i < 2; ++i) {
            // A hang-up must lead to a read too, since that read returns 0 and closes the pipe.
            if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0)
                continue;
            char buffer[4096];
            const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
            if (got <= 0) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open;
                continue;
            }
            if (i == 1) {
                result.err.append(buffer, std::size_t(got));
                continue;
            }
            result.out.append(buffer, std::size_t(got));
            partial.append(buffer, std::size_t(got));
            // One read may bring several lines or half of one. From `ab\ncd` the callback gets
            // `ab`, and `cd` waits for its line end; if none comes, it stays only in `out`.
            for (std::size_t end; (end = partial.find('\n')) != std::string::npos;) {
                const std::string line = partial.substr(0, end);
                partial.erase(0, end + 1);
                if (onLine)
                    onLine(line, int(pid));
            }
        }
    }
    for (pollfd &fd : fds)
        if (fd.fd >= 0)
            close(fd.fd);
    int status = 0;
    waitpid(pid, &status, 0);
    // A child ended by a signal keeps the -1.
    if (!result.timedOut && WIFEXITED(status))
        result.exitCode = WEXITSTATUS(status);
    return result;
}

} // namespace kestrel::cli::test
