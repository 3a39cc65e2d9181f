/*
 * Checks that a simulated scanner's flash holds what an update should have left there, by
 * generating the expected bytes again and comparing address by address. Both checks walk an
 * ImageStream to the end of the firmware, then compare the configuration page at the image's
 * configBase; they return the first difference as text, or an empty string when everything agrees.
 * The wired check is handed its page, which StartValuesPage can build, while the wireless one
 * builds its own from the scanner's identity.
 */
#include "kestrel/sim/uhid/ScannerCheck.h"

#include <cstdio>

#include <vector>

#include "kestrel/firmware/ImageKeystream.h"

namespace kestrel::sim {
namespace {

std::string Difference(const char *what, std::uint32_t address, unsigned expected, unsigned found) {
    char line[160];
    std::snprintf(line, sizeof line, "%s differs at 0x%08X: expected 0x%02X, found 0x%02X", what, unsigned(address),
                  expected, found);
    return line;
}

} // namespace

std::string DescribeWirelessMismatch(const WirelessScanner &scanner, std::uint8_t imageIndex) {
    const std::vector<std::uint8_t> flash = scanner.flash();
    // Returns int so that -1, for an address outside the flash, can never equal an expected byte;
    // masked below, it prints as 0xFFFF, distinct from a stored 0xFF.
    auto at = [&](std::uint32_t address) -> int { return address < flash.size() ? flash[address] : -1; };

    const ImageRecord &image = ImageTable()[imageIndex];
    ImageStream stream(image, LinkMode::Wireless);
    while (stream.offset() < stream.firmwareEnd()) {
        StreamByte expected = stream.nextByte();
        int found = at(expected.address);
        if (found != expected.value)
            return Difference("firmware", expected.address, expected.value, unsigned(found & 0xFFFF));
    }

    const auto identity = scanner.identity();
    ConfigPageRequest request;
    request.imageIndex = imageIndex;
    request.linkMode = LinkMode::Wireless;
    request.useDefaults = true;
    // The request takes a bare pointer, so identity has to outlive the buildConfigPage call.
    request.deviceIdentity = identity.data();
    ConfigPage page{};
    buildConfigPage(request, page);
    for (std::uint32_t i = 0; i < kWirelessPageBytes; ++i) {
        int found = at(image.configBase + i);
        if (found != page[i])
            return Difference("configuration page", image.configBase + i, page[i], unsigned(found & 0xFFFF));
    }
    return {};
}

ConfigPage StartValuesPage(int modelRow) {
    // modelRow must name an existing model, since the pointer is dereferenced at once; RunScanner
    // tests the row first.
    const ModelRecord &model = *ModelAt(modelRow);
    ConfigPageRequest request;
    request.imageIndex = model.imageIndex;
    request.linkMode = LinkMode(model.linkMode);
    request.useDefaults = true; // the window starts with the use-defaults box ticked
    ConfigPage page{};
    buildConfigPage(request, page);
    return page;
}

std::string DescribeImageMismatch(const ScannerBootloader &scanner, const ModelRecord &model, const ConfigPage &page) {
    const std::vector<std::uint8_t> flash = scanner.flash();
    auto at = [&](std::uint32_t address) -> int {
        // This flash starts at kScannerFlashBase, so indexes are relative to it; testing the lower
        // bound first keeps the unsigned subtraction from wrapping.
        if (address < kScannerFlashBase || address - kScannerFlashBase >= flash.size())
            return -1;
        return flash[address - kScannerFlashBase];
    };

    const ImageRecord &image = ImageTable()[model.imageIndex];
    ImageStream stream(image, LinkMode(model.linkMode));
    while (stream.offset() < stream.firmwareEnd()) {
        StreamByte expected = stream.nextByte();
        int found = at(expected.address);
        if (found != expected.value)
            return Difference("firmware", expected.address, expected.value, unsigned(found & 0xFFFF));
    }

    for (std::uint32_t i = 0; i < page.size(); ++i) {
        int found = at(image.configBase + i);
        if (found != page[i])
            return Difference("configuration page", image.configBase + i, page[i], unsigned(found & 0xFFFF));
    }
    return {};
}

} // namespace kestrel::sim
