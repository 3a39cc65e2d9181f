/*
 * Numbers the running windows through file locks and passes window positions between them through
 * the text of the locked files. take() locks the first free file and keeps it open in the claim;
 * recordPlace() rewrites its text. running() and lastOthersPlace() probe the other files by trying
 * their locks: a lock that is refused means a live instance, whose text is then read. A file left
 * behind by an ended process is therefore harmless, as its text is ignored while nobody holds the
 * lock.
 */
#include "kestrel/app/Instances.h"

#include <algorithm>

#include <cstdio>
#include <cstdlib>
#include <vector>

#ifdef _WIN32
#include <windows.h>

#include "kestrel/base/Wide.h"
#else
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace kestrel::app {
namespace {

// Wall-clock time, because lastOthersPlace() compares stamps made by different processes.
std::int64_t NowNanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

struct InstanceFile {
    std::int64_t started = 0;
    std::optional<WindowPlace> place;
};

// Parse() reads this back: start 5 at place 100, 80 gives "5 100 80", and without a place just
// "5". The longest possible text is under 50 characters, so it fits this buffer and the 127 bytes
// ReadText() takes.
std::string TextOf(std::int64_t started, std::optional<WindowPlace> place) {
    char text[96];
    if (place)
        std::snprintf(text, sizeof text, "%lld %d %d\n", static_cast<long long>(started), place->x, place->y);
    else
        std::snprintf(text, sizeof text, "%lld\n", static_cast<long long>(started));
    return text;
}

// Empty or unreadable text leaves start 0 and no place; a place needs all three numbers.
// Coordinates are read wide and then clamped, so "7 2000000 -5" gives x 1048576 and y -5.
InstanceFile Parse(const std::string &text) {
    InstanceFile file;
    long long started = 0;
    long long x = 0;
    long long y = 0;
    const int fields = std::sscanf(text.c_str(), "%lld %lld %lld", &started, &x, &y);
    if (fields >= 1)
        file.started = started;
    // Another user's or a damaged file may hold any number: no screen is that far.
    if (fields == 3)
        file.place = WindowPlace{int(std::clamp<long long>(x, -kFarthestPlace, kFarthestPlace)),
                                 int(std::clamp<long long>(y, -kFarthestPlace, kFarthestPlace))};
    return file;
}

std::string FileOf(const std::string &folder, unsigned number) {
#ifdef _WIN32
    return folder + "\\instance-" + std::to_string(number);
#else
    return folder + "/instance-" + std::to_string(number);
#endif
}

#ifdef _WIN32
// The lock is one byte far past any text of the file, so the text stays readable by others.
constexpr DWORD kLockOffsetHigh = 1;

// Sharing is fully open so that other instances can open the file while its owner holds it; the
// byte lock alone marks ownership.
HANDLE OpenInstanceFile(const std::string &path, bool create) {
    return CreateFileW(WideFromUtf8(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       create ? OPEN_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}
// OffsetHigh 1 puts the byte at 4 GiB, which may be locked although the file is shorter. Failing
// immediately keeps the UI thread from waiting for another window to close.
bool LockByte(HANDLE file) {
    OVERLAPPED at{};
    at.OffsetHigh = kLockOffsetHigh;
    return LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at) != 0;
}
void UnlockByte(HANDLE file) {
    OVERLAPPED at{};
    at.OffsetHigh = kLockOffsetHigh;
    UnlockFileEx(file, 0, 1, 0, &at);
}
std::string ReadText(HANDLE file) {
    char buffer[128];
    DWORD got = 0;
    SetFilePointer(file, 0, nullptr, FILE_BEGIN);
    if (!ReadFile(file, buffer, sizeof buffer - 1, &got, nullptr))
        return {};
    return std::string(buffer, got);
}

// Whether instance `number` runs, and what its file says.
std::optional<InstanceFile> RunningInstance(const std::string &folder, unsigned number) {
    const HANDLE file = OpenInstanceFile(FileOf(folder, number), false);
    if (file == INVALID_HANDLE_VALUE)
        return std::nullopt;
    std::optional<InstanceFile> out;
    // Getting the lock proves that nobody holds the number, so it is given back at once and the
    // result stays empty.
    if (LockByte(file))
        UnlockByte(file);
    else
        out = Parse(ReadText(file));
    CloseHandle(file);
    return out;
}
#else
// O_CLOEXEC matters for the lock: a program started from here would otherwise inherit the
// descriptor and keep the number taken after this process ends.
int OpenInstanceFile(const std::string &path, bool create) {
    return ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0), 0600);
}
std::string ReadText(int fd) {
    char buffer[128];
    const ssize_t got = ::pread(fd, buffer, sizeof buffer - 1, 0);
    return got > 0 ? std::string(buffer, std::size_t(got)) : std::string();
}

// The probe asks for a shared lock, so two windows probing a free number at once do not take each
// other for its owner. Only EWOULDBLOCK counts as running; other errors read as not running.
std::optional<InstanceFile> RunningInstance(const std::string &folder, unsigned number) {
    const int fd = OpenInstanceFile(FileOf(folder, number), false);
    if (fd < 0)
        return std::nullopt;
    std::optional<InstanceFile> out;
    if (::flock(fd, LOCK_SH | LOCK_NB) == 0)
        ::flock(fd, LOCK_UN);
    else if (errno == EWOULDBLOCK)
        out = Parse(ReadText(fd));
    ::close(fd);
    return out;
}
#endif

} // namespace

