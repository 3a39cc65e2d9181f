/*
 * Drives the wireless steps for the tests and rebuilds from the image table the firmware and
 * configuration page a scanner should hold afterwards, so that both can be compared with its
 * flash.
 */
#include "WirelessHarness.h"

#include "kestrel/firmware/ImageKeystream.h"
#include "kestrel/link/StepRunner.h"

namespace kestrel::wltest {

std::string runWirelessSession(Session &session) {
    // Only the log starts afresh; m_jobOk and the other session fields carry over into a second
    // run.
    session.m_log.clear();
    const std::optional<StepFailure> failed = RunSteps(WirelessSteps(), session);
    return failed ? std::string(StepName(failed->step)) : std::string();
}

std::vector<std::uint8_t> decipheredFirmware(const ImageRecord &image) {
    ImageStream stream(image, LinkMode::Wireless);
    std::vector<std::uint8_t> bytes(stream.firmwareEnd());
    stream.nextBytes(bytes.data(), bytes.size());
    return bytes;
}

ConfigPage expectedPage(Session &session, const std::array<std::uint8_t, 12> &identity) {
    ConfigPageRequest request;
    request.imageIndex = session.selectedModelRecord().imageIndex;
    request.linkMode = LinkMode::Wireless;
    request.useDefaults = session.useDefaultsChecked();
    // The request borrows this pointer, so identity must outlive the buildConfigPage call.
    request.deviceIdentity = identity.data();
    request.applySettings = [&session](ConfigPage &page, const SetterRow &row) { session.applySettings(page, row); };
    ConfigPage page;
    buildConfigPage(request, page);
    return page;
}

} // namespace kestrel::wltest
