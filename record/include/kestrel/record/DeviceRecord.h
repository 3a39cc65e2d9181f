// The record of a device session as both front ends keep it and kestrel-cli prints it: one
// JSON object per session (the `device` event), a one-line summary for plain output, and the
// record file of JSON Lines, to which each object is appended as one line that is on the disk
// before the device is counted. Pure, except RecordFile; RecordFile is used by one thread at a
// time.
#pragma once

#include <cstdint>
#include <string>

#include "kestrel/job/Outcome.h"

namespace kestrel::record {

// `{"event":"device",...}` without a line end.
std::string DeviceEventJson(const DeviceOutcome &outcome);
// "device 3 at 2026-12-22T08:00:00.123Z: refused (wrong-model)" with a line end.
std::string DeviceSummaryLine(const DeviceOutcome &outcome);
// RFC 3339 in UTC with milliseconds.
std::string Rfc3339Utc(std::chrono::system_clock::time_point when);

// What ties a record line to its job: the worker's slot in a --parallel run (0 outside one),
// the job's own id (station + job + session names one device session), the id of the run,
// which all the workers of one --parallel run share, and the station, its line and the
// program's version.
struct JobIds {
    unsigned slot = 0;
    std::string job;
    std::string run;
    std::string station;
    std::string line;
    std::string programVersion;
};
// `event` (a JSON object) with `"job"`, `"run"`, `"station"`, `"line"`, `"program_version"`
// and (in a worker) `"slot"` added at its end.
std::string WithJobIds(const std::string &event, const JobIds &ids);
// A fresh id: 32 hex digits from the system's random source.
std::string NewJobId();

// An append-only file of lines, on a regular file only: anything else (a FIFO, a device, a
// socket, a /proc file) is refused at open, and the open never blocks. Every line goes out in
// one write at the end of the file, under an exclusive lock that every station appending to
// the file takes (flock; LockFileEx on Windows), and is flushed to the disk (fdatasync;
// FlushFileBuffers on Windows) before append returns. A line that is cut short or whose flush
// fails is taken back (ftruncate; SetEndOfFile on Windows), so a line is either whole on the
// disk or absent; a trailing piece without its line end (left by a process killed before its
// take-back) is removed under the same lock at open and before each line, so no line is ever
// glued to one. A symbolic link in a world-writable sticky folder is followed only when it
// belongs to the user or to the folder's owner (the kernel's protected_symlinks rule, kept
// where the kernel does not keep it).
class RecordFile {
public:
    enum class Append {
        Kept,       // the line is whole on the disk
        Absent,     // the line is not in the file
        LeftBehind, // the line (or a piece) could not be taken back: the file may hold it
    };

    RecordFile() = default;
    ~RecordFile();
    RecordFile(const RecordFile &) = delete;
    RecordFile &operator=(const RecordFile &) = delete;

    // Opens (creates if absent, never truncates). False with `error` naming the reason.
    bool open(const std::string &path, std::string &error);
    // Appends `line` (it must end with '\n'); anything but Kept comes with `error`.
    Append append(const std::string &line, std::string &error);
    bool isOpen() const;

private:
#ifdef _WIN32
    void *handle_ = nullptr;
#else
    int fd_ = -1;
#endif
};

} // namespace kestrel::record
