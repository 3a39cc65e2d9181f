// The record file on POSIX: opened one name at a time with the kernel's protected_symlinks rule,
// a regular file only and never waiting, every line written at the end under flock, flushed with
// fdatasync and taken back with ftruncate when it could not be kept whole. RecordFile's promises
// are in DeviceRecord.h; the Windows file is RecordFileWindows.cpp.
#include "kestrel/record/DeviceRecord.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

namespace kestrel::record {

namespace {
constexpr std::size_t kScanBytes = 4096; // read backwards in pieces this size for the last line end

std::string Errno(int error) {
    if (error == EFBIG)
        return "the file size limit is reached (" + std::string(std::strerror(error)) + ")";
    return std::strerror(error);
}

class FileLock {
public:
    explicit FileLock(int fd) : fd_(fd) {
        while ((held_ = ::flock(fd_, LOCK_EX) == 0) == false && errno == EINTR) {
        }
        error_ = held_ ? 0 : errno;
    }
    ~FileLock() {
        if (held_)
            ::flock(fd_, LOCK_UN);
    }
    FileLock(const FileLock &) = delete;
    FileLock &operator=(const FileLock &) = delete;
    bool held() const { return held_; }
    int error() const { return error_; }

private:
    int fd_;
    bool held_ = false;
    int error_ = 0;
};

// Cuts the file back to `size`. Its flush is worth trying, but whether it succeeds changes
// nothing: from now on no reader sees the cut part, and it never reached the disk as a line.
bool CutAt(int fd, off_t size) {
    if (::ftruncate(fd, size) != 0)
        return false;
    (void)::fdatasync(fd);
    return true;
}

// Removes a trailing piece without its line end; the lock held. False with the reason.
bool RemoveFragment(int fd, std::string &error) {
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        error = Errno(errno);
        return false;
    }
    off_t end = status.st_size;
    char piece[kScanBytes];
    while (end > 0) {
        const off_t from = end > off_t(kScanBytes) ? end - off_t(kScanBytes) : 0;
        const ssize_t got = ::pread(fd, piece, std::size_t(end - from), from);
        if (got != end - from) {
            error = "cannot read its last line: " + Errno(got < 0 ? errno : EIO);
            return false;
        }
        const std::string_view text(piece, std::size_t(got));
        const std::size_t newline = text.rfind('\n');
        if (newline != std::string_view::npos) {
            end = from + off_t(newline) + 1;
            break;
        }
        end = from;
    }
    if (end == status.st_size)
        return true;
    // Only a piece of one of our own lines is ours to remove: never a file's last words.
    char first = 0;
    if (::pread(fd, &first, 1, end) != 1 || first != '{') {
        error = "it ends inside a line that is no record's (left as it is)";
        return false;
    }
    if (!CutAt(fd, end)) {
        error = "it ends inside a line that cannot be removed: " + Errno(errno);
        return false;
    }
    return true;
}

std::vector<std::string> PathParts(const std::string &path) {
    std::vector<std::string> parts;
    std::size_t from = 0;
    while (from <= path.size()) {
        std::size_t slash = path.find('/', from);
        if (slash == std::string::npos)
            slash = path.size();
        if (slash > from)
            parts.push_back(path.substr(from, slash - from));
        from = slash + 1;
    }
    return parts;
}

class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor() { reset(-1); }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    int get() const { return fd_; }
    void reset(int fd) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

constexpr int kMostLinks = 40; // as the kernel's own limit

// The kernel's own files (/proc, /sys and their kind) say they are regular, but a write to one
// is an order to the kernel, not a line kept.
bool OnKernelFileSystem(int fd) {
    struct statfs system {};
    if (::fstatfs(fd, &system) != 0)
        return true;
    switch (static_cast<unsigned long>(system.f_type)) {
    case PROC_SUPER_MAGIC:
    case SYSFS_MAGIC:
    case DEBUGFS_MAGIC:
    case TRACEFS_MAGIC:
    case SECURITYFS_MAGIC:
    case CGROUP_SUPER_MAGIC:
    case CGROUP2_SUPER_MAGIC:
    case EFIVARFS_MAGIC:
    case BPF_FS_MAGIC:
        return true;
    default:
        return false;
    }
}

// Opens `path` for appending as the kernel would, one name at a time from held folders, with
// the protected_symlinks rule on every link whatever the kernel's setting: in a folder that
// everyone may write and that is sticky, a link is followed only when it belongs to this user
// or to the folder's owner (another user's link there could point anywhere). Anything but a
// regular file is refused without being opened where it can be seen first, and the open itself
// never waits (O_NONBLOCK: a FIFO without a reader fails at once instead of blocking).
int OpenRegularForAppend(const std::string &path, std::string &error) {
    std::vector<std::string> pending = PathParts(path);
    std::reverse(pending.begin(), pending.end()); // the next name at the back
    Descriptor folder(::open(!path.empty() && path[0] == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0) {
        error = Errno(errno);
        return -1;
    }
    int links = 0;
    while (!pending.empty()) {
        const std::string name = pending.back();
        pending.pop_back();
        if (name == ".")
            continue;
        struct stat entry {};
        const bool exists = ::fstatat(folder.get(), name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0;
        if (!exists && errno != ENOENT) {
            error = Errno(errno);
            return -1;
        }
        if (exists && S_ISLNK(entry.st_mode)) {
            if (++links > kMostLinks) {
                error = Errno(ELOOP);
                return -1;
            }
            struct stat holder {};
            if (::fstat(folder.get(), &holder) != 0) {
                error = Errno(errno);
                return -1;
            }
            if ((holder.st_mode & (S_ISVTX | S_IWOTH)) == (S_ISVTX | S_IWOTH) && entry.st_uid != ::geteuid() &&
                entry.st_uid != holder.st_uid) {
                error = "'" + name +
                        "' is a symbolic link in a folder everyone may write to (sticky), and belongs to neither "
                        "this user nor the folder's owner: not followed";
                return -1;
            }
            std::string target(std::size_t(entry.st_size > 0 ? entry.st_size : 0) + 256, '\0');
            const ssize_t length = ::readlinkat(folder.get(), name.c_str(), target.data(), target.size());
            if (length < 0 || std::size_t(length) >= target.size()) {
                error = Errno(length < 0 ? errno : ENAMETOOLONG);
                return -1;
            }
            target.resize(std::size_t(length));
            if (!target.empty() && target[0] == '/') {
                folder.reset(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
                if (folder.get() < 0) {
                    error = Errno(errno);
                    return -1;
                }
            }
            std::vector<std::string> parts = PathParts(target);
            pending.insert(pending.end(), parts.rbegin(), parts.rend());
            continue;
        }
        if (!pending.empty() || name == "..") {
            const int next = ::openat(folder.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (next < 0) {
                error = Errno(errno);
                return -1;
            }
            folder.reset(next);
            continue;
        }
        if (exists && !S_ISREG(entry.st_mode)) {
            error = "not a regular file";
            return -1;
        }
        const int fd = ::openat(folder.get(), name.c_str(),
                                O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644);
        if (fd < 0 && errno == ELOOP && links < kMostLinks) {
            pending.push_back(name); // it became a link meanwhile: look again
            continue;
        }
        if (fd < 0) {
            error = Errno(errno);
            return -1;
        }
        Descriptor opened(fd);
        struct stat status {};
        if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || OnKernelFileSystem(fd)) {
            error = "not a regular file";
            return -1;
        }
        const int flags = ::fcntl(fd, F_GETFL);
        if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
            error = Errno(errno);
            return -1;
        }
        return opened.release();
    }
    error = "not a regular file"; // a folder: ".", "/", "a/.."
    return -1;
}

} // namespace

RecordFile::~RecordFile() {
    if (fd_ >= 0)
        ::close(fd_);
}

bool RecordFile::isOpen() const { return fd_ >= 0; }

bool RecordFile::open(const std::string &path, std::string &error) {
    Descriptor fd(OpenRegularForAppend(path, error));
    if (fd.get() < 0)
        return false;
    {
        FileLock lock(fd.get());
        if (!lock.held()) {
            error = "cannot lock it: " + Errno(lock.error());
            return false;
        }
        if (!RemoveFragment(fd.get(), error))
            return false;
    }
    fd_ = fd.release();
    return true;
}

RecordFile::Append RecordFile::append(const std::string &line, std::string &error) {
    FileLock lock(fd_);
    if (!lock.held()) {
        error = "cannot lock it: " + Errno(lock.error());
        return Append::Absent;
    }
    if (!RemoveFragment(fd_, error))
        return Append::Absent;
    struct stat status {};
    if (::fstat(fd_, &status) != 0) {
        error = Errno(errno);
        return Append::Absent;
    }
    const off_t start = status.st_size; // the lock keeps every other station's line away
    ssize_t written;
    do
        written = ::write(fd_, line.data(), line.size());
    while (written < 0 && errno == EINTR);
    if (written < 0) {
        error = Errno(errno);
        return Append::Absent;
    }
    if (std::size_t(written) != line.size()) {
        error = "the disk is full (" + std::to_string(written) + " of " + std::to_string(line.size()) +
                " bytes written)";
        return CutAt(fd_, start) ? Append::Absent : Append::LeftBehind;
    }
    if (::fdatasync(fd_) != 0) {
        error = Errno(errno);
        return CutAt(fd_, start) ? Append::Absent : Append::LeftBehind;
    }
    return Append::Kept;
}

} // namespace kestrel::record
