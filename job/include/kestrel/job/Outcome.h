// What a job did, as data: what pressing start did, why a job ended, and one record per
// device session with the step that failed, the operator texts, what the device reported and
// whether it was counted. Front ends read these instead of watching the window's captions.
// Plain values; any thread.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestrel/firmware/Catalogue.h"
#include "kestrel/firmware/ConfigPage.h"
#include "kestrel/link/Session.h"
#include "kestrel/link/StepRunner.h"
#include "kestrel/link/SystemError.h"

namespace kestrel {

// What pressing the start/stop button did.
enum class StartResult {
    Started,
    StopRequested, // a job was running: it stops after the session under way
    Refused,       // the settings check refused; `text` is its message
    NoComm,        // comm or one of its entry points is missing: nothing started
    Damaged,       // the job started and found the built-in images damaged (it has ended)
};
struct StartOutcome {
    StartResult result = StartResult::Refused;
    std::u16string text;
};

// Why the last job ended (None while no job has ended or been refused yet).
enum class JobEndReason { None, Devices, Stopped, TimeOut, Failure, Damaged, Refused, NoComm };
struct JobEnd {
    JobEndReason reason = JobEndReason::None;
    std::u16string text; // Failure: the message the job ended on; Refused: the refusal
};
// "devices", "stopped", "timeout", "failure", "damaged", "refused", "no-comm" ("" for None).
std::string_view JobEndName(JobEndReason reason);

// One field of a configuration page as a setter of the selected row writes it, read back
// from a page: its name ("version_text", "production_date", "beep_hz", "beep_ms",
// "interface", "baud", "language", "long_press"), its page offset and its value (a number, or
// the text of the version).
struct PageField {
    std::string_view name;
    std::uint32_t offset = 0;
    std::uint32_t number = 0;
    std::optional<std::string> text; // version_text: the bytes, ISO 8859-1, as UTF-8
};
// The fields the row's setters write, where `page` (as read, 1024 or 512 bytes) holds them;
// the offsets are the setters' own, found by letting each write a blank page. Pure.
std::vector<PageField> DecodePageFields(const SetterRow &row, LinkMode link, std::span<const std::uint8_t> page);

// One device session: a session that opened the link's device and reached a scanner or the
// receiver (a wired poll that found nothing, a job without receiver and a stop during the
// device search are none).
struct DeviceOutcome {
    unsigned session = 0; // 1-based within the job
    int modelRow = 0;
    std::string_view modelName;
    LinkMode link = LinkMode::Wired;
    bool configOnly = false; // the config-only box during the session
    // What failed, as the step runner returned it with the reason the job's reaction or the
    // hub named where the step did not (always named); none: the device was updated.
    std::optional<StepFailure> failure;
    // What comm said about the failed call (GetErrorCode, asked before Close); none when no
    // call failed.
    std::optional<SystemError> systemError;
    std::vector<std::u16string> texts;                    // operator texts of the session, in order
    DeviceReport reported;                                // what the device said, what was written
    std::optional<std::array<std::uint8_t, 12>> identity; // wireless, once read or drawn
    std::uint32_t firmwareBytes = 0;                      // deciphered firmware bytes written
    std::uint32_t firmwareCrc = 0;                        // ImageCrc of those bytes
    bool counted = false;
    bool inspected = false;                      // --inspect: read, nothing written; never counted
    std::vector<PageField> pageFields;           // an inspection's page, decoded
    std::uint32_t count = 0;                     // m_count after the session
    std::chrono::system_clock::time_point ended; // when the last step returned
    std::chrono::milliseconds duration{0};       // from the open to then
};

// The result of a session and the stable code of why, from its failure record alone (the
// codes front ends print and scripts read; never translated).
struct OutcomeClass {
    std::string_view result; // "updated", "config-only", "up-to-date", "refused", "failed", "inspected"
    std::string_view reason; // "" for "updated"
};
OutcomeClass ClassifyOutcome(const DeviceOutcome &outcome);

} // namespace kestrel
