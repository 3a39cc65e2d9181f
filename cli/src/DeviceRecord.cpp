#include "kestrel/cli/DeviceRecord.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <random>
#include <string_view>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>
#endif

#include "kestrel/cli/EventPrinter.h"

namespace kestrel::cli {
namespace {

std::string Hex32(std::uint32_t value, bool prefix) {
    char text[16];
    std::snprintf(text, sizeof text, prefix ? "0x%08X" : "%08X", unsigned(value));
    return text;
}

// Four letters, the first in the most significant byte; a byte that is no printable ASCII
// letter shows as '?', so the field is always valid text.
std::string FamilyText(std::uint32_t tag) {
    std::string text;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const char c = char((tag >> shift) & 0xFF);
        text += (c >= 0x20 && c < 0x7F) ? c : '?';
    }
    return text;
}

constexpr std::uint32_t kErasedWord = 0xFFFFFFFFu;

std::string LinkName(LinkMode link) { return link == LinkMode::Wireless ? "wireless" : "wired"; }

} // namespace

std::string Rfc3339Utc(std::chrono::system_clock::time_point when) {
    const auto since = when.time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
    const long long millis = std::chrono::duration_cast<std::chrono::milliseconds>(since - seconds).count();
    const std::time_t whole = std::time_t(seconds.count());
    std::tm utc{};
#ifdef _WIN32
    gmtime_s(&utc, &whole);
#else
    gmtime_r(&whole, &utc);
#endif
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03lldZ", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, millis);
    return text;
}

std::string DeviceEventJson(const DeviceOutcome &outcome) {
    const OutcomeClass kind = ClassifyOutcome(outcome);
    const DeviceReport &reported = outcome.reported;
    auto field = [](const char *name, const std::string &value) { return std::string(",\"") + name + "\":" + value; };
    auto text = [](const std::string &value) { return JsonString(value); };
    const std::string null = "null";

    std::string out = "{\"event\":\"device\"";
    out += field("time", text(Rfc3339Utc(outcome.ended)));
    out += field("duration_ms", std::to_string(outcome.duration.count()));
    out += field("session", std::to_string(outcome.session));
    out += field("model", "{\"index\":" + std::to_string(outcome.modelRow) +
                              ",\"name\":" + text(std::string(outcome.modelName)) + "}");
    out += field("link", text(LinkName(outcome.link)));
    out += field("result", text(std::string(kind.result)));
    out += field("reason", kind.reason.empty() ? null : text(std::string(kind.reason)));
    if (outcome.systemError) {
        const SystemError &error = *outcome.systemError;
        out += field("system_error", "{\"code\":" + std::to_string(error.code) + ",\"name\":" +
                                         (error.name.empty() ? null : text(std::string(error.name))) + "}");
    } else {
        out += field("system_error", null);
    }
    const bool tagged = reported.infoBlockRead && reported.tag != kErasedWord;
    out += field("family", tagged ? text(FamilyText(reported.tag)) : null);
    out += field("boot_version", reported.bootVersionRead ? std::to_string(unsigned(reported.bootVersion)) : null);
    out += field("variant", reported.infoBlockRead ? text(Hex32(reported.variant, true)) : null);
    out += field("config_stamp", reported.infoBlockRead ? text(Hex32(reported.configStamp, true)) : null);
    if (outcome.link == LinkMode::Wireless) {
        std::string identity;
        if (outcome.identity) {
            for (std::uint8_t byte : *outcome.identity) {
                char pair[3];
                std::snprintf(pair, sizeof pair, "%02X", unsigned(byte));
                identity += pair;
            }
        }
        out += field("identity", outcome.identity ? text(identity) : null);
    }
    out += field("firmware_bytes", std::to_string(outcome.firmwareBytes));
    out += field("firmware_crc", outcome.firmwareBytes != 0 ? text(Hex32(outcome.firmwareCrc, false)) : null);
    // A session that ran to its end wrote its page, counted or not (a record that could not be
    // kept leaves the device uncounted, not unwritten).
    const bool pageWritten = !outcome.failure && reported.pageBytes != 0;
    out += field("page_bytes", std::to_string(pageWritten ? reported.pageBytes : 0));
    out += field("page_crc", pageWritten ? text(Hex32(reported.pageCrc, false)) : null);
    out += field("counted", outcome.counted ? "true" : "false");
    out += field("count", std::to_string(outcome.count));
    std::string texts = "[";
    for (std::size_t i = 0; i < outcome.texts.size(); ++i) {
        if (i != 0)
            texts += ',';
        texts += JsonString(Utf8FromUtf16(outcome.texts[i]));
    }
    out += field("texts", texts + "]");
    out += "}";
    return out;
}

