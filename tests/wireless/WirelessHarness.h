// Fixtures for the wireless link: a Session whose window is a few fields and whose model
// table holds Wireless rows, and a simulated receiver with a wireless scanner in range on a
// simulated bus, reached through the comm linked into the test and opened as the job opens it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "kestrel/link/Session.h"
#include "kestrel/link/WirelessLink.h"
#include "kestrel/sim/InProcessComm.h"
#include "kestrel/sim/InProcessLink.h"
#include "kestrel/sim/RadioReceiver.h"
#include "kestrel/sim/ReceiverDevice.h"
#include "kestrel/testing/ScriptedSession.h"

namespace kestrel::wltest {

inline constexpr std::string_view kInterfaces[] = {"USB键盘", ""};

enum Row { RowScanner, RowReceiverImage, RowWired };

// Image row 13 (a wireless scanner family, page at 0x7C00) and row 12 (a receiver family,
// page at 0x3C00), plus a Wired row.
inline constexpr ModelRecord kModels[] = {
    {1, 13, 0, 0, "HPF1无线扫描枪", 0, 2700, kInterfaces, "V1.0", "20170508", "select scanner", "job scanner", true},
    {1, 12, 0, 0, "GXN3接收器", 0, 2700, kInterfaces, "V2.0", "20170830", "select receiver", "job receiver"},
    {0, 7, 0, 0, "MVAN", 0, 2700, kInterfaces, "V3.0", "20171123", "select wired", "job wired"},
};

// A wireless session over kModels, the scanner row selected, channel 7.
class RadioSession : public testing::ScriptedSession {
public:
    RadioSession() {
        beginWireless();
        selection = RowScanner;
        channel = u"7";
        rows = kModels;
    }
};

// A receiver (address 0x5A3C, version 3) on a bus, with a blank scanner (address 0x1234) in
// range. One at a time per process.
struct RadioRig {
    explicit RadioRig(sim::TimingProfile profile = sim::TimingProfile::instant(),
                      sim::ReceiverTiming timing = sim::ReceiverTiming::instant())
        : bus(profile), receiver(std::make_shared<sim::RadioReceiver>(0x5A3C, 0x03, timing)),
          scanner(std::make_shared<sim::WirelessScanner>(0x1234)),
          device(std::make_shared<sim::ReceiverDevice>(receiver)), installed(bus) {
        receiver->placeScanner(scanner);
        bus.attach(device);
        session.m_link = sim::InProcessLink();
        open();
    }
    bool open() { return session.m_link.OpenIndex(kReceiverVendorId, kReceiverProductId, 1) != 0; }
    void close() { session.m_link.Close(); }

    // Packets of one type as the receiver transmitted them.
    std::vector<sim::RadioPacket> packetsOf(std::uint8_t type) const {
        std::vector<sim::RadioPacket> out;
        for (const auto &packet : receiver->packets())
            if (packet.type == type)
                out.push_back(packet);
        return out;
    }
    std::vector<sim::ReceiverReport> reportsWith(std::uint8_t code) const {
        std::vector<sim::ReceiverReport> out;
        for (const auto &report : receiver->setReports())
            if (report[1] == code)
                out.push_back(report);
        return out;
    }

    sim::SimBus bus;
    std::shared_ptr<sim::RadioReceiver> receiver;
    std::shared_ptr<sim::WirelessScanner> scanner;
    std::shared_ptr<sim::ReceiverDevice> device;
    sim::InstalledBus installed;
    RadioSession session;
};

// Runs the steps of one wireless session as the job does, stopping at the first failure.
// Returns the name of the failed step, or "" when the device was updated.
std::string runWirelessSession(Session &session);

// The image bytes a Wireless job writes below the page (0 .. firmwareEnd), deciphered.
std::vector<std::uint8_t> decipheredFirmware(const ImageRecord &image);
// The page a Wireless job builds for a device with `identity` (use-defaults path).
ConfigPage expectedPage(Session &session, const std::array<std::uint8_t, 12> &identity);

} // namespace kestrel::wltest
