// A wireless scanner in bootloader mode, written from the device's side: what it does with
// each radio packet the receiver transmits to it. It listens for searches on the search
// channel at all times and for packets on its data channel; it moves channels on request,
// opens a session on a handshake and serves read, erase and write with a 16-bit result code
// on a flash of 64 pages of 512 bytes (erased bytes read 0xFF, programming only clears bits),
// masking its replies with its own copy of the session keystream. A finish packet makes it
// leave the bootloader (it reboots into its application and stops answering).
//
// Thread-safe: the bus thread drives it through RadioReceiver while a test inspects it.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "kestrel/sim/GuardedFlash.h"

namespace kestrel::sim {

inline constexpr std::uint32_t kWirelessFlashBytes = 64 * 512;
inline constexpr std::uint32_t kWirelessPageBytes = 512;
inline constexpr std::uint32_t kWirelessInfoAddress = 0x001C;
inline constexpr std::uint32_t kWirelessConfigAddress = 0x7C00;
inline constexpr std::uint32_t kWirelessIdentityAddress = 0x7DF0;
inline constexpr std::size_t kWirelessIdentityBytes = 12;

// Result codes of the bootloader services (0 is success).
inline constexpr std::uint16_t kResultOk = 0;
inline constexpr std::uint16_t kResultRefused = 1;    // the device could not do it this time
inline constexpr std::uint16_t kResultBadFrame = 2;   // checksum of the clear bytes wrong
inline constexpr std::uint16_t kResultBadAddress = 3; // outside the flash, misaligned or bad length

// What the scanner sends back over the radio for one packet it heard.
struct RadioAnswer {
    std::uint8_t length = 0;         // status byte 2: the reply length it announces
    std::vector<std::uint8_t> reply; // the bytes the receiver hands out through RxFetch
    unsigned erasedPages = 0;        // device work before the answer (for timing)
    unsigned programmedHalfWords = 0;
};

// One bootloader request as the scanner decoded it.
struct WirelessRequest {
    std::uint8_t type;     // 0x11 handshake, 0x55 read, 0x44 erase, 0x33 write, 0xCC finish,
                           // 0x6A locate, 0x75 set channel
    std::uint8_t seq;      // packet byte 5 of read/erase/write; else 0
    std::uint32_t address; // read, erase, write; else 0
    std::uint8_t count;    // read length, write byte count; else 0
    std::uint16_t result;  // result code sent back (read, erase, write)
    bool repeated;         // same seq as the request before it (a retry)
};

class WirelessScanner : public GuardedFlash {
public:
    // A blank scanner in bootloader mode on data channel 0.
    explicit WirelessScanner(std::uint16_t address = 0x1234);

    // --- Set-up (any thread).
    void setAddress(std::uint16_t address);
    void setDataChannel(std::uint8_t channel); // e.g. moved there by an earlier session
    void setInformationBlock(std::uint32_t buildDate, std::uint32_t tag, std::uint32_t variant,
                             std::uint32_t configStamp);
    // The next `times` requests of `type` (0x55 read, 0x44 erase, 0x33 write; 0: any of them)
    // are answered with result code 1 and not carried out.
    void refuseNext(unsigned times, std::uint8_t type = 0);
    // Back into the bootloader (switch held at power-up): search channel, no session.
    void enterBootloader();
    // Out of radio range: hears nothing until enterBootloader().
    void leaveRange();

    // --- Radio side (the receiver's thread). `channel` is the receiver's channel.
    bool hearsSearch() const;
    std::uint16_t address() const;
    // `replyDelivered` is false when the answer will be lost on the way back: the scanner then
    // answers a retry of the same request with the same bytes.
    std::optional<RadioAnswer> receive(std::uint8_t channel, std::span<const std::uint8_t> packet,
                                       bool replyDelivered = true);

    // --- What the device holds afterwards (copies; any thread): the flash as GuardedFlash reads it, and:
    std::vector<std::uint8_t> page() const;                            // 512 bytes at 0x7C00
    std::array<std::uint8_t, kWirelessIdentityBytes> identity() const; // at 0x7DF0
    std::uint8_t dataChannel() const;
    bool inBootloader() const;
    bool sessionOpen() const;
    bool finished() const; // took a finish packet
    std::vector<WirelessRequest> requests() const;

private:
    std::optional<RadioAnswer> serve(std::span<const std::uint8_t> packet, bool replyDelivered);
    RadioAnswer handshake(std::span<const std::uint8_t> packet);

    std::uint16_t address_;
    std::uint8_t dataChannel_ = 0;
    bool inRange_ = true;
    bool inBootloader_ = true;
    bool sessionOpen_ = false;
    bool finished_ = false;
    std::uint64_t lfsr_ = 0;
    unsigned refusals_ = 0;
    std::uint8_t refusedType_ = 0;
    // The last bootloader request, to recognise a retry (same seq) and answer it alike.
    bool haveLast_ = false;
    std::uint8_t lastSeq_ = 0;
    std::vector<std::uint8_t> lastClear_;
    RadioAnswer lastAnswer_;
    bool lastDelivered_ = true;
    std::vector<WirelessRequest> requests_;
};

} // namespace kestrel::sim
