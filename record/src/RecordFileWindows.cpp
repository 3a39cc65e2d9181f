// The record file on Windows: opened read and write (the take-back and the line end check read
// it), every line written at the end under LockFileEx, flushed with FlushFileBuffers and taken
// back with SetEndOfFile when it could not be kept whole. RecordFile's promises are in
// DeviceRecord.h; the POSIX file is RecordFilePosix.cpp.
#include "kestrel/record/DeviceRecord.h"

#include <windows.h>

#include <cstdint>
#include <string_view>

#include "kestrel/record/Json.h"

namespace kestrel::record {

namespace {
constexpr std::size_t kScanBytes = 4096; // read backwards in pieces this size for the last line end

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

} // namespace kestrel::record
