/*
 * Keeps device outcomes in up to two places: the station's own record, which is a store, or a JSON
 * Lines file on Windows, and an extra JSON Lines file when the settings name one. open() chooses
 * and opens them, beginJob() sets the ids that later events and rows carry, keep() writes one
 * outcome, and endJob() closes the job in the store. A device passes only when every open place
 * took it; otherwise the caller learns whether some record holds it all the same. The public calls
 * take one lock over the settings, ids and last failure.
 */
#include "kestrel/record/Recorder.h"

#include <cstdio>

#include "kestrel/base/Utf.h"
#include "kestrel/record/Json.h"
#include "kestrel/store/Store.h"

namespace kestrel::record {
namespace {

// Rounds toward zero to whole milliseconds: 1.9996 s after the epoch gives 1999. Its callers are
// all compiled out on Windows, hence maybe_unused.
[[maybe_unused]] std::int64_t UnixMs(std::chrono::system_clock::time_point when) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
}

constexpr const char *kNotCounted = "; the job stops and this device is not counted";

} // namespace

// Creates the folders of the station's JSON Lines file (RecordFile creates only the file).
bool MakeRecordFolders(const std::string &file, std::string &error);

// Leaves `lines` at its default, so a caller that wants the extra file sets it afterwards. A
// station without a recordPath gets an empty path, which open() replaces with DefaultRecordPath().
RecordSettings StationRecordSettings(const station::StationConfig &station, std::string program,
                                     std::string programVersion) {
    RecordSettings settings;
    settings.station = station.name;
    settings.line = station.line;
    settings.record = station.record;
    settings.path = station.recordPath.value_or(std::string());
    settings.program = std::move(program);
    settings.programVersion = std::move(programVersion);
    return settings;
}

Recorder::Recorder() = default;
Recorder::~Recorder() = default;

bool Recorder::open(const RecordSettings &settings, std::string &error) {
    std::lock_guard lock(lock_);
    settings_ = settings;
    if (settings_.station.empty())
        settings_.station = station::HostName();
    // Stays empty when `record` is off, so recordPath() names a path only for a station record
    // that was asked for.
    recordPath_.clear();
    if (settings_.record) {
        recordPath_ = settings_.path.empty() ? DefaultRecordPath() : settings_.path;
#ifdef _WIN32
        std::string reason;
        if (!MakeRecordFolders(recordPath_, reason) || !stationLines_.open(recordPath_, reason)) {
            error = "cannot open the record file '" + recordPath_ + "': " + reason;
            return false;
        }
#else
        std::string reason;
        store_ = store::Store::Open(recordPath_, reason);
        if (!store_) {
            error = "cannot open the store: " + reason;
            return false;
        }
#endif
    }
    // Independent of `record`: with that off, this file can be the only place written.
    if (settings_.lines) {
        std::string reason;
        if (!lines_.open(*settings_.lines, reason)) {
            error = "cannot open the record file '" + *settings_.lines + "': " + reason;
            store_.reset();
            return false;
        }
    }
    return true;
}

bool Recorder::recording() const {
    std::lock_guard lock(lock_);
    return store_ || stationLines_.isOpen() || lines_.isOpen();
}

std::string Recorder::recordPath() const {
    std::lock_guard lock(lock_);
    return recordPath_;
}

JobIds Recorder::ids() const {
    std::lock_guard lock(lock_);
    return ids_;
}

std::string Recorder::lastFailure() const {
    std::lock_guard lock(lock_);
    return lastFailure_;
}

bool Recorder::beginJob(unsigned slot, const std::optional<std::string> &run, int modelIndex,
                        std::string_view modelName, std::string &error) {
    std::lock_guard lock(lock_);
    ids_.slot = slot;
    ids_.job = NewJobId();
    // A job started without a run forms a run of its own, named by its job id.
    ids_.run = run.value_or(ids_.job);
    ids_.station = settings_.station;
    ids_.line = settings_.line;
    ids_.programVersion = settings_.programVersion;
    modelIndex_ = modelIndex;
    modelName_ = std::string(modelName);
    lastFailure_.clear();
#ifndef _WIN32
    if (store_) {
        const auto now = std::chrono::system_clock::now();
        // The two empty fields at the end are the end reason and the count, which endJob() fills
        // in its "end" row under the same job id.
        store::JobRow row{ids_.station, ids_.line,       ids_.job,     ids_.run,          ids_.slot,
                          "start",      Rfc3339Utc(now), UnixMs(now),  settings_.program, settings_.programVersion,
                          modelIndex_,  modelName_,      std::nullopt, std::nullopt};
        std::string reason;
        if (store_->insertJob(row, reason) == store::Insert::Failed) {
            error = "cannot write the store: " + reason;
            return false;
        }
    }
#else
    (void)error; // the JSON Lines hold no job rows
#endif
    return true;
}

