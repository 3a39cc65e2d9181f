// The store of a line that several processes share, so that several Kestrel instances on one
// machine each update scanners of their own from one bench. POSIX only.
//
// Every process that loads the simulated libcomm.so with the same KESTREL_SIM_LINE sees the
// same bench: the line's state lives in a folder of the user's runtime directory
// (`$XDG_RUNTIME_DIR/kestrel-sim-line-<name>`, else `/tmp/kestrel-sim-line-<uid>-<name>`):
//
//   bench        the positions, which scanner each holds, the operator's times; the bench lock
//                is flock(LOCK_EX) on it, so only short sections wait on it
//   members      every process holds LOCK_SH on it while it has the line loaded; the first one
//                to load it (nobody else holds the lock) starts a fresh line
//   port-<i>     the stand-in for a device node: a process claims position i exactly as comm
//                claims a hidraw node, flock(LOCK_EX | LOCK_NB) on a descriptor of its own, so
//                a killed process frees its position at once
//   scanner-<n>  what scanner n holds (the record, then its whole flash)
//
// Threads: any (see LineStore.h).
#pragma once

#include <string>

#include "kestrel/sim/line/LineStore.h"

namespace kestrel::sim {

// The folder of the line called `name`; empty (and `error` set) when the name is not one of
// letters, digits, '.', '_' and '-' (at most 64, not starting with '.').
std::string SharedLineFolder(const std::string &name, std::string &error);

class FileStore final : public LineStore {
public:
    // Opens (making them where missing) the files of the line `name`. Throws
    // std::runtime_error, naming the folder and the system's reason, when they cannot be made
    // or opened, or when the folder is not this user's own.
    explicit FileStore(const std::string &name);
    ~FileStore() override;
    FileStore(const FileStore &) = delete;
    FileStore &operator=(const FileStore &) = delete;

    void lock() override;
    void unlock() override;

    Bench join(const Bench &fresh) override;
    Bench readBench() override;
    void writeBench(const Bench &bench) override;

    bool readScanner(unsigned number, std::size_t flashBytes, ScannerRecord &record,
                     std::vector<std::uint8_t> &flash) override;
    void writeScanner(unsigned number, const ScannerRecord &record, std::span<const std::uint8_t> flash) override;
    void updateScanner(unsigned number, const std::function<void(ScannerRecord &)> &change,
                       std::span<const std::uint8_t> changed, std::uint32_t offset) override;

    PortClaim claimPort(unsigned port) override;
    void releasePort(unsigned port) override;
    bool portFree(unsigned port) override;
    bool shared() const override { return true; }

    const std::string &folder() const { return folder_; }

private:
    std::string folder_;
    int benchFd_ = -1;
    int membersFd_ = -1;
    int claimFd_[kMaxLinePorts];
};

} // namespace kestrel::sim
