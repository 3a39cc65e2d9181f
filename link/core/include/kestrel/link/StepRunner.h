// The order of one device session's steps, written once: the job, the test harnesses, the VM
// client and the fuzzers run a step table through RunSteps and learn what failed. Job thread
// (or the caller's own thread, for a Session of its own).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include "kestrel/link/LinkSteps.h"
#include "kestrel/link/Session.h"

namespace kestrel {

// The steps of a session, in the order they run.
enum class SessionStep : std::uint8_t {
    CheckReceiver,
    Handshake,
    CheckDeviceAnswer,
    VersionGate,
    EraseFlash,
    WriteImage,
    WriteConfigPage,
    FinishSession,
    VerifyWritten, // --verify: the read-back between the page write and the finish
    Inspect,       // --inspect: the reads in place of the gate, the erase and the writes
};

// The step's name as the protocol documents spell it ("VersionGate").
std::string_view StepName(SessionStep step);

// What ended a session short of an update.
struct StepFailure {
    SessionStep step = SessionStep::CheckReceiver;
    std::optional<Reason> reason; // as the step named it; none: the step did not say
    // The step's last comm call, when that call failed; none when the step ended on what a
    // device or receiver said (and always for a reason whose result is not "failed").
    std::optional<CommFailure> call;
    // comm's code for that call (GetErrorCode), asked at once where a later call of the session
    // replaces it: the finish sent after a failed read-back. None: ask comm, nothing came since.
    std::optional<std::uint32_t> errorCode;
};

// Runs `steps` over `session` in order, each only after the previous one succeeded: stores
// Progress 0 before WriteImage and 100 after WriteConfigPage, and ends with FinishSession,
// whose result nobody examines. Returns what failed, or nothing when every step up to
// WriteConfigPage succeeded (the device is updated). Opens and closes nothing.
std::optional<StepFailure> RunSteps(const LinkSteps &steps, Session &session);
// The same order with `verify` (when set) run after Progress 100 and before FinishSession:
// its failure is the session's (reason, comm call and, for a failed call, comm's code, all as
// it left them), and the finish is still sent.
std::optional<StepFailure> RunSteps(const LinkSteps &steps, Session &session,
                                    const std::function<bool(Session &)> &verify);

// An inspection (--inspect): CheckReceiver, Handshake, CheckDeviceAnswer, then `inspect`
// in place of the version gate, the erase and the writes, then FinishSession (only after an
// inspection that succeeded). Nothing is erased or written; no Progress value is stored.
std::optional<StepFailure> RunInspection(const LinkSteps &steps, Session &session,
                                         const std::function<bool(Session &)> &inspect);

// What an inspection reads: the firmware area (its first firmwareBytes compared with what
// `catalogue` yields, in order) and the page (compared with `expectedPage`), `chunk` bytes at
// most per read. Fills m_report.inspection; a failed read fails with InspectReadFailed. The
// caller reads the device's own words (information block, identity) first. Job thread.
struct InspectionPlan {
    std::uint32_t firmwareAddress = 0;
    std::uint32_t firmwareAreaBytes = 0;
    std::uint32_t firmwareBytes = 0; // at most firmwareAreaBytes
    std::function<void(std::uint8_t *, std::uint32_t)> catalogue;
    std::uint32_t pageAddress = 0;
    std::span<const std::uint8_t> expectedPage; // the bytes an update writes there
};
bool InspectMemory(Session &session, const InspectionPlan &plan, std::uint32_t chunk,
                   const std::function<bool(std::uint8_t *, std::uint32_t, std::uint32_t)> &read);

// One range a session wrote, for the read-back: `bytes` bytes from device address `address`;
// `expected` puts the next n bytes written there into its buffer (called in address order).
struct WrittenRange {
    std::uint32_t address = 0;
    std::uint32_t bytes = 0;
    std::function<void(std::uint8_t *, std::uint32_t)> expected;
};
// Reads the ranges back with `read` (destination, address, length), `chunk` bytes at most per
// read, and compares every byte. Stores the percentage read (m_verifyPercent, then
// StatusCode::VerifyProgress) after each read, 100 when all matched; fills m_report's
// verify fields. On a difference or a failed read it logs "校验失败 0x%08X\r\n" with the
// address and fails with VerifyMismatch or VerifyReadFailed. Job thread.
bool ReadBackWritten(Session &session, std::span<const WrittenRange> ranges, std::uint32_t chunk,
                     const std::function<bool(std::uint8_t *, std::uint32_t, std::uint32_t)> &read);

} // namespace kestrel
