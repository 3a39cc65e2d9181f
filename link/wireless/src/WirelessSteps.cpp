// The Wireless step table the job runs for a model whose link mode is Wireless.
#include "kestrel/link/LinkSteps.h"
#include "kestrel/link/WirelessLink.h"

namespace kestrel {

namespace {

// The device-answer probe belongs to the wired bootloader; over the radio the handshake
// already proved the keystream.
bool NoDeviceAnswerCheck(Session &) { return true; }

void FinishWithoutResult(Session &session) { wireless::FinishSession(session); }

} // namespace

const LinkSteps &WirelessSteps() {
    static const LinkSteps steps{
        &wireless::CheckReceiver, &wireless::Handshake,  &NoDeviceAnswerCheck,       &wireless::VersionGate,
        &wireless::EraseFlash,    &wireless::WriteImage, &wireless::WriteConfigPage, &FinishWithoutResult,
    };
    return steps;
}

} // namespace kestrel
