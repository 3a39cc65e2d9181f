/*
 * Turns each USB report into the action a scanner would take, including faults planned for a given
 * exchange. A report is first counted and matched with a fault, then taken as a handshake, ignored
 * for want of a session, or unmasked and executed. One keystream state serves both directions: the
 * request is unmasked before the reply is masked, and that order must match the host's. Most
 * faults are applied at the very end, so the device's state has already advanced as if the reply
 * had gone out normally.
 */
#include "kestrel/sim/ScannerBootloader.h"

#include <algorithm>

#include "kestrel/base/LittleEndian.h"
#include "kestrel/link/SessionLfsr.h"
#include "kestrel/sim/InformationBlock.h"

namespace kestrel::sim {

namespace {

constexpr std::uint8_t kOpInfo = 0x11;
constexpr std::uint8_t kOpRead = 0x55;
constexpr std::uint8_t kOpErase = 0x88;
constexpr std::uint8_t kOpWrite = 0x33;
constexpr std::uint8_t kOpFinish = 0xBB;
constexpr std::uint8_t kOpProbe = 0xAA;
constexpr std::uint8_t kDeviceError = 0xEE; // byte 1 of a failure reply, in clear
constexpr std::size_t kPayloadBytes = 64;
constexpr std::size_t kMaxRead = 64;
constexpr std::size_t kMaxWrite = 58;
constexpr std::uint32_t kFlashEnd = kScannerFlashBase + kScannerFlashBytes;

bool InApplicationArea(std::uint32_t address, std::uint32_t count) {
    // The end test comes first so that the subtraction cannot wrap, and comparing with the
    // remaining room avoids overflow in address + count. At 0x0800FFF0 there are 16 bytes left: a
    // count of 16 passes and 17 fails.
    return address >= kScannerAppStart && address <= kFlashEnd && count <= kFlashEnd - address;
}

} // namespace

ScannerBootloader::ScannerBootloader() : GuardedFlash(kScannerFlashBase, kScannerFlashBytes, kScannerPageBytes) {
    // The bootloader's own pages hold code; reads of them never look erased.
    std::vector<std::uint8_t> code(kScannerAppStart - kScannerFlashBase);
    // The values run from 0x20 to 0xCF and so never equal the erased value 0xFF: index 25 gives
    // 0xCF and index 26 starts over at 0x26.
    for (std::uint32_t i = 0; i < code.size(); ++i)
        code[i] = static_cast<std::uint8_t>(0x20 + (i * 7) % 0xB0);
    flash_.store(kScannerFlashBase, code);
}

void ScannerBootloader::setBootVersion(std::uint8_t version) {
    std::lock_guard lock(mutex_);
    bootVersion_ = version;
}

void ScannerBootloader::setInformationBlock(std::uint32_t buildDate, std::uint32_t tag, std::uint32_t variant,
                                            std::uint32_t configStamp) {
    writeFlash(kScannerInfoAddress, EncodeInformationBlock({buildDate, tag, variant, configStamp}));
}

void ScannerBootloader::addFault(ScannerFaultPlan fault) {
    std::lock_guard lock(mutex_);
    faults_.push_back(fault);
}

ScannerAction ScannerBootloader::handle(std::span<const std::uint8_t, kScannerReportBytes> request) {
    std::lock_guard lock(mutex_);
    // Ignored reports count too, so a fault plan's number is the position among all reports
    // received, not among valid requests.
    const unsigned exchange = exchanges_++;
    lastRequestAt_ = std::chrono::steady_clock::now();
    std::optional<ScannerFault> fault;
    // If two plans name the same exchange, the one added first fires; the other stays in the list,
    // its number already past.
    if (auto it = std::find_if(faults_.begin(), faults_.end(),
                               [exchange](const ScannerFaultPlan &plan) { return plan.exchange == exchange; });
        it != faults_.end()) {
        fault = it->kind;
        faults_.erase(it);
    }

    // Handled before the payload is read, so even a valid request is logged as unrecognised here
    // and the keystream does not move.
    if (fault == ScannerFault::Unplug) {
        requests_.push_back({kLoggedUnrecognised, 0, 0});
        sessionOpen_ = false;
        ScannerAction gone;
        gone.leaveBus = true;
        return gone;
    }

    std::array<std::uint8_t, kPayloadBytes> payload{};
    std::copy_n(request.data() + 1, kPayloadBytes, payload.begin());
    ScannerAction action;
    std::array<std::uint8_t, kScannerReportBytes> reply{};

    // A handshake announces itself: its second word is the keystream word after its first.
    // Any report can start a new session, so a host that gave up half-way can start over.
    std::uint64_t next = LoadLe64(payload.data());
    lfsrStep(next);
    // Tested before the session check and without unmasking, which is what lets a handshake
    // replace an open session.
    if (next == LoadLe64(payload.data() + 8)) {
        requests_.push_back({kLoggedHandshake, 0, 0});
        // The state starts at the host's second word. The reply is the next eight keystream words
        // themselves, and the session continues from the last of them.
        lfsr_ = next;
        for (int word = 0; word < 8; ++word) {
            lfsrStep(lfsr_);
            StoreLe64(reply.data() + 1 + 8 * word, lfsr_);
        }
        sessionOpen_ = true;
        action.reply = reply;
    } else if (!sessionOpen_) {
        requests_.push_back({kLoggedUnrecognised, 0, 0});
        return action; // a bootloader without a session ignores what it cannot read
    } else {
        // The full 64 bytes are unmasked whatever the opcode, so each request moves the keystream
        // by the same amount.
        maskPayload(lfsr_, payload.data());
        ScannerRequest logged{payload[0], 0, 0};
        const bool failOnDevice = fault == ScannerFault::ErrorReply;
        const std::uint8_t opcode = payload[0];
        bool answer = true;
        // An error fault makes this false from the start, so the erase and write conditions stop
        // before they touch the flash.
        bool ok = !failOnDevice;
        std::array<std::uint8_t, kPayloadBytes> out{};
        switch (opcode) {
        case kOpInfo:
            out[0] = bootVersion_;
            break;
        case kOpRead: {
            // The length is capped at one payload, while the log keeps the number the host asked
            // for.
            const std::uint32_t length = std::min<std::uint32_t>(payload[1], kMaxRead);
            const std::uint32_t address = LoadLe32(payload.data() + 2);
            logged.address = address;
            logged.count = payload[1];
            // The sum is made in 64 bits so that an address near the 32-bit limit does not wrap
            // round to 0.
            for (std::uint32_t i = 0; i < length; ++i)
                out[i] = flash_.readByte(std::uint64_t(address) + i);
            break;
        }
        case kOpErase: {
            // An erase has no count byte, so its address starts at byte 1, not at byte 2 as in
            // reads and writes.
            const std::uint32_t address = LoadLe32(payload.data() + 1);
            logged.address = address;
            ok = ok && InApplicationArea(address, kScannerPageBytes) && flash_.erasePage(address);
            if (ok)
                action.busyMicros = kEraseMicrosPerPage;
            break;
        }
        case kOpWrite: {
            const std::uint32_t count = payload[1];
            const std::uint32_t address = LoadLe32(payload.data() + 2);
            logged.address = address;
            logged.count = payload[1];
            // Data starts at payload byte 6, so 58 bytes fill the 64 exactly. The range is settled
            // before the flash is examined or programmed.
            ok = ok && count >= 1 && count <= kMaxWrite && InApplicationArea(address, count);
            // This bootloader refuses to program cells that are not erased: the host must
            // have erased the page first.
            ok = ok && flash_.isErased(address, count) &&
                 flash_.program(address, std::span<const std::uint8_t>(payload.data() + 6, count));
            // An odd count rounds up to a whole half-word: 5 bytes cost 3 x 52.5 = 157.5
            // microseconds.
            if (ok)
                action.busyMicros = kProgramMicrosPerHalfWord * ((count + 1) / 2);
            break;
        }
        // Success is a reply of zeros before masking.
        case kOpProbe:
            break;
        // Leaves without a reply, so no reply words are drawn and the reply faults at the end do
        // not apply.
        case kOpFinish:
            answer = false;
            finished_ = true;
            sessionOpen_ = false;
            action.leaveBus = true;
            break;
        default:
            ok = false;
            break;
        }
        // Failed requests are logged as well, since the log records what was asked and not how it
        // ended.
        requests_.push_back(logged);
        if (!answer)
            return action;
        // Clearing the buffer first drops any data a read has collected. The failure reply is then
        // masked like a good one, which keeps both ends at the same keystream position.
        if (!ok)
            out = {}, out[0] = kDeviceError;
        maskPayload(lfsr_, out.data());
        std::copy(out.begin(), out.end(), reply.begin() + 1);
        action.reply = reply;
    }

    // A handshake whose reply is suppressed here has still opened the session on the device.
    if (fault == ScannerFault::NoReply)
        action.reply.reset();
    else if (fault == ScannerFault::LateReply)
        action.late = true;
    else if (fault == ScannerFault::WrongKeystreamWord && action.reply)
        (*action.reply)[kScannerReportBytes - 1] ^= 0x01;
    return action;
}

std::array<std::uint8_t, 1024> ScannerBootloader::page() const {
    std::array<std::uint8_t, 1024> bytes{};
    const auto held = read(kScannerConfigAddress, 1024);
    std::copy(held.begin(), held.end(), bytes.begin());
    return bytes;
}

std::uint8_t ScannerBootloader::bootVersion() const {
    std::lock_guard lock(mutex_);
    return bootVersion_;
}

std::vector<ScannerRequest> ScannerBootloader::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

unsigned ScannerBootloader::exchanges() const {
    std::lock_guard lock(mutex_);
    return exchanges_;
}

// Finish and an unplug fault close the session; a rejected request leaves it open.
bool ScannerBootloader::sessionOpen() const {
    std::lock_guard lock(mutex_);
    return sessionOpen_;
}

std::optional<std::chrono::steady_clock::time_point> ScannerBootloader::lastRequestAt() const {
    std::lock_guard lock(mutex_);
    return lastRequestAt_;
}

// A later handshake does not clear this.
bool ScannerBootloader::finished() const {
    std::lock_guard lock(mutex_);
    return finished_;
}

} // namespace kestrel::sim
