// Feature-report primitives of the radio receiver and the cutting of a radio packet into
// pieces. No message is written here: callers choose the text and the reaction.
#include <algorithm>
#include <array>
#include <cstring>

#include "kestrel/link/WirelessLink.h"

namespace kestrel::wireless {

namespace {

using Report = std::array<std::uint8_t, kFeatureReportBytes>;

constexpr unsigned kPollPauseMs = 5;
// Three reads per command. PollReceiver pauses after an unanswered read, the last one included, so
// a silent receiver costs about 15 ms before SendPolled gives up.
constexpr unsigned kCommandTries = 3;

// SetRep's result is never examined by the protocol: a report that did not arrive shows up
// as a poll that runs out of tries or a status that is not 1.
void Send(Session &session, Report &report) { session.setRep(report.data(), kFeatureReportBytes); }

bool Read(Session &session, std::uint8_t *report) { return session.getRep(report, kFeatureReportBytes) != 0; }

// The answer is read into the array that held the request, so the report cannot be sent again
// afterwards. ReadReceiverReg depends on this overwrite to find the register value in byte 2.
bool SendPolled(Session &session, Report &report) {
    Send(session, report);
    return PollReceiver(session, report.data(), kCommandTries);
}

} // namespace

// Bytes 0x10 and 0x20 sum to 0x30 and give 0xD0. A sum that is a multiple of 256 gives 0x100,
// which the cast turns into 0. Overflow of the sum does no harm, since only its low 8 bits count.
std::uint8_t FrameChecksum(const std::uint8_t *bytes, std::size_t count) {
    unsigned sum = 0;
    for (std::size_t i = 0; i < count; ++i)
        sum += bytes[i];
    return static_cast<std::uint8_t>(0x100u - (sum & 0xFFu));
}

bool PollReceiver(Session &session, std::uint8_t *report, unsigned tries) {
    for (unsigned attempt = 0; attempt < tries; ++attempt) {
        if (!Read(session, report))
            return false;
        if (report[1] != 0)
            return true;
        session.pause(kPollPauseMs);
    }
    return false;
}

bool WriteReceiverReg(Session &session, std::uint8_t reg, std::uint8_t value) {
    Report report{};
    report[1] = RxRegWrite;
    report[2] = reg;
    report[3] = value;
    return SendPolled(session, report);
}

// `value` is written only after an accepted answer, so on failure the caller keeps what it had.
bool ReadReceiverReg(Session &session, std::uint8_t reg, std::uint8_t &value) {
    Report report{};
    report[1] = RxRegRead;
    report[2] = reg;
    if (!SendPolled(session, report))
        return false;
    value = report[2];
    return true;
}

// After five bytes in the first piece, full sevens go out as middle pieces and the rest closes the
// packet. An 11-byte request splits into 5 + 6, the 23-byte handshake into 5 + 7 + 7 + 4, and a
// 59-byte write into 5, seven times 7, and 5.
bool SendRadioPacket(Session &session, const std::uint8_t *packet, std::size_t length) {
    if (length > 0xFF)
        return false; // the first piece carries the length in one byte
    if (length <= kSinglePieceMax) {
        Report report{};
        report[1] = RxPktSingle;
        report[2] = static_cast<std::uint8_t>(kSinglePieceBase + length);
        std::copy_n(packet, length, report.begin() + 3);
        Send(session, report);
        return true;
    }

    Report first{};
    first[1] = RxPktFirst;
    first[2] = kFirstPieceMarker;
    first[3] = static_cast<std::uint8_t>(length);
    std::copy_n(packet, kFirstPieceBytes, first.begin() + 4);
    if (!SendPolled(session, first))
        return false;

    std::size_t offset = kFirstPieceBytes;
    for (;;) {
        const std::size_t remaining = length - offset;
        if (remaining >= kMiddlePieceBytes) {
            Report middle{};
            middle[1] = RxPktMiddle;
            std::copy_n(packet + offset, kMiddlePieceBytes, middle.begin() + 2);
            if (!SendPolled(session, middle))
                return false;
            offset += kMiddlePieceBytes;
            // With exactly seven bytes left the loop does not go round again: a 12-byte packet is
            // 5 + 7 and then a last piece with count 0. Here `offset` equals `length`, so the copy
            // below takes nothing.
            if (remaining > kMiddlePieceBytes)
                continue;
        }
        // The last piece closes the packet, even when it carries nothing.
        Report last{};
        last[1] = RxPktLast;
        // At most 6 here, because seven or more would have gone into a middle piece; six bytes
        // fill report bytes 3..8 exactly.
        last[2] = static_cast<std::uint8_t>(length - offset);
        std::copy_n(packet + offset, length - offset, last.begin() + 3);
        // Not polled: the next answer to be read is the radio status, and a poll here would take
        // it away from AwaitRadioStatus.
        Send(session, last);
        return true;
    }
}

RadioWait AwaitRadioStatus(Session &session, std::uint8_t *status) {
    Report report{};
    for (unsigned reads = 1;; ++reads) {
        if (!Read(session, report.data()))
            return RadioWait::Unreadable;
        if (report[1] != kRadioBusy)
            break;
        // The stop flag is looked at again after each busy read, so a stop raised at read 50 ends
        // the wait on that read. An exchange that finishes is still reported as Done after a stop.
        const unsigned limit = session.m_stop.load() ? kRadioStatusReadsOnStop : kRadioStatusReads;
        if (reads >= limit)
            return RadioWait::Silent;
        session.pause(kPollPauseMs);
    }
    if (report[1] != kRadioOk)
        return RadioWait::Failed;
    // `status` is written only here; on the other outcomes it keeps its old content, which
    // Handshake relies on when it retries.
    std::copy_n(report.begin() + 2, 4, status);
    return RadioWait::Done;
}

bool WaitRadioStatus(Session &session, std::uint8_t *status) {
    return AwaitRadioStatus(session, status) == RadioWait::Done;
}

bool FetchRadioReply(Session &session, std::uint8_t *destination, std::size_t length, unsigned tries) {
    std::size_t offset = 0;
    while (offset < length) {
        // A 58-byte reply takes eight requests of 7 and one of 2. When a later piece fails,
        // `destination` already holds the earlier ones.
        const std::size_t chunk = std::min(kFetchPieceMax, length - offset);
        Report report{};
        report[1] = RxFetch;
        report[2] = static_cast<std::uint8_t>(chunk);
        Send(session, report);
        bool ready = false;
        for (unsigned attempt = 0; attempt < tries; ++attempt) {
            if (!Read(session, report.data()))
                return false;
            // Unlike PollReceiver, a non-zero byte 1 is not enough here: an answer of 0x04 has
            // neither ready bit and is polled again.
            if ((report[1] & kFetchReadyBits) != 0) {
                ready = true;
                break;
            }
            session.pause(kPollPauseMs);
        }
        if (!ready)
            return false;
        std::copy_n(report.begin() + 2, chunk, destination + offset);
        offset += chunk;
    }
    return true;
}

} // namespace kestrel::wireless
