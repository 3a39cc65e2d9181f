// Receiver answers and radio replies at every step of a wireless session. Every feature
// report read (GetRep) takes its eight bytes from the input, which so plays the receiver's
// version and register answers, the search answer, the radio status and the fetched reply
// pieces of the scanner; each set-feature report may fail on a control bit. The session runs
// the receiver preparation and the bootloader steps as the job does.
//
// A bootloader request (handshake, read, erase, write) is answered as a real scanner would:
// one control byte chooses a raw answer from the input or a reply built here, whose clear
// payload (all zero, all erased, or 64 input bytes) is masked with the session's keystream and
// carries the radio addresses, so the fuzzer gets past the keystream checks into the parsing
// of the information block, the page probe, the identity and the erase and write results.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "FuzzInput.h"
#include "FuzzSession.h"
#include "kestrel/link/SessionLfsr.h"
#include "kestrel/link/StepRunner.h"
#include "kestrel/link/WirelessLink.h"

namespace {

using namespace kestrel;
using namespace kestrel::wireless;

fuzz::FuzzInput *input = nullptr;
Session *session = nullptr;

constexpr std::string_view kInterfaces[] = {"USB键盘", ""};
constexpr ModelRecord kWirelessModel[] = {
    {1, 13, 0, 0, "HPF1无线扫描枪", 0, 2700, kInterfaces, "V1.0", "20170508", "select", "job", true},
};

enum : std::uint8_t { kRaw = 0x80, kInputPayload = 0x01, kErasedPayload = 0x08 };
constexpr std::uint8_t kReadLengths[] = {16, 4, 12}; // the reads a session makes; index 3: from the input

// The scanner's reply to the last complete bootloader packet, as the receiver hands it out:
// four status bytes, then the fetched bytes.
struct PreparedReply {
    bool active = false;
    bool statusGiven = false;
    std::uint8_t status[4] = {};
    std::uint8_t fetched[64] = {};
    std::size_t fetchedCount = 0;
    std::size_t fetchedAt = 0;
};
PreparedReply prepared;
std::uint8_t packetType = 0;  // byte 0 of the packet being sent in pieces
std::uint8_t lastCommand = 0; // byte 1 of the last set-feature report
std::size_t fetchChunk = 0;   // bytes asked for by the last RxFetch

void prepareReply(std::uint8_t type) {
    prepared = {};
    std::uint8_t control = 0;
    if (!input->byte(control) || (control & kRaw))
        return;
    std::uint8_t clear[64] = {};
    if (control & kInputPayload)
        input->bytes(clear, sizeof clear);
    else if (control & kErasedPayload)
        std::memset(clear, 0xFF, sizeof clear);
    std::uint64_t keystream = session->m_lfsr;
    const std::uint8_t rx[2] = {std::uint8_t(session->m_rxAddr), std::uint8_t(session->m_rxAddr >> 8)};
    const std::uint8_t dev[2] = {std::uint8_t(session->m_devAddr), std::uint8_t(session->m_devAddr >> 8)};

    if (type == WlHandshake) {
        // The host unmasks its whole buffer from byte 0, where the status went, and wants
        // bytes 5..11 clear of anything but zeros.
        if (!(control & kInputPayload))
            std::memset(clear, 0, sizeof clear);
        maskPayload(keystream, clear, 0);
        prepared.fetched[0] = dev[0];
        prepared.fetched[1] = dev[1];
        std::memcpy(prepared.fetched + 2, clear + 5, kHandshakeReplyBytes - 2);
        prepared.fetchedCount = kHandshakeReplyBytes;
    } else {
        std::size_t fetched = kResultReplyBytes;
        std::uint8_t length = 7;
        if (type == WlRead) {
            const unsigned pick = (control >> 1) & 3;
            std::uint8_t dataBytes = 0;
            if (pick < 3)
                dataBytes = kReadLengths[pick];
            else
                input->byte(dataBytes);
            fetched = std::size_t(dataBytes) + kReplyHeaderBytes;
            length = std::uint8_t(fetched);
        }
        if (fetched > 60)
            return;
        // The reply buffer as the host assembles it: status in bytes 0..3, fetched bytes from
        // byte 4; it unmasks bytes 1..64 and checks the header bytes before that, unmasked.
        std::uint8_t reply[65] = {};
        maskPayload(keystream, clear, 0);
        std::memcpy(reply + 1, clear, sizeof clear);
        reply[0] = length;
        reply[1] = WlReply;
        reply[2] = rx[0];
        reply[3] = rx[1];
        reply[4] = dev[0];
        reply[5] = dev[1];
        std::memcpy(prepared.status, reply, 4);
        std::memcpy(prepared.fetched, reply + 4, fetched);
        prepared.fetchedCount = fetched;
    }
    prepared.active = true;
}

std::uint32_t OpenIndexFake(std::uint32_t, std::uint32_t, std::uint32_t) { return 1; }
std::uint32_t CloseFake() { return 1; }
std::uint32_t TimeOutFake(std::uint32_t) { return 1; }
std::uint32_t ErrorCodeFake() { return 0; }
std::uint32_t OutputFake(std::uint8_t *, std::uint32_t) { return 0; }

std::uint32_t SetRepFake(std::uint8_t *report, std::uint32_t length) {
    if (input->empty())
        return 0;
    if (length >= kFeatureReportBytes) {
        lastCommand = report[1];
        bool complete = false;
        if (report[1] == RxPktSingle) {
            packetType = report[3];
            complete = true;
        } else if (report[1] == RxPktFirst) {
            packetType = report[4];
        } else if (report[1] == RxPktLast) {
            complete = true;
        } else if (report[1] == RxFetch) {
            fetchChunk = report[2];
        }
        if (complete) {
            prepared = {};
            if (packetType == WlHandshake || packetType == WlRead || packetType == WlErase || packetType == WlWrite)
                prepareReply(packetType);
        }
    }
    return 1;
}

std::uint32_t GetRepFake(std::uint8_t *buffer, std::uint32_t length) {
    if (input->empty())
        return 0;
    std::uint8_t answer[kFeatureReportBytes] = {};
    if (prepared.active && !prepared.statusGiven && (lastCommand == RxPktSingle || lastCommand == RxPktLast)) {
        answer[1] = kRadioOk;
        std::memcpy(answer + 2, prepared.status, 4);
        prepared.statusGiven = true;
    } else if (prepared.active && prepared.statusGiven && lastCommand == RxFetch) {
        answer[1] = 1; // ready
        for (std::size_t i = 0; i < fetchChunk && i < kFeatureReportBytes - 2; ++i)
            answer[2 + i] = prepared.fetchedAt < prepared.fetchedCount ? prepared.fetched[prepared.fetchedAt++] : 0;
        if (prepared.fetchedAt >= prepared.fetchedCount)
            prepared.active = false;
    } else {
        input->bytes(answer + 1, kFeatureReportBytes - 1);
    }
    for (std::uint32_t i = 0; i < length && i < kFeatureReportBytes; ++i)
        buffer[i] = answer[i];
    return 1;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    prepared = {};
    packetType = lastCommand = 0;
    fetchChunk = 0;
    const LinkFunctions link = {OpenIndexFake, CloseFake,  TimeOutFake, TimeOutFake,  OutputFake,
                                OutputFake,    SetRepFake, GetRepFake,  ErrorCodeFake};
    return fuzz::RunFuzzSession(data, size, LinkMode::Wireless, link, WirelessSteps(), kWirelessModel, input, session);
}