std::string DeviceSummaryLine(const DeviceOutcome &outcome) {
    const OutcomeClass kind = ClassifyOutcome(outcome);
    std::string line = "device " + std::to_string(outcome.session) + " at " + Rfc3339Utc(outcome.ended) + ": " +
                       std::string(kind.result);
    if (!kind.reason.empty() && kind.reason != kind.result)
        line += " (" + std::string(kind.reason) + ")";
    return line + "\n";
}

std::string WithJobIds(const std::string &event, const JobIds &ids) {
    if (event.empty() || event.back() != '}')
        return event;
    std::string out = event.substr(0, event.size() - 1) + ",\"job\":" + JsonString(ids.job) +
                      ",\"run\":" + JsonString(ids.run);
    if (ids.slot != 0) // last, where a worker's printer puts it in the events it prints
        out += ",\"slot\":" + std::to_string(ids.slot);
    return out + "}";
}

std::string NewJobId() {
    std::random_device draw;
    std::string id;
    for (int i = 0; i < 4; ++i) {
        char part[9];
        std::snprintf(part, sizeof part, "%08x", unsigned(draw()));
        id += part;
    }
    return id;
}

namespace {
constexpr std::size_t kScanBytes = 4096; // read backwards in pieces this size for the last line end
} // namespace

#ifdef _WIN32

namespace {
std::string SystemReason(DWORD code) {
    char *text = nullptr;
    const DWORD length = FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
        reinterpret_cast<char *>(&text), 0, nullptr);
    std::string reason = length ? std::string(text, length) : "error " + std::to_string(code);
    if (text)
        LocalFree(text);
    while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r' || reason.back() == '.'))
        reason.pop_back();
    return reason;
}

OVERLAPPED At(std::uint64_t offset) {
    OVERLAPPED at{};
    at.Offset = DWORD(offset & 0xFFFFFFFFu);
    at.OffsetHigh = DWORD(offset >> 32);
    return at;
}

// The stations' lock: one byte far beyond any record, so that it never blocks a read.
class FileLock {
public:
    explicit FileLock(HANDLE handle) : handle_(handle) {
        OVERLAPPED at = At(kLockOffset);
        held_ = LockFileEx(handle_, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &at) != 0;
        if (!held_)
            error_ = GetLastError();
    }
    ~FileLock() {
        if (held_) {
            OVERLAPPED at = At(kLockOffset);
            UnlockFileEx(handle_, 0, 1, 0, &at);
        }
    }
    FileLock(const FileLock &) = delete;
    FileLock &operator=(const FileLock &) = delete;
    bool held() const { return held_; }
    DWORD error() const { return error_; }

private:
    static constexpr std::uint64_t kLockOffset = 0x7FFFFFFFFFFFFFFEull;
    HANDLE handle_;
    bool held_ = false;
    DWORD error_ = 0;
};

bool FileSize(HANDLE handle, std::uint64_t &size) {
    LARGE_INTEGER value{};
    if (!GetFileSizeEx(handle, &value))
        return false;
    size = std::uint64_t(value.QuadPart);
    return true;
}

// Cuts the file back to `size`; its flush is worth trying, as on POSIX.
bool CutAt(HANDLE handle, std::uint64_t size) {
    LARGE_INTEGER at{};
    at.QuadPart = LONGLONG(size);
    if (!SetFilePointerEx(handle, at, nullptr, FILE_BEGIN) || !SetEndOfFile(handle))
        return false;
    FlushFileBuffers(handle);
    return true;
}