struct InstanceClaim::Lock {
#ifdef _WIN32
    HANDLE file = INVALID_HANDLE_VALUE;
    ~Lock() {
        if (file != INVALID_HANDLE_VALUE)
            CloseHandle(file); // closing drops the lock
    }
    // The cut removes what a longer old text leaves behind: "5 9 80" written over "5 1000 80"
    // would otherwise be followed by a stray "80".
    void write(const std::string &text) {
        SetFilePointer(file, 0, nullptr, FILE_BEGIN);
        DWORD put = 0;
        WriteFile(file, text.data(), DWORD(text.size()), &put, nullptr);
        SetEndOfFile(file);
    }
#else
    int fd = -1;
    ~Lock() {
        if (fd >= 0)
            ::close(fd); // closing drops the lock
    }
    void write(const std::string &text) {
        // Written over the old text, then cut to its length: a reader never finds the file empty.
        if (::pwrite(fd, text.data(), text.size(), 0) == ssize_t(text.size()) &&
            ::ftruncate(fd, off_t(text.size())) != 0) {
            // A place not recorded only means the next window does not step from this one.
        }
    }
#endif
};

std::string DefaultInstanceFolder() {
#ifdef _WIN32
    wchar_t base[MAX_PATH];
    const DWORD length = GetEnvironmentVariableW(L"LOCALAPPDATA", base, MAX_PATH);
    // The call returns 0 for a missing variable and the size needed when the buffer is too small,
    // hence both checks.
    if (length == 0 || length >= MAX_PATH)
        return {};
    return Utf8FromWide(std::wstring(base, length)) + "\\Kestrel\\instances";
#else
    const char *runtime = std::getenv("XDG_RUNTIME_DIR");
    struct stat info {};
    if (runtime != nullptr && runtime[0] == '/' && ::stat(runtime, &info) == 0 && S_ISDIR(info.st_mode) &&
        info.st_uid == ::geteuid())
        return std::string(runtime) + "/kestrel";
    return "/tmp/kestrel-" + std::to_string(::geteuid());
#endif
}

