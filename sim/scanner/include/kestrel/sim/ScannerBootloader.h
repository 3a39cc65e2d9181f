// A scanner's USB bootloader, written from the device's side: what a real scanner does with
// each 65-byte report while it is connected with its switch held. It runs its own copy of the
// session keystream, opens a session on a handshake, unmasks requests and masks replies in the
// order both ends agree on, and serves information, read, erase, write, probe and finish on a
// flash model of 64 pages of 1 KiB from 0x08000000 (erased bytes read 0xFF).
//
// The class is the protocol alone: `handle` turns one request into what the device does (a
// reply, the busy time before it, leaving the bus). ScannerDevice (ScannerDevice.h) puts it on
// the simulated bus. Thread-safe: a test may inspect the flash while a session runs.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "kestrel/sim/GuardedFlash.h"

namespace kestrel::sim {

inline constexpr std::uint32_t kScannerFlashBase = 0x08000000;
inline constexpr std::uint32_t kScannerFlashBytes = 64 * 1024;
inline constexpr std::uint32_t kScannerPageBytes = 1024;
inline constexpr std::uint32_t kScannerAppStart = 0x08000C00; // first page the bootloader lets go
inline constexpr std::uint32_t kScannerInfoAddress = 0x08000C1C;
inline constexpr std::uint32_t kScannerConfigAddress = 0x0800F000;
inline constexpr std::size_t kScannerReportBytes = 65;

// How long the device is busy with a request, in microseconds of device time.
inline constexpr double kEraseMicrosPerPage = 20000.0;
inline constexpr double kProgramMicrosPerHalfWord = 52.5;

enum class ScannerFault {
    NoReply,            // the request is taken (keystream consumed) but no reply comes
    LateReply,          // the reply comes, but only after the host's receive time-out
    WrongKeystreamWord, // the reply's last payload word has one bit flipped
    ErrorReply,         // the request fails on the device: a non-zero reply (an erase that fails)
    Unplug,             // the scanner is pulled out instead of answering
};

// A fault at one exchange: `exchange` counts the reports the device received since it was
// plugged in, from 0 (the first handshake). Each fault fires once.
struct ScannerFaultPlan {
    ScannerFault kind;
    unsigned exchange;
};

// Request kinds as the device saw them; `opcode` is the clear opcode, or one of these.
inline constexpr std::uint8_t kLoggedHandshake = 0x00;
inline constexpr std::uint8_t kLoggedUnrecognised = 0xFF; // no session open, not a handshake

struct ScannerRequest {
    std::uint8_t opcode;   // OpInfo 0x11, OpRead 0x55, OpErase 0x88, OpWrite 0x33, OpFinish 0xBB,
                           // OpProbe 0xAA, or kLoggedHandshake / kLoggedUnrecognised
    std::uint32_t address; // OpRead, OpWrite, OpErase; else 0
    std::uint8_t count;    // OpRead length, OpWrite count; else 0
};

// What the device does with one request.
struct ScannerAction {
    std::optional<std::array<std::uint8_t, kScannerReportBytes>> reply; // none: stays silent
    double busyMicros = 0; // device time spent before the reply is ready (erase, programming)
    bool late = false;     // the reply is held back past the host's receive time-out
    bool leaveBus = false; // after this request the device is gone (finish, or unplug fault)
};

class ScannerBootloader : public GuardedFlash {
public:
    // A blank scanner: bootloader version 0x14, the application area erased.
    ScannerBootloader();

    // --- Set-up (any thread, before or between sessions).
    void setBootVersion(std::uint8_t version);
    // Writes the four information words (build date, tag, variant, configuration stamp) at
    // 0x08000C1C, little-endian, as a firmware that carries them would hold them.
    void setInformationBlock(std::uint32_t buildDate, std::uint32_t tag, std::uint32_t variant,
                             std::uint32_t configStamp);
    void setPage(std::span<const std::uint8_t, 1024> page) { writeFlash(kScannerConfigAddress, page); }
    void addFault(ScannerFaultPlan fault);

    // --- The protocol: one request report (65 bytes, report number first). Bus thread.
    ScannerAction handle(std::span<const std::uint8_t, kScannerReportBytes> request);

    // --- What the device holds afterwards (copies; any thread): the flash as GuardedFlash reads it, and:
    std::array<std::uint8_t, 1024> page() const;
    std::uint8_t bootVersion() const;
    std::vector<ScannerRequest> requests() const;
    unsigned exchanges() const;
    bool sessionOpen() const;
    bool finished() const; // received OpFinish at least once
    // When the last request came (steady clock); none before the first.
    std::optional<std::chrono::steady_clock::time_point> lastRequestAt() const;

private:
    std::uint8_t bootVersion_ = 0x14;
    bool sessionOpen_ = false;
    bool finished_ = false;
    std::uint64_t lfsr_ = 0;
    unsigned exchanges_ = 0;
    std::optional<std::chrono::steady_clock::time_point> lastRequestAt_;
    std::vector<ScannerFaultPlan> faults_;
    std::vector<ScannerRequest> requests_;
};

} // namespace kestrel::sim
