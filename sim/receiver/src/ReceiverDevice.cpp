#include "kestrel/sim/ReceiverDevice.h"

#include <cerrno>

namespace kestrel::sim {

namespace {

DeviceIdentity ReceiverIdentity() {
    DeviceIdentity identity;
    identity.vendorId = kReceiverVendorId;
    identity.productId = kReceiverProductId;
    identity.versionNumber = 0x0100;
    identity.productString = u"2.4G Receiver";
    return identity;
}

} // namespace

ReceiverDevice::ReceiverDevice(std::shared_ptr<RadioReceiver> receiver)
    : SimDevice(ReceiverIdentity()), receiver_(std::move(receiver)), epoch_(std::chrono::steady_clock::now()) {}

double ReceiverDevice::nowMicros() const {
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - epoch_).count();
}

OutputAcceptance ReceiverDevice::onOutputReport(std::span<const std::uint8_t>) { return OutputAcceptance::NotTaken; }

std::uint32_t ReceiverDevice::onSetFeature(std::span<const std::uint8_t> report) {
    if (report.size() != kReceiverReportBytes || report[0] != 0)
        return EINVAL;
    if (!receiver_->setFeature(report.first<kReceiverReportBytes>(), nowMicros())) {
        unplug();
        return ENODEV;
    }
    return 0;
}

std::uint32_t ReceiverDevice::onGetFeature(std::span<std::uint8_t> report) {
    if (report.size() != kReceiverReportBytes || report[0] != 0)
        return EINVAL;
    if (!receiver_->getFeature(report.first<kReceiverReportBytes>(), nowMicros())) {
        unplug();
        return ENODEV;
    }
    return 0;
}

} // namespace kestrel::sim
