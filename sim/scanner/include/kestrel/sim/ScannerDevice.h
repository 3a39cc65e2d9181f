// The simulated scanner on the simulated bus: a HID device 0483:5761 whose output reports go
// to a ScannerBootloader and whose replies come back as input reports. The device charges its
// own work (20 ms per erased page, 52.5 us per programmed half-word) to the bus, so under the
// usb-fs profile a reply comes no earlier than real flash would allow. After OpFinish, or at an
// unplug fault, it leaves the bus as a scanner that reboots into its application does.
//
// The bootloader is shared: a test keeps it to look at the flash after the device has left.
#pragma once

#include <memory>

#include "kestrel/sim/ScannerBootloader.h"
#include "kestrel/sim/SimBus.h"

namespace kestrel::sim {

inline constexpr std::uint16_t kScannerVendorId = 0x0483;
inline constexpr std::uint16_t kScannerProductId = 0x5761;

class ScannerDevice final : public SimDevice {
public:
    explicit ScannerDevice(std::shared_ptr<ScannerBootloader> bootloader = std::make_shared<ScannerBootloader>());

    ScannerBootloader &bootloader() { return *bootloader_; }
    std::shared_ptr<ScannerBootloader> sharedBootloader() const { return bootloader_; }

    // Bus thread (the host's caller).
    OutputAcceptance onOutputReport(std::span<const std::uint8_t> report) override;

private:
    std::shared_ptr<ScannerBootloader> bootloader_;
};

} // namespace kestrel::sim
