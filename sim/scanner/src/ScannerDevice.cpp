#include "kestrel/sim/ScannerDevice.h"

#include <algorithm>

namespace kestrel::sim {

ScannerDevice::ScannerDevice(std::shared_ptr<ScannerBootloader> bootloader)
    : SimDevice(DeviceIdentity{kScannerVendorId, kScannerProductId, 0x0200, u"Scanner Bootloader", true, 0}),
      bootloader_(std::move(bootloader)) {}

OutputAcceptance ScannerDevice::onOutputReport(std::span<const std::uint8_t> report) {
    // The bootloader's reports are 64 bytes after the report number; anything shorter is
    // padded with zeros as the USB stack pads a short interrupt transfer.
    std::array<std::uint8_t, kScannerReportBytes> request{};
    std::copy_n(report.begin(), std::min(report.size(), request.size()), request.begin());
    const ScannerAction action = bootloader_->handle(request);
    if (action.busyMicros > 0)
        charge(std::chrono::duration_cast<Duration>(std::chrono::duration<double, std::micro>(action.busyMicros)));
    if (action.reply)
        sendInput(*action.reply, action.late ? InputTiming::AfterHostTimeOut : InputTiming::Prompt);
    if (action.leaveBus)
        unplug();
    return OutputAcceptance::Taken;
}

} // namespace kestrel::sim
