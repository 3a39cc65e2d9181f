// The order of one device session's steps, written once: the job, the test harnesses, the VM
// client and the fuzzers run a step table through RunSteps and learn which step failed. Job
// thread (or the caller's own thread, for a Session of its own).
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

// Runs `steps` over `session` in order, each only after the previous one succeeded: stores
// Progress 0 before WriteImage and 100 after WriteConfigPage, and ends with FinishSession,
// whose result nobody examines. Returns the step that failed, or nothing when every step up
// to WriteConfigPage succeeded (the device is updated). Opens and closes nothing.
std::optional<SessionStep> RunSteps(const LinkSteps &steps, Session &session);

} // namespace kestrel
