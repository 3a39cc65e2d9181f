#include "kestrel/sim/ScannerBootloader.h"

#include <algorithm>

#include "kestrel/link/SessionLfsr.h"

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

std::uint64_t loadWord(const std::uint8_t *bytes) {
    std::uint64_t word = 0;
    for (int i = 7; i >= 0; --i)
        word = (word << 8) | bytes[i];
    return word;
}

void storeWord(std::uint8_t *bytes, std::uint64_t word) {
    for (int i = 0; i < 8; ++i)
        bytes[i] = static_cast<std::uint8_t>(word >> (8 * i));
}

std::uint32_t loadLe32(const std::uint8_t *bytes) {
    return std::uint32_t(bytes[0]) | (std::uint32_t(bytes[1]) << 8) | (std::uint32_t(bytes[2]) << 16) |
           (std::uint32_t(bytes[3]) << 24);
}

bool inApplicationArea(std::uint32_t address, std::uint32_t count) {
    return address >= kScannerAppStart && address <= kFlashEnd && count <= kFlashEnd - address;
}

} // namespace

ScannerBootloader::ScannerBootloader() : flash_(kScannerFlashBytes, 0xFF) {
    // The bootloader's own pages hold code; reads of them never look erased.
    for (std::uint32_t i = 0; i < kScannerAppStart - kScannerFlashBase; ++i)
        flash_[i] = static_cast<std::uint8_t>(0x20 + (i * 7) % 0xB0);
}

void ScannerBootloader::setBootVersion(std::uint8_t version) {
    std::lock_guard lock(mutex_);
    bootVersion_ = version;
}

void ScannerBootloader::setInformationBlock(std::uint32_t buildDate, std::uint32_t tag, std::uint32_t variant,
                                            std::uint32_t configStamp) {
    std::array<std::uint8_t, 16> block{};
    const std::uint32_t words[4] = {buildDate, tag, variant, configStamp};
    for (int w = 0; w < 4; ++w)
        for (int b = 0; b < 4; ++b)
            block[static_cast<std::size_t>(4 * w + b)] = static_cast<std::uint8_t>(words[w] >> (8 * b));
    writeFlash(kScannerInfoAddress, block);
}

void ScannerBootloader::writeFlash(std::uint32_t address, std::span<const std::uint8_t> bytes) {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const std::uint64_t at = std::uint64_t(address) + i;
        if (at >= kScannerFlashBase && at < kFlashEnd)
            flash_[static_cast<std::size_t>(at - kScannerFlashBase)] = bytes[i];
    }
}

void ScannerBootloader::addFault(ScannerFaultPlan fault) {
    std::lock_guard lock(mutex_);
    faults_.push_back(fault);
}

std::uint8_t *ScannerBootloader::flashAt(std::uint32_t address, std::uint32_t count) {
    if (address < kScannerFlashBase || address > kFlashEnd || count > kFlashEnd - address)
        return nullptr;
    return flash_.data() + (address - kScannerFlashBase);
}