bool Recorder::endJob(JobEndReason reason, std::uint32_t count, std::string &error) {
    std::lock_guard lock(lock_);
#ifndef _WIN32
    // An empty job id means no beginJob() came before; there is no job to close, so nothing is
    // written and the call succeeds.
    if (store_ && !ids_.job.empty()) {
        const auto now = std::chrono::system_clock::now();
        store::JobRow row{ids_.station,
                          ids_.line,
                          ids_.job,
                          ids_.run,
                          ids_.slot,
                          "end",
                          Rfc3339Utc(now),
                          UnixMs(now),
                          settings_.program,
                          settings_.programVersion,
                          modelIndex_,
                          modelName_,
                          std::string(JobEndName(reason)),
                          count};
        std::string why;
        if (store_->insertJob(row, why) == store::Insert::Failed) {
            error = "cannot write the store: " + why;
            return false;
        }
    }
#else
    (void)reason;
    (void)count;
    (void)error;
#endif
    return true;
}

// Gives the text keep() stores for the same outcome, provided no beginJob() changes the ids in
// between.
std::string Recorder::eventJson(const DeviceOutcome &outcome) const {
    std::lock_guard lock(lock_);
    return WithJobIds(DeviceEventJson(outcome), ids_);
}

// Writes to the store first, then the files, and stops at the first failure. Absent means no
// record holds the device; LeftBehind means at least one does although it is not counted.
Recorder::Kept Recorder::keep(const DeviceOutcome &outcome, std::string &error) {
    std::lock_guard lock(lock_);
    // Built here and not through eventJson(), which takes lock_ itself.
    const std::string event = WithJobIds(DeviceEventJson(outcome), ids_);
    bool heldSomewhere = false;
    // Reads heldSomewhere at the moment of failure, so the same error gives Absent before the
    // first successful write and LeftBehind after it.
    auto failed = [&](const std::string &what) {
        error = what +
                (heldSomewhere ? "; a record holds this device, which is not counted; the job stops" : kNotCounted);
        return heldSomewhere ? Kept::LeftBehind : Kept::Absent;
    };
#ifndef _WIN32
    if (store_) {
        const OutcomeClass kind = ClassifyOutcome(outcome);
        store::SessionRow row;
        row.station = ids_.station;
        row.line = ids_.line;
        row.job = ids_.job;
        row.session = outcome.session;
        row.run = ids_.run;
        row.slot = ids_.slot;
        row.programVersion = ids_.programVersion;
        // Both forms of the time come from `ended`, so the text and the milliseconds name the same
        // instant.
        row.time = Rfc3339Utc(outcome.ended);
        row.timeMs = UnixMs(outcome.ended);
        row.durationMs = outcome.duration.count();
        row.modelIndex = outcome.modelRow;
        row.modelName = std::string(outcome.modelName);
        row.link = outcome.link == LinkMode::Wireless ? "wireless" : "wired";
        row.result = std::string(kind.result);
        if (!kind.reason.empty())
            row.reason = std::string(kind.reason);
        row.counted = outcome.counted;
        row.count = outcome.count;
        if (outcome.identity) {
            std::string hex;
            for (std::uint8_t byte : *outcome.identity) {
                // Two hex digits and the terminating zero: bytes 0x0A, 0xFF become "0AFF".
                char pair[3];
                std::snprintf(pair, sizeof pair, "%02X", unsigned(byte));
                hex += pair;
            }
            row.identity = hex;
        }
        row.verified = outcome.reported.verified;
        row.textsJson = "[";
        for (std::size_t i = 0; i < outcome.texts.size(); ++i)
            row.textsJson += (i ? "," : "") + JsonString(Utf8FromUtf16(outcome.texts[i]));
        row.textsJson += "]";
        // The row holds the same event as the files, without the line end they add.
        row.eventJson = event;
        std::string reason;
        if (store_->insertSession(row, reason) == store::Insert::Failed)
            return failed("cannot write the store: " + reason);
        heldSomewhere = true;
    }
#endif
    // The paths serve only the error messages. A file that open() did not open is passed over, as
    // stationLines_ is outside Windows.
    for (auto [file, path] :
         {std::pair{&stationLines_, recordPath_}, std::pair{&lines_, settings_.lines.value_or(std::string())}}) {
        if (!file->isOpen())
            continue;
        std::string reason;
        const RecordFile::Append appended = file->append(event + "\n", reason);
        if (appended == RecordFile::Append::Kept) {
            heldSomewhere = true;
            continue;
        }
        // Not left to failed(): this file itself holds something of the line, so the answer is
        // LeftBehind even when no earlier write succeeded.
        if (appended == RecordFile::Append::LeftBehind) {
            error = "cannot write the record file '" + path + "': " + reason +
                    "; the file holds a line for this device, which is not counted; the job stops";
            return Kept::LeftBehind;
        }
        // This file holds nothing, so the earlier writes decide: station file kept and extra file
        // refused gives LeftBehind.
        return failed("cannot write the record file '" + path + "': " + reason);
    }
    // Also reached when no place is open, so a recorder with recording off lets every device pass.
    return Kept::Kept;
}

bool Recorder::operator()(const DeviceOutcome &outcome) {
    std::string error;
    if (keep(outcome, error) == Kept::Kept)
        return true;
    // keep() has released lock_ by now, so it can be taken again. The failure text stays until the
    // next beginJob() clears it or another failure replaces it; a later success leaves it.
    std::lock_guard lock(lock_);
    lastFailure_ = error;
    return false;
}

} // namespace kestrel::record
