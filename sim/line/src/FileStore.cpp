/*
 * Keeps the bench and the scanners as raw structs in files, and uses flock for three separate
 * purposes: the bench lock, membership of the line and claims on positions. The constructor opens
 * the bench and members files, and join must come before readBench, since a newly made bench file
 * is empty and would be refused as damaged. The read and write members take no lock themselves;
 * they count on the caller holding lock(). Scanner files are opened for one call at a time, while
 * a claimed position keeps its descriptor open, because that descriptor is the claim.
 */
#include "kestrel/sim/line/FileStore.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrel::sim {

namespace {

// Both magics are stamped at every write and checked at every read, so an empty or foreign file is
// not taken for a record.
constexpr std::uint32_t kBenchMagic = 0x4B53424E;   // "KSBN"
constexpr std::uint32_t kScannerMagic = 0x4B53534E; // "KSSN"

std::runtime_error SystemFailure(const std::string &what, int error) {
    return std::runtime_error("simulated comm: " + what + ": " + std::strerror(error));
}

void LockFile(int fd, int operation) {
    // A signal can interrupt the wait for a lock; that is no failure, so the call is made again.
    while (::flock(fd, operation) != 0)
        if (errno != EINTR)
            throw SystemFailure("flock", errno);
}

// Moves all `size` bytes at `offset` with `transfer` (pread or pwrite), again after a partial
// transfer or a signal; false on an error or the file's end.
template <typename Byte, typename Transfer>
bool TransferWhole(Transfer transfer, int fd, Byte *bytes, std::size_t size, off_t offset) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t moved = transfer(fd, bytes + done, size - done, offset + off_t(done));
        if (moved < 0 && errno == EINTR)
            continue;
        // Zero from pread means the file ended before `size` bytes, so a file cut short counts as
        // a failure and not as a partial record.
        if (moved <= 0)
            return false;
        done += std::size_t(moved);
    }
    return true;
}

bool ReadWhole(int fd, void *data, std::size_t size, off_t offset) {
    return TransferWhole([](int f, std::uint8_t *b, std::size_t n, off_t at) { return ::pread(f, b, n, at); }, fd,
                         static_cast<std::uint8_t *>(data), size, offset);
}

bool WriteWhole(int fd, const void *data, std::size_t size, off_t offset) {
    return TransferWhole([](int f, const std::uint8_t *b, std::size_t n, off_t at) { return ::pwrite(f, b, n, at); },
                         fd, static_cast<const std::uint8_t *>(data), size, offset);
}

int OpenFile(const std::string &path) {
    // O_CLOEXEC matters for the locks: a flock lasts as long as some descriptor of the same open
    // file, so a program started by exec would otherwise keep a position or the membership held.
    // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        throw SystemFailure("cannot open " + path, errno);
    return fd;
}

std::string ScannerPath(const std::string &folder, unsigned number) {
    return folder + "/scanner-" + std::to_string(number);
}
std::string PortPath(const std::string &folder, unsigned port) { return folder + "/port-" + std::to_string(port); }

bool ValidName(const std::string &name) {
    if (name.empty() || name.size() > 64 || name[0] == '.')
        return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
               c == '-';
    });
}

} // namespace

std::string SharedLineFolder(const std::string &name, std::string &error) {
    if (!ValidName(name)) {
        error = "KESTREL_SIM_LINE=" + name + " is not a name of letters, digits, '.', '_' and '-'";
        return {};
    }
    const char *runtime = std::getenv("XDG_RUNTIME_DIR");
    struct stat info {};
    // The runtime directory counts only when it is an absolute path to a directory this user owns.
    // Otherwise the folder goes under /tmp, with the user id in its name so that two users' lines
    // of the same name stay apart.
    if (runtime != nullptr && runtime[0] == '/' && ::stat(runtime, &info) == 0 && S_ISDIR(info.st_mode) &&
        info.st_uid == ::geteuid())
        return std::string(runtime) + "/kestrel-sim-line-" + name;
    return "/tmp/kestrel-sim-line-" + std::to_string(::geteuid()) + "-" + name;
}

FileStore::FileStore(const std::string &name) {
    // Zero is a valid descriptor, so -1 has to mark a position that is not claimed.
    std::fill(std::begin(claimFd_), std::end(claimFd_), -1);
    std::string error;
    folder_ = SharedLineFolder(name, error);
    if (folder_.empty())
        throw std::runtime_error("simulated comm: " + error);
    // EEXIST is the usual case for every process after the first, so the folder is checked below
    // whoever made it.
    if (::mkdir(folder_.c_str(), 0700) != 0 && errno != EEXIST)
        throw SystemFailure("cannot make " + folder_, errno);
    struct stat info {};
    // lstat looks at the link and not its target, so a symbolic link in the folder's place fails
    // the directory test. Any permission bit for group or others is refused too: mode 0750 & 0077
    // leaves 0050.
    if (::lstat(folder_.c_str(), &info) != 0)
        throw SystemFailure("cannot look at " + folder_, errno);
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & 0077) != 0)
        throw std::runtime_error("simulated comm: " + folder_ + " is not a private folder of this user");
    benchFd_ = OpenFile(folder_ + "/bench");
    // The destructor does not run when a constructor throws, so the bench descriptor has to be
    // closed here.
    try {
        membersFd_ = OpenFile(folder_ + "/members");
    } catch (...) {
        ::close(benchFd_);
        throw;
    }
}