ScannerAction ScannerBootloader::handle(std::span<const std::uint8_t, kScannerReportBytes> request) {
    std::lock_guard lock(mutex_);
    const unsigned exchange = exchanges_++;
    lastRequestAt_ = std::chrono::steady_clock::now();
    std::optional<ScannerFault> fault;
    if (auto it = std::find_if(faults_.begin(), faults_.end(),
                               [exchange](const ScannerFaultPlan &plan) { return plan.exchange == exchange; });
        it != faults_.end()) {
        fault = it->kind;
        faults_.erase(it);
    }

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
    std::uint64_t next = loadWord(payload.data());
    lfsrStep(next);
    if (next == loadWord(payload.data() + 8)) {
        requests_.push_back({kLoggedHandshake, 0, 0});
        lfsr_ = next;
        for (int word = 0; word < 8; ++word) {
            lfsrStep(lfsr_);
            storeWord(reply.data() + 1 + 8 * word, lfsr_);
        }
        sessionOpen_ = true;
        action.reply = reply;
    } else if (!sessionOpen_) {
        requests_.push_back({kLoggedUnrecognised, 0, 0});
        return action; // a bootloader without a session ignores what it cannot read
    } else {
        maskPayload(lfsr_, payload.data());
        ScannerRequest logged{payload[0], 0, 0};
        const bool failOnDevice = fault == ScannerFault::ErrorReply;
        const std::uint8_t opcode = payload[0];
        bool answer = true;
        bool ok = !failOnDevice;
        std::array<std::uint8_t, kPayloadBytes> out{};
        switch (opcode) {
        case kOpInfo:
            out[0] = bootVersion_;
            break;
        case kOpRead: {
            const std::uint32_t length = std::min<std::uint32_t>(payload[1], kMaxRead);
            const std::uint32_t address = loadLe32(payload.data() + 2);
            logged.address = address;
            logged.count = payload[1];
            for (std::uint32_t i = 0; i < length; ++i) {
                const std::uint64_t at = std::uint64_t(address) + i;
                out[i] = (at >= kScannerFlashBase && at < kFlashEnd)
                             ? flash_[static_cast<std::size_t>(at - kScannerFlashBase)]
                             : 0xFF;
            }
            break;
        }
        case kOpErase: {
            const std::uint32_t address = loadLe32(payload.data() + 1);
            logged.address = address;
            ok = ok && address % kScannerPageBytes == 0 && inApplicationArea(address, kScannerPageBytes);
            if (ok) {
                std::fill_n(flashAt(address, kScannerPageBytes), kScannerPageBytes, std::uint8_t{0xFF});
                action.busyMicros = kEraseMicrosPerPage;
            }
            break;
        }
        case kOpWrite: {
            const std::uint32_t count = payload[1];
            const std::uint32_t address = loadLe32(payload.data() + 2);
            logged.address = address;
            logged.count = payload[1];
            ok = ok && count >= 1 && count <= kMaxWrite && inApplicationArea(address, count);
            // Flash programs only erased cells; the host must have erased the page first.
            std::uint8_t *cells = ok ? flashAt(address, count) : nullptr;
            if (cells != nullptr)
                ok = std::all_of(cells, cells + count, [](std::uint8_t cell) { return cell == 0xFF; });
            if (ok) {
                std::copy_n(payload.data() + 6, count, cells);
                action.busyMicros = kProgramMicrosPerHalfWord * ((count + 1) / 2);
            }
            break;
        }
        case kOpProbe:
            break;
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
        requests_.push_back(logged);
        if (!answer)
            return action;
        if (!ok)
            out = {}, out[0] = kDeviceError;
        maskPayload(lfsr_, out.data());
        std::copy(out.begin(), out.end(), reply.begin() + 1);
        action.reply = reply;
    }

    if (fault == ScannerFault::NoReply)
        action.reply.reset();
    else if (fault == ScannerFault::LateReply)
        action.late = true;
    else if (fault == ScannerFault::WrongKeystreamWord && action.reply)
        (*action.reply)[kScannerReportBytes - 1] ^= 0x01;
    return action;
}

std::vector<std::uint8_t> ScannerBootloader::flash() const {
    std::lock_guard lock(mutex_);
    return flash_;
}

std::vector<std::uint8_t> ScannerBootloader::read(std::uint32_t address, std::uint32_t count) const {
    std::lock_guard lock(mutex_);
    std::vector<std::uint8_t> bytes(count, 0xFF);
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint64_t at = std::uint64_t(address) + i;
        if (at >= kScannerFlashBase && at < kFlashEnd)
            bytes[i] = flash_[static_cast<std::size_t>(at - kScannerFlashBase)];
    }
    return bytes;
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

bool ScannerBootloader::sessionOpen() const {
    std::lock_guard lock(mutex_);
    return sessionOpen_;
}

std::optional<std::chrono::steady_clock::time_point> ScannerBootloader::lastRequestAt() const {
    std::lock_guard lock(mutex_);
    return lastRequestAt_;
}

bool ScannerBootloader::finished() const {
    std::lock_guard lock(mutex_);
    return finished_;
}

} // namespace kestrel::sim