// Removes a trailing piece without its line end; the lock held. False with the reason.
bool RemoveFragment(HANDLE handle, std::string &error) {
    std::uint64_t size = 0;
    if (!FileSize(handle, size)) {
        error = SystemReason(GetLastError());
        return false;
    }
    std::uint64_t end = size;
    char piece[kScanBytes];
    while (end > 0) {
        const std::uint64_t from = end > kScanBytes ? end - kScanBytes : 0;
        OVERLAPPED at = At(from);
        DWORD got = 0;
        if (!ReadFile(handle, piece, DWORD(end - from), &got, &at) || got != end - from) {
            error = "cannot read its last line: " + SystemReason(GetLastError());
            return false;
        }
        const std::string_view text(piece, got);
        const std::size_t newline = text.rfind('\n');
        if (newline != std::string_view::npos) {
            end = from + newline + 1;
            break;
        }
        end = from;
    }
    if (end == size)
        return true;
    // Only a piece of one of our own lines is ours to remove: never a file's last words.
    char first = 0;
    DWORD read = 0;
    OVERLAPPED fragment = At(end);
    if (!ReadFile(handle, &first, 1, &read, &fragment) || read != 1 || first != '{') {
        error = "it ends inside a line that is no record's (left as it is)";
        return false;
    }
    if (!CutAt(handle, end)) {
        error = "it ends inside a line that cannot be removed: " + SystemReason(GetLastError());
        return false;
    }
    return true;
}
} // namespace

RecordFile::~RecordFile() {
    if (handle_ != nullptr)
        CloseHandle(static_cast<HANDLE>(handle_));
}

bool RecordFile::isOpen() const { return handle_ != nullptr; }

bool RecordFile::open(const std::string &path, std::string &error) {
    const std::u16string wide = Utf16FromUtf8(path);
    // Read and write, for the take-back and the line end check; every write goes to the end,
    // which the lock keeps there. A pipe, a console or a device (NUL, COM1) is no record.
    HANDLE handle = CreateFileW(reinterpret_cast<const wchar_t *>(wide.c_str()), GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                                nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        error = SystemReason(GetLastError());
        return false;
    }
    if (GetFileType(handle) != FILE_TYPE_DISK) {
        CloseHandle(handle);
        error = "not a regular file";
        return false;
    }
    {
        FileLock lock(handle);
        if (!lock.held() || !RemoveFragment(handle, error)) {
            if (!lock.held())
                error = "cannot lock it: " + SystemReason(lock.error());
            CloseHandle(handle);
            return false;
        }
    }
    handle_ = handle;
    return true;
}

RecordFile::Append RecordFile::append(const std::string &line, std::string &error) {
    const HANDLE handle = static_cast<HANDLE>(handle_);
    FileLock lock(handle);
    if (!lock.held()) {
        error = "cannot lock it: " + SystemReason(lock.error());
        return Append::Absent;
    }
    std::uint64_t start = 0;
    if (!RemoveFragment(handle, error))
        return Append::Absent;
    if (!FileSize(handle, start)) {
        error = SystemReason(GetLastError());
        return Append::Absent;
    }
    DWORD written = 0;
    OVERLAPPED at = At(start);
    const bool wrote = WriteFile(handle, line.data(), DWORD(line.size()), &written, &at) != 0;
    const DWORD writeError = GetLastError();
    if (wrote && written == line.size() && FlushFileBuffers(handle))
        return Append::Kept;
    std::uint64_t now = 0;
    if (!wrote && FileSize(handle, now) && now == start) {
        error = SystemReason(writeError);
        return Append::Absent; // nothing of it reached the file
    }
    if (!wrote)
        error = SystemReason(writeError);
    else if (written != line.size())
        error = "the disk is full (" + std::to_string(written) + " of " + std::to_string(line.size()) +
                " bytes written)";
    else
        error = SystemReason(GetLastError());
    return CutAt(handle, start) ? Append::Absent : Append::LeftBehind;
}

#else

namespace {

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

#endif

} // namespace kestrel::cli
