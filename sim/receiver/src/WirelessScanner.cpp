/*
 * Plays the scanner's side of the radio update protocol on a simulated flash. A packet passes
 * receive, which drops what the scanner could not hear, and then serve, which answers locate,
 * channel, handshake and finish packets in clear and runs read, erase and write under the session
 * keystream. A handshake must come first for those three, since it sets the keystream position
 * that both ends then advance together. The last request and answer are kept so that a repeated
 * sequence number does not push the two ends out of step.
 */
#include "kestrel/sim/WirelessScanner.h"

#include <algorithm>

#include "kestrel/base/LittleEndian.h"
#include "kestrel/link/SessionLfsr.h"
#include "kestrel/sim/InformationBlock.h"

namespace kestrel::sim {

namespace {

constexpr std::uint8_t kHandshake = 0x11;
constexpr std::uint8_t kWrite = 0x33;
constexpr std::uint8_t kErase = 0x44;
constexpr std::uint8_t kRead = 0x55;
constexpr std::uint8_t kLocate = 0x6A;
constexpr std::uint8_t kSetChannel = 0x75;
constexpr std::uint8_t kFinish = 0xCC;
constexpr std::uint8_t kSearchChannel = 0;

// The device address therefore starts at byte 3, the sequence number is byte 5 and the checksum is
// byte 6; masking starts at byte 7.
constexpr std::size_t kHeaderBytes = 7;   // type, receiver, device, seq, checksum
constexpr std::size_t kRequestBytes = 11; // header + 4-byte field
constexpr std::size_t kMaxRead = 50;
constexpr std::size_t kMaxWrite = 48;
constexpr std::size_t kHandshakeBytes = 23;
constexpr std::size_t kKeystreamBytes = 64;
constexpr std::size_t kResultReplyBytes = 7; // device address, result, 3 reserved
constexpr std::size_t kReadReplyExtra = 8;   // device address, result, reserved, data, 3 reserved
constexpr std::size_t kReadDataAt = 5;       // within the reply

// The next `words` keystream words as bytes, least significant byte of each first.
std::array<std::uint8_t, kKeystreamBytes> Keystream(std::uint64_t &lfsr, unsigned words) {
    // The generator steps before each word is stored, so the value passed in is not output and the
    // caller is left holding the last word used. Bytes beyond the requested words stay zero; 8
    // words fill the array.
    std::array<std::uint8_t, kKeystreamBytes> bytes{};
    for (unsigned k = 0; k < words; ++k) {
        kestrel::lfsrStep(lfsr);
        StoreLe64(bytes.data() + 8 * k, lfsr);
    }
    return bytes;
}

// Gives the byte that brings the sum to 0 modulo 256: bytes 0x01 and 0x02 give 0xFD. A sum that is
// already 0 gives 0, as the cast drops the 0x100.
std::uint8_t Checksum(const std::uint8_t *bytes, std::size_t count) {
    unsigned sum = 0;
    for (std::size_t i = 0; i < count; ++i)
        sum += bytes[i];
    return static_cast<std::uint8_t>(0x100u - (sum & 0xFFu));
}

} // namespace

WirelessScanner::WirelessScanner(std::uint16_t address)
    : GuardedFlash(0, kWirelessFlashBytes, kWirelessPageBytes), address_(address) {}

void WirelessScanner::setAddress(std::uint16_t address) {
    std::lock_guard lock(mutex_);
    address_ = address;
}

void WirelessScanner::setDataChannel(std::uint8_t channel) {
    std::lock_guard lock(mutex_);
    dataChannel_ = channel;
}

void WirelessScanner::setInformationBlock(std::uint32_t buildDate, std::uint32_t tag, std::uint32_t variant,
                                          std::uint32_t configStamp) {
    writeFlash(kWirelessInfoAddress, EncodeInformationBlock({buildDate, tag, variant, configStamp}));
}

// Type 0 refuses whichever of read, erase and write comes next. A request with a bad checksum does
// not use up a refusal, and a new call replaces what was left of the old one.
void WirelessScanner::refuseNext(unsigned times, std::uint8_t type) {
    std::lock_guard lock(mutex_);
    refusals_ = times;
    refusedType_ = type;
}

// Closes the old session and returns to channel 0, so the host has to find the scanner and shake
// hands again. The flash, the request log and the finished flag are kept.
void WirelessScanner::enterBootloader() {
    std::lock_guard lock(mutex_);
    inRange_ = true;
    inBootloader_ = true;
    sessionOpen_ = false;
    haveLast_ = false;
    dataChannel_ = kSearchChannel;
}

void WirelessScanner::leaveRange() {
    std::lock_guard lock(mutex_);
    inRange_ = false;
}

bool WirelessScanner::hearsSearch() const {
    std::lock_guard lock(mutex_);
    return inRange_ && inBootloader_;
}

std::uint16_t WirelessScanner::address() const {
    std::lock_guard lock(mutex_);
    return address_;
}

std::optional<RadioAnswer> WirelessScanner::receive(std::uint8_t channel, std::span<const std::uint8_t> packet,
                                                    bool replyDelivered) {
    std::lock_guard lock(mutex_);
    // An empty result means radio silence. The empty-packet test also protects serve, which reads
    // the first byte at once.
    if (!inRange_ || !inBootloader_ || channel != dataChannel_ || packet.empty())
        return std::nullopt;
    return serve(packet, replyDelivered);
}

std::optional<RadioAnswer> WirelessScanner::serve(std::span<const std::uint8_t> packet, bool replyDelivered) {
    // Runs with mutex_ held by receive, so it uses the members directly instead of the locking
    // getters.
    const std::uint8_t type = packet[0];
    const std::uint8_t ownLow = static_cast<std::uint8_t>(address_ & 0xFF);
    const std::uint8_t ownHigh = static_cast<std::uint8_t>(address_ >> 8);
    auto forMe = [&](std::size_t at) { return packet.size() >= at + 2 && LoadLe16(&packet[at]) == address_; };

    // Carries no device address to check, because the host learns the address from this very
    // answer.
    if (type == kLocate && packet.size() == 3) {
        requests_.push_back({type, 0, 0, 0, kResultOk, false});
        return RadioAnswer{2, {ownLow, ownHigh}, 0, 0};
    }
    if (type == kSetChannel && packet.size() == 6 && forMe(3)) {
        requests_.push_back({type, 0, packet[5], 0, kResultOk, false});
        dataChannel_ = packet[5]; // the answer still goes out on the old channel
        return RadioAnswer{2, {ownLow, ownHigh}, 0, 0};
    }
    if (type == kHandshake && packet.size() == kHandshakeBytes && forMe(3)) {
        // The 23 bytes are the 7-byte header and two 8-byte words, the second of which must be the
        // generator's successor of the first.
        std::uint64_t lfsr = LoadLe64(&packet[7]);
        kestrel::lfsrStep(lfsr);
        if (lfsr != LoadLe64(&packet[15]))
            return std::nullopt; // not our generator: stay silent
        requests_.push_back({type, 0, 0, 0, kResultOk, false});
        return handshake(packet);
    }
    // Needs no open session. The answer is empty but present, which sets it apart from silence;
    // after it receive ignores packets until enterBootloader is called.
    if (type == kFinish && packet.size() == 5 && forMe(3)) {
        requests_.push_back({type, 0, 0, 0, kResultOk, false});
        finished_ = true;
        inBootloader_ = false; // reboots into the application
        sessionOpen_ = false;
        return RadioAnswer{0, {}, 0, 0};
    }
    // The lower bound guarantees the 4-byte field that is decoded below. The upper bound is 11 +
    // 48 = 59 bytes, leaving 52 masked bytes, which fit in the 56 that seven words provide.
    if ((type != kRead && type != kErase && type != kWrite) || packet.size() < kRequestBytes ||
        packet.size() > kRequestBytes + kMaxWrite || !forMe(3) || !sessionOpen_)
        return std::nullopt;

    const std::uint8_t seq = packet[5];
    const bool repeated = haveLast_ && seq == lastSeq_;
    if (repeated && !lastDelivered_) {
        // Our last answer was lost: the host has not used the keystream for it yet.
        lastDelivered_ = replyDelivered;
        WirelessRequest again = requests_.back();
        again.repeated = true;
        requests_.push_back(again);
        return lastAnswer_;
    }

    std::vector<std::uint8_t> clear;
    if (repeated) {
        // The request is carried out again, and its reply takes eight new words, because the host
        // has already used those of the answer it received.
        clear = lastClear_; // the same packet again: its words were used once
    } else {
        // Seven words are spent whatever the packet length, so the position does not depend on how
        // much data a write carries.
        const auto words = Keystream(lfsr_, 7);
        clear.assign(packet.begin() + kHeaderBytes, packet.end());
        for (std::size_t i = 0; i < clear.size(); ++i)
            clear[i] ^= words[i];
    }

    WirelessRequest logged{type, seq, 0, 0, kResultOk, repeated};
    RadioAnswer answer;
    std::vector<std::uint8_t> reply;
    std::uint16_t result = kResultOk;
    // The checksum covers the unmasked bytes but itself travels in clear. A mismatch is still
    // answered, with an error result, and the keystream moves on as for a good request.
    if (Checksum(clear.data(), clear.size()) != packet[6]) {
        result = kResultBadFrame;
    } else if (refusals_ > 0 && (refusedType_ == 0 || refusedType_ == type)) {
        --refusals_;
        result = kResultRefused;
    }

    if (type == kRead) {
        // A read has a 16-bit address in field bytes 0 and 1 and its length in byte 3: 00 3C 00 10
        // asks for 16 bytes at 0x3C00. A write uses all four bytes as its address.
        const std::uint32_t address = LoadLe16(&clear[0]);
        const std::uint8_t length = clear[3];
        logged.address = address;
        logged.count = length;
        if (result == kResultOk && (length == 0 || length > kMaxRead || packet.size() != kRequestBytes))
            result = kResultBadAddress;
        reply.assign(length + kReadReplyExtra, 0);
        if (result == kResultOk)
            for (std::size_t i = 0; i < length; ++i)
                reply[kReadDataAt + i] = flash_.readByte(std::uint64_t(address) + i);
    } else if (type == kErase) {
        const std::uint32_t page = LoadLe16(&clear[0]);
        logged.address = page;
        if (result == kResultOk) {
            if (flash_.erasePage(page))
                answer.erasedPages = 1;
            else
                result = kResultBadAddress; // not a page start inside the flash
        }
        reply.assign(kResultReplyBytes, 0);
    } else {
        const std::uint32_t address = LoadLe32(&clear[0]);
        // What follows the 4-byte address is data: a 59-byte packet writes 48 bytes, and an
        // 11-byte one writes none and is rejected below.
        const std::size_t count = clear.size() - 4;
        logged.address = address;
        logged.count = static_cast<std::uint8_t>(count);
        if (result == kResultOk && count == 0)
            result = kResultBadAddress;
        // Programming clears bits, never sets them: this bootloader does not check for erased cells.
        if (result == kResultOk && !flash_.program(address, std::span<const std::uint8_t>(clear.data() + 4, count)))
            result = kResultBadAddress;
        // An odd count rounds up, so 5 bytes are charged as 3 half-words.
        if (result == kResultOk)
            answer.programmedHalfWords = static_cast<unsigned>((count + 1) / 2);
        reply.assign(kResultReplyBytes, 0);
    }
    // Logged only now, so that the entry shows the final result, flash failures included.
    logged.result = result;
    requests_.push_back(logged);

    reply[0] = ownLow;
    reply[1] = ownHigh;
    StoreLe16(reply.data() + 2, result);
    // The host unmasks its whole reply buffer, where reply byte j sits at buffer byte 4 + j,
    // i.e. keystream byte 3 + j; the device address before it travels in clear.
    const auto words = Keystream(lfsr_, 8);
    for (std::size_t j = 2; j < reply.size(); ++j)
        reply[j] ^= words[3 + j];
    answer.length = static_cast<std::uint8_t>(reply.size());
    answer.reply = std::move(reply);

    // Kept for a repeat of this sequence number: the clear request to run again, the masked answer
    // to resend, and the delivery flag that chooses between them.
    haveLast_ = true;
    lastSeq_ = seq;
    lastClear_ = std::move(clear);
    lastAnswer_ = answer;
    lastDelivered_ = replyDelivered;
    return answer;
}

RadioAnswer WirelessScanner::handshake(std::span<const std::uint8_t> packet) {
    // After the step the state equals the packet's second word; the proof uses the eight words
    // that follow, and requests carry on from there.
    lfsr_ = LoadLe64(&packet[7]);
    kestrel::lfsrStep(lfsr_);
    // The proof: keystream bytes 5..13 of the eight words after the first, after our address.
    const auto words = Keystream(lfsr_, 8);
    RadioAnswer answer;
    answer.reply.assign(2 + 9, 0);
    StoreLe16(answer.reply.data(), address_);
    std::copy(words.begin() + 5, words.begin() + 14, answer.reply.begin() + 2);
    answer.length = static_cast<std::uint8_t>(answer.reply.size());
    sessionOpen_ = true;
    // A sequence number left from the previous session must not make the first request of this one
    // look like a repeat.
    haveLast_ = false;
    return answer;
}

std::vector<std::uint8_t> WirelessScanner::page() const { return read(kWirelessConfigAddress, kWirelessPageBytes); }

std::array<std::uint8_t, kWirelessIdentityBytes> WirelessScanner::identity() const {
    const auto bytes = read(kWirelessIdentityAddress, kWirelessIdentityBytes);
    std::array<std::uint8_t, kWirelessIdentityBytes> out{};
    std::copy(bytes.begin(), bytes.end(), out.begin());
    return out;
}

std::uint8_t WirelessScanner::dataChannel() const {
    std::lock_guard lock(mutex_);
    return dataChannel_;
}

bool WirelessScanner::inBootloader() const {
    std::lock_guard lock(mutex_);
    return inRange_ && inBootloader_;
}

bool WirelessScanner::sessionOpen() const {
    std::lock_guard lock(mutex_);
    return sessionOpen_;
}

// Stays true when the scanner enters its bootloader again.
bool WirelessScanner::finished() const {
    std::lock_guard lock(mutex_);
    return finished_;
}

std::vector<WirelessRequest> WirelessScanner::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

} // namespace kestrel::sim
