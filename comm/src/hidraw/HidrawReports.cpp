/*
 * Converts hidraw identity fields, version text and input reports into the layouts comm uses, with
 * no I/O or shared state. A descriptor scan tells whether a device numbers its reports, and report
 * delivery takes such a flag to decide whether a zero ID byte must be added.
 */
#include "comm/hidraw/HidrawReports.h"

#include <cstdlib>
#include <cstring>

namespace kestrel::comm::hidraw {

Attributes AttributesFrom(const RawIdentity &raw, std::uint16_t bcdDevice) {
    Attributes attributes;
    attributes.vendorId = static_cast<std::uint16_t>(raw.vendor);
    attributes.productId = static_cast<std::uint16_t>(raw.product);
    attributes.versionNumber = bcdDevice;
    return attributes;
}

std::uint16_t ParseBcdDevice(const char *text) {
    if (!text)
        return 0;
    char *end = nullptr;
    const unsigned long value = std::strtoul(text, &end, 16);
    // No hex digits leaves `end` at `text`. Trailing characters are ignored, so "0200\n" gives
    // 0x0200.
    if (end == text || value > 0xFFFFu)
        return 0;
    return static_cast<std::uint16_t>(value);
}

bool DeclaresReportIds(const std::uint8_t *descriptor, std::size_t length) {
    constexpr std::uint8_t kLongItem = 0xFE;
    constexpr std::uint8_t kReportIdPrefix = 0x84; // tag 8, type global, size bits masked off
    std::size_t at = 0;
    while (at < length) {
        const std::uint8_t prefix = descriptor[at];
        if (prefix == kLongItem) {
            if (at + 1 >= length)
                return false;
            // A long item has a prefix, a size byte and a tag byte before its data.
            at += 3u + descriptor[at + 1];
            continue;
        }
        const std::size_t sizeCode = prefix & 0x03u;
        // Size code 3 means four data bytes. Skipping data exactly keeps a data byte of 0x85 from
        // passing for a Report ID prefix.
        const std::size_t dataBytes = sizeCode == 3 ? 4 : sizeCode;
        if ((prefix & 0xFCu) == kReportIdPrefix)
            return true;
        at += 1 + dataBytes;
    }
    return false;
}

std::uint32_t DeliverInputReport(const std::uint8_t *raw, std::size_t received, bool numbered, std::uint8_t *out,
                                 std::uint32_t capacity) {
    if (capacity == 0)
        return 0;
    std::size_t stored = 0;
    if (!numbered)
        out[stored++] = 0;
    // Excess bytes are dropped: an unnumbered 64-byte report with capacity 64 delivers the zero
    // and 63 bytes.
    const std::size_t room = capacity - stored;
    const std::size_t copied = received < room ? received : room;
    if (copied)
        std::memcpy(out + stored, raw, copied);
    return static_cast<std::uint32_t>(stored + copied);
}

} // namespace kestrel::comm::hidraw
