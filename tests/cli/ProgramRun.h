// Runs the real kestrel-cli as a child process with a chosen environment, feeding its standard
// output line by line to the test while it runs, and kills it if it outlives a deadline, so a
// fault shows as a failure and never as a hung test.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace kestrel::cli::test {

struct ProgramResult {
    int exitCode = -1; // -1 when it did not exit by itself (killed at the deadline)
    bool timedOut = false;
    std::string out;
    std::string err;
    std::vector<std::string> lines() const; // `out` split at '\n'
};

// `environment` replaces the child's environment (entries "NAME=value"). `onLine` sees each
// complete line of standard output (without '\n') with the child's pid, as it arrives.
ProgramResult RunProgram(const std::string &program, const std::vector<std::string> &arguments,
                         const std::vector<std::string> &environment,
                         std::chrono::seconds deadline = std::chrono::seconds(60),
                         const std::function<void(const std::string &line, int pid)> &onLine = {});

// The test's own environment without the variables named in `drop` and without the locale
// variables (so the program shows its own texts whatever the test's locale), plus `add`.
std::vector<std::string> EnvironmentWith(const std::vector<std::string> &add,
                                         const std::vector<std::string> &drop = {"LD_LIBRARY_PATH"});

} // namespace kestrel::cli::test
