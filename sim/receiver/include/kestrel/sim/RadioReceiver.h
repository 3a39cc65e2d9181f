// The USB radio receiver (0145:0012), written from the device's side: what it does with each
// 9-byte feature report. It answers commands (version, registers, search, fetch, abort),
// reassembles radio packets sent in pieces, transmits them on its current channel to the
// wireless scanner in range and reports the radio status, then hands out the scanner's reply
// seven bytes at a time. Answers become readable at a device time (microseconds, given by the
// caller), so the same object serves the instant and the usb-fs timing profiles.
//
// ReceiverDevice (ReceiverDevice.h) puts it on the simulated bus. Thread-safe: a test may
// inspect it while a session runs.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "kestrel/sim/WirelessScanner.h"

namespace kestrel::sim {

inline constexpr std::uint16_t kReceiverVendorId = 0x0145;
inline constexpr std::uint16_t kReceiverProductId = 0x0012;
inline constexpr std::size_t kReceiverReportBytes = 9;
using ReceiverReport = std::array<std::uint8_t, kReceiverReportBytes>;

// Device time the receiver and the scanner take, in microseconds. The bus adds its own cost
// per feature report.
struct ReceiverTiming {
    double radioRoundTripMicros = 0; // a packet out and the scanner's answer back
    double radioTimeOutMicros = 0;   // nobody answers: the exchange ends with status 2
    double searchAnswerMicros = 0;   // a scanner in range answers a search
    double eraseMicrosPerPage = 0;   // one 512-byte page
    double programMicrosPerHalfWord = 0;

    static ReceiverTiming instant() { return {}; }
    static ReceiverTiming usbFs() { return {3000.0, 5000.0, 10000.0, 10000.0, 52.5}; }
};

enum class ReceiverFault {
    NoAnswer,      // the exchange never ends: the status stays 0 until the next command
    StatusFailure, // the exchange ends with status `status` (2 by default), the packet not delivered
    ReplyLost,     // the scanner takes the packet but its answer is lost: status 2
    DeviceLost,    // the scanner leaves radio range just before this packet
    OddAddress,    // the search answer carries the scanner's address with bit 0 set
    Unplug,        // the receiver leaves the bus during this search (reads fail from then on)
};

// A fault at chosen occurrences. Packet faults count radio packets of `packetType` (0: any
// packet) from 0; OddAddress and Unplug count searches from 0. It fires `times` times in a row.
struct ReceiverFaultPlan {
    ReceiverFault kind;
    unsigned at = 0;
    unsigned times = 1;
    std::uint8_t packetType = 0;
    std::uint8_t status = 2;
};

// One radio packet as the receiver transmitted it (bytes as on the air).
struct RadioPacket {
    std::uint8_t type;
    std::uint8_t channel;
    std::vector<std::uint8_t> bytes;
    bool answered; // the exchange ended with status 1
};

class RadioReceiver {
public:
    RadioReceiver(std::uint16_t radioAddress = 0x5A3C, std::uint8_t version = 0x03,
                  ReceiverTiming timing = ReceiverTiming::instant());

    // --- Set-up (any thread).
    void setVersion(std::uint8_t version);
    void setTiming(ReceiverTiming timing);
    // The scanner in radio range (null: none). A production line replaces it as scanners come.
    void placeScanner(std::shared_ptr<WirelessScanner> scanner);
    std::shared_ptr<WirelessScanner> scanner() const;
    void addFault(ReceiverFaultPlan fault);
    // While muted the receiver answers nothing: every read shows byte 1 = 0.
    void setMuted(bool muted);
    // Plugged back in after an Unplug fault: a fresh start, registers and scanner kept.
    void replug();

    // --- The protocol (bus thread). False: the receiver is gone (the transfer fails).
    bool setFeature(std::span<const std::uint8_t, kReceiverReportBytes> report, double nowMicros);
    bool getFeature(std::span<std::uint8_t, kReceiverReportBytes> report, double nowMicros);
    bool attached() const;

    // --- What happened (copies; any thread).
    std::vector<ReceiverReport> setReports() const; // every report sent to it, in order
    unsigned getCount() const;                      // feature reads served (also failed ones)
    std::vector<RadioPacket> packets() const;
    std::vector<std::uint8_t> channelWrites() const; // values written to register 0x6E
    std::uint8_t reg(std::uint8_t number) const;
    std::uint8_t channel() const { return reg(0x6E); }
    unsigned aborts() const;
    unsigned searches() const;
    // Radio and device time of every exchange so far (the work the bus does not charge).
    double radioMicros() const;
    // Reads served that showed byte 1 = 0 ("not yet"), during a device search and otherwise.
    // A host polling as the protocol asks pauses after each one (10 ms in a search, 5 ms
    // elsewhere), and no sooner poll can see the answer: with the bus's frames, those pauses
    // are the lower bound of the time an exchange through the receiver takes.
    unsigned busyReads() const;
    unsigned busySearchReads() const;

private:
    void command(const ReceiverReport &report, double now);
    void transmit(std::vector<std::uint8_t> packet, double now);
    bool packetFault(ReceiverFault kind, std::uint8_t type, unsigned index, ReceiverFaultPlan *hit);
    bool searchFault(ReceiverFault kind, unsigned index) const;
    void answerNow(std::initializer_list<std::uint8_t> bytes, double readyAt);
    // What a read shows now (report cleared beforehand); mutex_ held.
    void answerRead(std::span<std::uint8_t, kReceiverReportBytes> report, double nowMicros);

    mutable std::mutex mutex_;
    ReceiverTiming timing_;
    std::uint8_t version_;
    std::array<std::uint8_t, 256> registers_{};
    std::shared_ptr<WirelessScanner> scanner_;
    std::vector<ReceiverFaultPlan> faults_;
    bool attached_ = true;
    bool muted_ = false;

    // The answer a read shows once device time reaches readyAt_ (busy before).
    ReceiverReport answer_{};
    double readyAt_ = 0;
    bool haveAnswer_ = false;

    // Search in progress.
    bool searching_ = false;
    double foundAt_ = -1;
    unsigned searchIndex_ = 0;
    unsigned searchReads_ = 0;

    // Packet reassembly.
    bool assembling_ = false;
    std::size_t expected_ = 0;
    std::vector<std::uint8_t> assembly_;

    // The scanner's reply, handed out by RxFetch.
    std::vector<std::uint8_t> reply_;
    std::size_t replyAt_ = 0;

    std::vector<ReceiverReport> setReports_;
    unsigned getCount_ = 0;
    std::vector<RadioPacket> packets_;
    std::vector<std::uint8_t> channelWrites_;
    std::array<unsigned, 256> packetsOfType_{};
    unsigned packetIndex_ = 0;
    unsigned aborts_ = 0;
    double radioMicros_ = 0;
    unsigned busyReads_ = 0;
    unsigned busySearchReads_ = 0;
};

} // namespace kestrel::sim
