// The record of a device session as kestrel-cli prints and keeps it: one JSON object per
// session (the `device` event), a one-line summary for plain output, and the production
// record file, to which each object is appended as one line that is on the disk before the
// device is counted. Pure, except RecordFile; RecordFile is used by one thread at a time.
#pragma once

#include <cstdint>
#include <string>

#include "kestrel/job/Outcome.h"

namespace kestrel::cli {

// `{"event":"device",...}` without a line end.
std::string DeviceEventJson(const DeviceOutcome &outcome);
// "device 3 at 2026-12-22T08:00:00.123Z: refused (wrong-model)" with a line end.
std::string DeviceSummaryLine(const DeviceOutcome &outcome);
// RFC 3339 in UTC with milliseconds.
std::string Rfc3339Utc(std::chrono::system_clock::time_point when);

// An append-only file of lines. Every line goes out in one write in append mode, so lines of
// several processes appending to one local file never interleave, and is flushed to the disk
// (fdatasync; FlushFileBuffers on Windows) before append returns: a line is either whole on
// the disk or absent.
class RecordFile {
public:
    RecordFile() = default;
    ~RecordFile();
    RecordFile(const RecordFile &) = delete;
    RecordFile &operator=(const RecordFile &) = delete;

    // Opens (creates if absent, never truncates). False with `error` naming the system's reason.
    bool open(const std::string &path, std::string &error);
    // Appends `line` (it must end with '\n'); false with `error` when it is not all on the disk.
    bool append(const std::string &line, std::string &error);
    bool isOpen() const;

private:
#ifdef _WIN32
    void *handle_ = nullptr;
#else
    int fd_ = -1;
#endif
};

} // namespace kestrel::cli
