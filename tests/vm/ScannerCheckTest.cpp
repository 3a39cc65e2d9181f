// The VM's verdict on a whole update rests on these checks: they must name the first byte a
// device holds wrongly, and accept a device that holds exactly the image and the page.
#include <gtest/gtest.h>

#include <vector>

#include "kestrel/firmware/ImageKeystream.h"
#include "kestrel/sim/uhid/ScannerCheck.h"

namespace {

using namespace kestrel;
using namespace kestrel::sim;

// Fills simulated scanners in stages and checks that the mismatch text follows: first the
// firmware, then the configuration page, then nothing. writeFirmware() takes a row's firmware from
// the image stream and stores it at the address the stream reports, for wired and wireless devices
// alike. Each test ends with a one-byte difference, to show that a nearly correct page is still
// refused.
template <typename Device>
void writeFirmware(Device &device, const ImageRecord &image, LinkMode mode) {
    ImageStream stream(image, mode);
    std::vector<std::uint8_t> bytes(stream.firmwareEnd());
    // One call fills the whole buffer and returns the address its first byte belongs to.
    const std::uint32_t start = stream.nextBytes(bytes.data(), bytes.size());
    device.writeFlash(start, bytes);
}

TEST(ScannerCheck, WiredDeviceMustHoldTheFirmwareAndThePage) {
    const ModelRecord &model = *ModelAt(0);
    const ImageRecord &image = ImageTable()[model.imageIndex];
    const ConfigPage page = StartValuesPage(0);

    ScannerBootloader scanner;
    EXPECT_NE(DescribeImageMismatch(scanner, model, page).find("firmware differs at 0x08000C00"), std::string::npos);

    writeFirmware(scanner, image, LinkMode::Wired);
    // With the firmware in place, the complaint must move on to the page.
    EXPECT_NE(DescribeImageMismatch(scanner, model, page).find("configuration page"), std::string::npos);

    scanner.writeFlash(image.configBase, page);
    EXPECT_EQ(DescribeImageMismatch(scanner, model, page), "");

    ConfigPage other = page;
    // The expected page changes, not the device. One flipped bit at offset 0x100 must be reported
    // as configBase + 0x100.
    other[0x100] ^= 0x01;
    char where[16];
    std::snprintf(where, sizeof where, "0x%08X", unsigned(image.configBase + 0x100));
    EXPECT_NE(DescribeImageMismatch(scanner, model, other).find(where), std::string::npos);
}

TEST(ScannerCheck, WirelessDeviceMustHoldTheFirmwareAndThePageWithItsIdentity) {
    constexpr std::uint8_t kImageRow = 13;
    const ImageRecord &image = ImageTable()[kImageRow];
    WirelessScanner scanner;
    EXPECT_NE(DescribeWirelessMismatch(scanner, kImageRow).find("firmware"), std::string::npos);

    writeFirmware(scanner, image, LinkMode::Wireless);
    const std::array<std::uint8_t, 12> identity{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    ConfigPageRequest request;
    request.imageIndex = kImageRow;
    request.linkMode = LinkMode::Wireless;
    // The request keeps a pointer, so `identity` must live until the page is built.
    request.deviceIdentity = identity.data();
    ConfigPage page{};
    buildConfigPage(request, page);
    scanner.writeFlash(image.configBase, std::span<const std::uint8_t>(page).first(kWirelessPageBytes));
    EXPECT_EQ(DescribeWirelessMismatch(scanner, kImageRow), "");

    const std::uint8_t changed[] = {0x77};
    // The byte just before the identity: accepting a device's own identity must not excuse its
    // neighbours.
    scanner.writeFlash(kWirelessIdentityAddress - 1, changed);
    EXPECT_NE(DescribeWirelessMismatch(scanner, kImageRow).find("configuration page"), std::string::npos);
}

} // namespace
