// The order of one device session's steps, written once: the job, the test harnesses, the VM
// client and the fuzzers run a step table through RunSteps and learn what failed. Job thread
// (or the caller's own thread, for a Session of its own).
#pragma once

#include <cstdint>
#include <optional>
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
};

// Runs `steps` over `session` in order, each only after the previous one succeeded: stores
// Progress 0 before WriteImage and 100 after WriteConfigPage, and ends with FinishSession,
// whose result nobody examines. Returns what failed, or nothing when every step up to
// WriteConfigPage succeeded (the device is updated). Opens and closes nothing.
std::optional<StepFailure> RunSteps(const LinkSteps &steps, Session &session);

} // namespace kestrel