FileStore::~FileStore() {
    for (int &fd : claimFd_)
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
    if (membersFd_ >= 0)
        ::close(membersFd_);
    if (benchFd_ >= 0)
        ::close(benchFd_);
}

// A flock belongs to the open file, and all threads here share benchFd_, so a second thread's call
// would succeed at once. This lock keeps out other processes only; threads of one process need the
// line's own mutex.
void FileStore::lock() { LockFile(benchFd_, LOCK_EX); }
void FileStore::unlock() { ::flock(benchFd_, LOCK_UN); }

Bench FileStore::join(const Bench &fresh) {
    // Nobody else holds the line: it starts afresh with this process's settings.
    if (::flock(membersFd_, LOCK_EX | LOCK_NB) == 0) {
        // The exclusive lock is granted only when no other process holds its shared one. Emptying
        // the file first leaves nothing of an earlier bench behind the new one.
        if (::ftruncate(benchFd_, 0) != 0)
            throw SystemFailure("cannot reset the shared line's bench", errno);
        writeBench(fresh);
        // Relies on scanner files being numbered from 1 without gaps: with files 1 to 3, unlinking
        // number 4 fails and ends the loop.
        for (unsigned number = 1;; ++number)
            if (::unlink(ScannerPath(folder_, number).c_str()) != 0)
                break;
    }
    // Turns the exclusive lock into a shared one, or joins the existing holders. flock does not
    // convert atomically, so the bench lock held by the caller is what keeps another joiner from
    // starting the line afresh in between.
    LockFile(membersFd_, LOCK_SH);
    return readBench();
}

Bench FileStore::readBench() {
    Bench bench{};
    if (!ReadWhole(benchFd_, &bench, sizeof bench, 0) || bench.magic != kBenchMagic)
        throw std::runtime_error("simulated comm: the shared line's bench file is damaged");
    return bench;
}

void FileStore::writeBench(const Bench &bench) {
    Bench stored = bench;
    stored.magic = kBenchMagic;
    if (!WriteWhole(benchFd_, &stored, sizeof stored, 0))
        throw SystemFailure("cannot write the shared line's bench", errno);
}

bool FileStore::readScanner(unsigned number, std::size_t flashBytes, ScannerRecord &record,
                            std::vector<std::uint8_t> &flash) {
    const int fd = ::open(ScannerPath(folder_, number).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return false;
    // On false, which covers a missing, foreign or short file alike, `record` and `flash` may
    // already have been overwritten.
    flash.resize(flashBytes);
    const bool ok = ReadWhole(fd, &record, sizeof record, 0) && record.magic == kScannerMagic &&
                    ReadWhole(fd, flash.data(), flash.size(), sizeof record);
    ::close(fd);
    return ok;
}

void FileStore::writeScanner(unsigned number, const ScannerRecord &record, std::span<const std::uint8_t> flash) {
    ScannerRecord stored = record;
    stored.magic = kScannerMagic;
    const int fd = OpenFile(ScannerPath(folder_, number));
    const bool ok = WriteWhole(fd, &stored, sizeof stored, 0) &&
                    WriteWhole(fd, flash.data(), flash.size(), sizeof stored);
    // Saved before the close, which may change errno.
    const int error = errno;
    ::close(fd);
    if (!ok)
        throw SystemFailure("cannot write " + ScannerPath(folder_, number), error);
}

void FileStore::updateScanner(unsigned number, const std::function<void(ScannerRecord &)> &change,
                              std::span<const std::uint8_t> changed, std::uint32_t offset) {
    const std::string path = ScannerPath(folder_, number);
    // Without O_CREAT a missing scanner is an error; creating the file would leave one holding
    // only the changed part of its flash.
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        throw SystemFailure("cannot open " + path, errno);
    ScannerRecord record{};
    bool ok = ReadWhole(fd, &record, sizeof record, 0) && record.magic == kScannerMagic;
    if (ok) {
        change(record);
        // Stamped again in case `change` replaced the whole record.
        record.magic = kScannerMagic;
        // Flash offsets count from the end of the record: with a record of 24 bytes, a change at
        // offset 256 is written at byte 280 of the file.
        ok = WriteWhole(fd, &record, sizeof record, 0) &&
             (changed.empty() || WriteWhole(fd, changed.data(), changed.size(), off_t(sizeof record + offset)));
    }
    const int error = errno;
    ::close(fd);
    if (!ok)
        throw SystemFailure("cannot write " + path, error);
}

PortClaim FileStore::claimPort(unsigned port) {
    const int fd = ::open(PortPath(folder_, port).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return PortClaim::NoLock;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return PortClaim::Elsewhere;
    }
    // The open descriptor is the claim, so it is kept until releasePort or the destructor. `port`
    // is not checked here and must be below kMaxLinePorts.
    claimFd_[port] = fd;
    return PortClaim::Held;
}

void FileStore::releasePort(unsigned port) {
    if (claimFd_[port] >= 0)
        ::close(claimFd_[port]); // lets go of the position
    claimFd_[port] = -1;
}

// The bench lock keeps claims still.
bool FileStore::portFree(unsigned port) {
    const int fd = ::open(PortPath(folder_, port).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return false;
    // The descriptor is newly opened, so its lock conflicts even with a claim held by this same
    // process, and such a position is reported as not free.
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd); // closing the descriptor drops the test lock
    return free;
}

} // namespace kestrel::sim
