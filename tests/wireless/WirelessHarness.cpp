#include "WirelessHarness.h"

#include "kestrel/firmware/ImageKeystream.h"

namespace kestrel::wltest {

std::string runWirelessSession(Session &session) {
    const LinkSteps &steps = wirelessSteps();
    session.m_log.clear();
    if (!steps.CheckReceiver(session))
        return "CheckReceiver";
    if (!steps.Handshake(session))
        return "Handshake";
    if (!steps.CheckDeviceAnswer(session))
        return "CheckDeviceAnswer";
    if (!steps.VersionGate(session))
        return "VersionGate";
    if (!steps.EraseFlash(session))
        return "EraseFlash";
    session.storeStatus(0);
    if (!steps.WriteImage(session))
        return "WriteImage";
    if (!steps.WriteConfigPage(session))
        return "WriteConfigPage";
    session.storeStatus(100);
    steps.FinishSession(session);
    return "";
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
    request.deviceIdentity = identity.data();
    request.applySettings = [&session](ConfigPage &page, const SetterRow &row) { session.applySettings(page, row); };
    ConfigPage page;
    buildConfigPage(request, page);
    return page;
}

} // namespace kestrel::wltest
