#include "kestrel/sim/uhid/ScannerCheck.h"

#include <cstdio>

#include <map>
#include <vector>

#include "kestrel/firmware/ImageKeystream.h"
#include "kestrel/job/Hub.h"
#include "kestrel/job/MemoryWindow.h"

namespace kestrel::sim {
namespace {

std::string difference(const char *what, std::uint32_t address, unsigned expected, unsigned found) {
    char line[160];
    std::snprintf(line, sizeof line, "%s differs at 0x%08X: expected 0x%02X, found 0x%02X", what, unsigned(address),
                  expected, found);
    return line;
}

// Entry points that are never called, so the hub sees a bound library and loads none.
LinkFunctions unusedLink() {
    LinkFunctions link;
    link.OpenIndex = [](std::uint32_t, std::uint32_t, std::uint32_t) -> std::uint32_t { return 0; };
    link.Close = []() -> std::uint32_t { return 0; };
    link.SetSndTimeOut = [](std::uint32_t) -> std::uint32_t { return 0; };
    link.SetRcvTimeOut = link.SetSndTimeOut;
    link.SndData = [](std::uint8_t *, std::uint32_t) -> std::uint32_t { return 0; };
    link.RcvData = link.SndData;
    link.SetRep = link.SndData;
    link.GetRep = link.SndData;
    link.GetErrorCode = link.Close;
    return link;
}

} // namespace

std::string describeWirelessMismatch(const WirelessScanner &scanner, std::uint8_t imageIndex) {
    const std::vector<std::uint8_t> flash = scanner.flash();
    auto at = [&](std::uint32_t address) -> int { return address < flash.size() ? flash[address] : -1; };

    const ImageRecord &image = imageTable()[imageIndex];
    ImageStream stream(image, LinkMode::Wireless);
    while (stream.offset() < stream.firmwareEnd()) {
        StreamByte expected = stream.nextByte();
        int found = at(expected.address);
        if (found != expected.value)
            return difference("firmware", expected.address, expected.value, unsigned(found & 0xFFFF));
    }

    const auto identity = scanner.identity();
    ConfigPageRequest request;
    request.imageIndex = imageIndex;
    request.linkMode = LinkMode::Wireless;
    request.useDefaults = true;
    request.deviceIdentity = identity.data();
    ConfigPage page{};
    buildConfigPage(request, page);
    for (std::uint32_t i = 0; i < kWirelessPageBytes; ++i) {
        int found = at(image.configBase + i);
        if (found != page[i])
            return difference("configuration page", image.configBase + i, page[i], unsigned(found & 0xFFFF));
    }
    return {};
}

ConfigPage startValuesPage(int modelRow) {
    MemoryWindow window; // the hub fills the controls as the dialog's initialisation does
    Hub hub(window);
    hub.UseLinkFunctions(unusedLink()); // no comm: only the page is wanted
    hub.InitialiseControls(0);
    window.setSelection(IDC_MODEL, modelRow);
    hub.OnModelChange();
    const ModelRecord &model = hub.selectedModelRow();
    ConfigPageRequest request;
    request.imageIndex = model.imageIndex;
    request.linkMode = LinkMode(model.linkMode);
    request.useDefaults = hub.useDefaultsChecked();
    request.applySettings = [&hub](ConfigPage &page, const SetterRow &row) { hub.applySettings(page, row); };
    ConfigPage page{};
    buildConfigPage(request, page);
    return page;
}

std::string describeImageMismatch(const ScannerBootloader &scanner, const ModelRecord &model, const ConfigPage &page) {
    const std::vector<std::uint8_t> flash = scanner.flash();
    auto at = [&](std::uint32_t address) -> int {
        if (address < kScannerFlashBase || address - kScannerFlashBase >= flash.size())
            return -1;
        return flash[address - kScannerFlashBase];
    };

    const ImageRecord &image = imageTable()[model.imageIndex];
    ImageStream stream(image, LinkMode(model.linkMode));
    while (stream.offset() < stream.firmwareEnd()) {
        StreamByte expected = stream.nextByte();
        int found = at(expected.address);
        if (found != expected.value)
            return difference("firmware", expected.address, expected.value, unsigned(found & 0xFFFF));
    }

    for (std::uint32_t i = 0; i < page.size(); ++i) {
        int found = at(image.configBase + i);
        if (found != page[i])
            return difference("configuration page", image.configBase + i, page[i], unsigned(found & 0xFFFF));
    }
    return {};
}

} // namespace kestrel::sim
