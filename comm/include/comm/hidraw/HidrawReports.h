// The pure parts of the hidraw backend: what the kernel hands back, turned into what comm's
// callers see. Kept apart from the system calls so they are tested on canned data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "comm/Platform.h"
#include "kestrel/base/Utf.h"

namespace kestrel::comm::hidraw {

// HIDIOCGRAWINFO's identifiers are signed 16-bit fields; the USB identifiers are unsigned.
struct RawIdentity {
    std::int16_t vendor = 0;
    std::int16_t product = 0;
};
Attributes AttributesFrom(const RawIdentity &raw, std::uint16_t bcdDevice);

// The USB device's bcdDevice attribute as sysfs writes it ("0200\n", hexadecimal); 0 when
// absent or unreadable (a HID device that is not on USB).
std::uint16_t ParseBcdDevice(const char *text);

// True when the report descriptor declares Report ID items: only then does hidraw's read
// start with a report number. Reads at most `length` bytes; a truncated item ends the scan.
bool DeclaresReportIds(const std::uint8_t *descriptor, std::size_t length);

// Copies one report as hidraw's read returned it (`received` bytes in `raw`) into the
// caller's buffer of `capacity` bytes, putting the report number 0 in front when the device
// uses unnumbered reports. Returns the bytes stored (never more than `capacity`).
std::uint32_t DeliverInputReport(const std::uint8_t *raw, std::size_t received, bool numbered, std::uint8_t *out,
                                 std::uint32_t capacity);

} // namespace kestrel::comm::hidraw
