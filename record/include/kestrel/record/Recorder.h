// The record one front end keeps of its jobs and device sessions: the station's own record
// (the store on Linux, JSON Lines on Windows) and, when asked for (kestrel-cli --record FILE),
// a JSON Lines file as well. It is the hub's outcome listener: a device is counted only once
// every record asked for holds its session durably; a session that could not be kept stops
// the job (the hub then ends it as a Failure) and `lastFailure` says why.
//
// Threads: every member may be called from any thread, one call at a time or concurrently (a
// lock serialises them): the window starts and ends jobs on its UI thread while the job
// thread keeps sessions.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "kestrel/job/Outcome.h"
#include "kestrel/record/DeviceRecord.h"
#include "kestrel/station/Station.h"

namespace kestrel::store {
class Store;
}

namespace kestrel::record {

struct RecordSettings {
    std::string station; // empty: the host name (station::HostName)
    std::string line;
    bool record = true;               // the station's own record; false keeps only `lines`
    std::string path;                 // the station's record; empty: DefaultRecordPath()
    std::optional<std::string> lines; // a JSON Lines file besides (kestrel-cli --record FILE)
    std::string program;              // "kestrel", "kestrel-cli"
    std::string programVersion;
};

// Linux: the store, $XDG_STATE_HOME/kestrel/records.sqlite (store::DefaultStorePath).
// Windows: %LOCALAPPDATA%\Kestrel\records.jsonl.
std::string DefaultRecordPath();
// What the station file says of the record: the station's name and line, whether it records
// and where (its path; none: DefaultRecordPath()).
RecordSettings StationRecordSettings(const station::StationConfig &station, std::string program,
                                     std::string programVersion);

class Recorder {
public:
    Recorder();
    ~Recorder();
    Recorder(const Recorder &) = delete;
    Recorder &operator=(const Recorder &) = delete;

    // Opens every record the settings ask for (creating the station record and its folder
    // when absent). False with `error` naming the file and the reason ("cannot open the
    // store: ...", "cannot open the record file 'F': ..."); nothing is kept then.
    bool open(const RecordSettings &settings, std::string &error);
    // Whether anything is kept at all.
    bool recording() const;
    // The station's record (store or JSON Lines), "" when it is off.
    std::string recordPath() const;

    // A new job: fresh ids (`run` shared by the workers of one --parallel run, else the job's
    // own id) and its start row in the store. False with `error` when the row could not be
    // written (the job should not start then).
    bool beginJob(unsigned slot, const std::optional<std::string> &run, int modelIndex, std::string_view modelName,
                  std::string &error);
    // The job's end row (store only): why it ended and its count.
    bool endJob(JobEndReason reason, std::uint32_t count, std::string &error);
    // The ids of the job under way.
    JobIds ids() const;

    enum class Kept {
        Kept,       // every record holds the session
        Absent,     // no record holds it
        LeftBehind, // a record holds it although it is not kept everywhere: not counted
    };
    // Keeps one session in every record, the store first. Anything but Kept comes with
    // `error`, the whole message ("cannot write the store: ...; the job stops and this device
    // is not counted").
    Kept keep(const DeviceOutcome &outcome, std::string &error);
    // The device event as the records keep it: the job's ids added.
    std::string eventJson(const DeviceOutcome &outcome) const;

    // The hub's outcome listener: keep, and on a failure remember the message for
    // lastFailure. True when the session is kept.
    bool operator()(const DeviceOutcome &outcome);
    // The message of the last session that could not be kept in this job ("" when none).
    std::string lastFailure() const;

private:
    mutable std::mutex lock_;
    RecordSettings settings_;
    std::string recordPath_;
    std::unique_ptr<store::Store> store_;
    RecordFile stationLines_; // Windows: the station's record
    RecordFile lines_;        // --record FILE
    JobIds ids_;
    std::optional<int> modelIndex_;
    std::string modelName_;
    std::string lastFailure_;
};

} // namespace kestrel::record
