// A production line of wireless scanners behind one radio receiver: the receiver stays on the
// bus, a blank scanner comes into range a moment after the last one took its finish and left,
// and the line reports what each scanner holds. It moves when the host talks to the receiver
// (an idle job sits in the device search, reading the receiver), so nothing runs in the
// background. Any thread.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kestrel/sim/ReceiverDevice.h"
#include "kestrel/sim/SimBus.h"

namespace kestrel::sim {

// The report line of one wireless scanner (the form WirelessLine::report prints).
std::string DescribeWirelessScanner(unsigned number, const WirelessScanner &scanner, bool finished);

// The address the line gives its scanner `number` (from 1).
std::uint16_t WirelessLineAddress(unsigned number);

class WirelessLine {
public:
    // Plugs a receiver into `bus`; `usbFs` chooses the receiver's radio timing. `devices` 0: no end.
    WirelessLine(SimBus &bus, bool usbFs, unsigned devices, std::chrono::milliseconds arrivalDelay);

    // The scanner that took its finish leaves; after the arrival delay the next one comes.
    void advance();
    // One line per scanner: "wireless-scanner N finished=.. firmware=ROW|blank|other page=ok|.. verified=..".
    std::string report() const;
    RadioReceiver &receiver() { return *receiver_; }

private:
    struct Entry {
        unsigned number;
        std::shared_ptr<WirelessScanner> scanner;
        bool left = false;
    };

    std::shared_ptr<RadioReceiver> receiver_;
    unsigned devices_;
    std::chrono::milliseconds arrivalDelay_;
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
    std::chrono::steady_clock::time_point emptySince_;
};

} // namespace kestrel::sim
