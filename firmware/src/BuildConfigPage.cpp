/*
 * Builds one configuration page along one of two paths: the tail of the deciphered image, or the
 * row's template patched by its setters. Either path starts from a page full of 0xFF, and a
 * wireless identity goes in last so neither path can overwrite it.
 */
#include <algorithm>
#include <cstring>

#include "kestrel/firmware/ConfigPage.h"
#include "kestrel/firmware/ImageKeystream.h"

namespace kestrel {

namespace {
// Where a wireless job's device identity goes, in both paths.
constexpr std::size_t kDeviceIdentityOffset = 0x1F0;
constexpr std::size_t kDeviceIdentityBytes = 12;
} // namespace

void buildConfigPage(const ConfigPageRequest &request, ConfigPage &page) {
    page.fill(0xFF);
    if (request.imageIndex < kImageCount) {
        const ImageRecord &image = ImageTable()[request.imageIndex];
        const SetterRow &row = SetterTable()[request.imageIndex];
        if (request.useDefaults) {
            ImageStream stream(image, request.linkMode);
            const std::uint32_t start = stream.startAddress();
            // Bytes after the page's last byte cannot reach it, so deciphering stops there.
            std::uint64_t end = image.length;
            // Example: start 0x08000C00 and base 0x0800F000 give 0xE400 + 0x400 = 0xE800 bytes to
            // decipher, unless the image is shorter.
            if (image.configBase >= start)
                end = std::min<std::uint64_t>(end, std::uint64_t(image.configBase - start) + kConfigPageBytes);
            // Each stored byte feeds the keystream register, so bytes ahead of the page must be
            // deciphered too and then dropped.
            for (std::uint64_t offset = 0; offset < end; ++offset) {
                const StreamByte byte = stream.nextByte();
                const std::uint32_t pageOffset = byte.address - image.configBase;
                if (byte.address >= image.configBase && pageOffset < kConfigPageBytes)
                    page[pageOffset] = byte.value;
            }
        } else {
            // The template comes first because the setters patch words and follow addresses that
            // it writes.
            if (row.initTemplate)
                row.initTemplate(page);
            if (row.setHeader)
                row.setHeader(page, 255);
            if (request.applySettings)
                request.applySettings(page, row);
        }
    }
    if (request.linkMode == LinkMode::Wireless && request.deviceIdentity)
        std::memcpy(page.data() + kDeviceIdentityOffset, request.deviceIdentity, kDeviceIdentityBytes);
}

} // namespace kestrel