std::unique_ptr<InstanceClaim> InstanceClaim::take(const std::string &folder) {
    if (folder.empty())
        return nullptr;
#ifdef _WIN32
    const std::wstring wide = WideFromUtf8(folder);
    // The search starts at 3 to skip a drive prefix such as "C:\", then makes each parent in turn.
    // Results are ignored because existing folders also fail; an unusable folder shows when no
    // file in it opens.
    for (std::size_t at = wide.find(L'\\', 3); at != std::wstring::npos; at = wide.find(L'\\', at + 1))
        CreateDirectoryW(wide.substr(0, at).c_str(), nullptr);
    CreateDirectoryW(wide.c_str(), nullptr);
#else
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return nullptr;
    // lstat looks at the entry itself, so a symbolic link is refused even if it leads to a folder.
    // Mode 0755 passes, while 0775 is refused for its group write bit.
    struct stat info {};
    // Another user's folder (in the shared /tmp) is not one to meet in.
    if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() ||
        (info.st_mode & 0022) != 0)
        return nullptr;
#endif
    // On continue the Lock goes out of scope and closes whatever it had opened.
    for (unsigned number = 1; number <= kMostInstances; ++number) {
        auto lock = std::make_unique<Lock>();
#ifdef _WIN32
        lock->file = OpenInstanceFile(FileOf(folder, number), true);
        if (lock->file == INVALID_HANDLE_VALUE || !LockByte(lock->file))
            continue;
#else
        lock->fd = OpenInstanceFile(FileOf(folder, number), true);
        if (lock->fd < 0 || ::flock(lock->fd, LOCK_EX | LOCK_NB) != 0)
            continue;
#endif
        std::unique_ptr<InstanceClaim> claim(new InstanceClaim(folder, number, std::move(lock), NowNanos()));
        // Replaces the text of the number's previous holder at once, so that others do not read
        // its old place as this window's.
        claim->write(std::nullopt);
        return claim;
    }
    return nullptr;
}

InstanceClaim::InstanceClaim(std::string folder, unsigned number, std::unique_ptr<Lock> lock, std::int64_t started)
    : folder_(std::move(folder)), number_(number), lock_(std::move(lock)), started_(started) {}

// Defined here because Lock is complete only in this file. Destroying it frees the number; the
// file stays.
InstanceClaim::~InstanceClaim() = default;

void InstanceClaim::write(std::optional<WindowPlace> place) { lock_->write(TextOf(started_, place)); }

// Starts at 1 for this instance and skips its own number: a probe through a second handle would be
// refused by our own lock and count it twice.
unsigned InstanceClaim::running() const {
    unsigned count = 1;
    for (unsigned number = 1; number <= kMostInstances; ++number)
        if (number != number_ && RunningInstance(folder_, number))
            ++count;
    return count;
}

// An instance without a recorded place is passed over, even if it started last: with number 1
// started at 100 and placed, and number 3 started at 200 but not placed, the result is number 1's
// place.
std::optional<WindowPlace> InstanceClaim::lastOthersPlace() const {
    std::optional<InstanceFile> last;
    for (unsigned number = 1; number <= kMostInstances; ++number) {
        if (number == number_)
            continue;
        const std::optional<InstanceFile> other = RunningInstance(folder_, number);
        if (other && other->place && (!last || other->started > last->started))
            last = other;
    }
    return last ? last->place : std::nullopt;
}

void InstanceClaim::recordPlace(WindowPlace place) { write(place); }

std::string InstanceTitle(std::string_view title, unsigned number, unsigned running) {
    std::string out(title);
    if (running > 1)
        out += " [" + std::to_string(number) + "]";
    return out;
}

WindowPlace OffsetPlace(WindowPlace last, int width, int height, const ScreenArea &area) {
    // In 64 bits: no place or size given can overflow the sums.
    using Wide = long long;
    const Wide x = Wide(last.x) + kWindowOffset;
    const Wide y = Wide(last.y) + kWindowOffset;
    // Each axis falls back on its own. In a 1920 by 1080 area at 0, 0, a 600 by 500 window after
    // one at 1300, 100 would end at 1932, so x returns to 0 while y becomes 132. Touching the edge
    // exactly still fits.
    WindowPlace next{area.x, area.y};
    if (!(x + width > Wide(area.x) + area.width || x < area.x))
        next.x = int(x);
    if (!(y + height > Wide(area.y) + area.height || y < area.y))
        next.y = int(y);
    return next;
}

} // namespace kestrel::app
