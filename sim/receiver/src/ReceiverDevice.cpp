/*
 * Checks the feature reports the bus hands over and passes them to the RadioReceiver with a
 * timestamp. Both feature callbacks share featureReport, which turns a refusal by the receiver
 * into an unplugged device; nowMicros supplies the time that the receiver's busy periods are
 * measured on.
 */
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

// Counts from construction on a steady clock, so time is never negative and never runs backwards:
// the receiver uses -1 for "no scanner found yet" and compares stored ready times with later
// calls.
double ReceiverDevice::nowMicros() const {
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - epoch_).count();
}

OutputAcceptance ReceiverDevice::onOutputReport(std::span<const std::uint8_t>) { return OutputAcceptance::NotTaken; }

// A feature report for the receiver: report 0 of its size, else EINVAL; a receiver that fails
// it has left the bus (ENODEV).
template <typename Byte, typename Exchange>
std::uint32_t ReceiverDevice::featureReport(std::span<Byte> report, Exchange exchange) {
    if (report.size() != kReceiverReportBytes || report[0] != 0)
        return EINVAL;
    if (!exchange(report.template first<kReceiverReportBytes>())) {
        unplug();
        return ENODEV;
    }
    return 0;
}

std::uint32_t ReceiverDevice::onSetFeature(std::span<const std::uint8_t> report) {
    return featureReport(report, [this](auto fixed) { return receiver_->setFeature(fixed, nowMicros()); });
}

std::uint32_t ReceiverDevice::onGetFeature(std::span<std::uint8_t> report) {
    return featureReport(report, [this](auto fixed) { return receiver_->getFeature(fixed, nowMicros()); });
}

} // namespace kestrel::sim
