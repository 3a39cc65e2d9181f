// The radio receiver on the simulated bus: a HID device 0145:0012 that speaks feature reports
// only (output reports are not taken, there is no input). It feeds every set- and get-feature
// report to its RadioReceiver with the bus's time, and leaves the bus when the receiver is
// unplugged (a fault). Radio and device work run asynchronously to the bus, as on a real
// receiver: the host sees status 0 until they are done (the receiver's `busyReads()`, each of
// which the protocol answers with a pause; `radioMicros()` is the work those pauses cover).
#pragma once

#include <memory>

#include "kestrel/sim/RadioReceiver.h"
#include "kestrel/sim/SimBus.h"

namespace kestrel::sim {

class ReceiverDevice final : public SimDevice {
public:
    explicit ReceiverDevice(std::shared_ptr<RadioReceiver> receiver);

    RadioReceiver &receiver() { return *receiver_; }

    OutputAcceptance onOutputReport(std::span<const std::uint8_t> report) override;
    std::uint32_t onSetFeature(std::span<const std::uint8_t> report) override;
    std::uint32_t onGetFeature(std::span<std::uint8_t> report) override;

private:
    double nowMicros() const;
    template <typename Byte, typename Exchange>
    std::uint32_t featureReport(std::span<Byte> report, Exchange exchange);

    std::shared_ptr<RadioReceiver> receiver_;
    std::chrono::steady_clock::time_point epoch_;
};

} // namespace kestrel::sim
