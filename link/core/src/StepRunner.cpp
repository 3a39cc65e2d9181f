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

std::optional<SessionStep> RunSteps(const LinkSteps &steps, Session &session) {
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
        if (!(steps.*stage.run)(session))
            return stage.step;
    }
    session.storeStatus(0);
    if (!steps.WriteImage(session))
        return SessionStep::WriteImage;
    if (!steps.WriteConfigPage(session))
        return SessionStep::WriteConfigPage;
    session.storeStatus(100);
    steps.FinishSession(session);
    return std::nullopt;
}

} // namespace kestrel
