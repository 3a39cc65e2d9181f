#include "kestrel/link/StepRunner.h"

#include <array>

namespace kestrel {

std::string_view StepName(SessionStep step) {
    static constexpr std::array<std::string_view, 8> kNames = {
        "CheckReceiver", "Handshake",  "CheckDeviceAnswer", "VersionGate",
        "EraseFlash",    "WriteImage", "WriteConfigPage",   "FinishSession",
    };
    const auto index = static_cast<std::size_t>(step);
    return index < kNames.size() ? kNames[index] : std::string_view("?");
}

namespace {

bool Run(bool (*step)(Session &), Session &session) {
    session.m_reason.reset();
    session.m_failedCall.reset();
    return step(session);
}

StepFailure FailureOf(SessionStep step, Session &session) {
    StepFailure failure{step, session.m_reason, session.m_failedCall};
    // A verdict of the device ended the session, whatever a call after it did (the finish
    // after an up-to-date answer goes unanswered).
    if (failure.reason && ReasonOf(*failure.reason).result != SessionResult::Failed)
        failure.call.reset();
    return failure;
}

} // namespace

std::optional<StepFailure> RunSteps(const LinkSteps &steps, Session &session) {
    struct Stage {
        SessionStep step;
        bool (*LinkSteps::*run)(Session &);
    };
    static constexpr Stage kBeforeWrite[] = {
        {SessionStep::CheckReceiver, &LinkSteps::CheckReceiver},
        {SessionStep::Handshake, &LinkSteps::Handshake},
        {SessionStep::CheckDeviceAnswer, &LinkSteps::CheckDeviceAnswer},
        {SessionStep::VersionGate, &LinkSteps::VersionGate},
        {SessionStep::EraseFlash, &LinkSteps::EraseFlash},
    };
    for (const Stage &stage : kBeforeWrite) {
        if (!Run(steps.*stage.run, session))
            return FailureOf(stage.step, session);
    }
    session.storeStatus(0);
    if (!Run(steps.WriteImage, session))
        return FailureOf(SessionStep::WriteImage, session);
    if (!Run(steps.WriteConfigPage, session))
        return FailureOf(SessionStep::WriteConfigPage, session);
    session.storeStatus(100);
    steps.FinishSession(session);
    return std::nullopt;
}

} // namespace kestrel
