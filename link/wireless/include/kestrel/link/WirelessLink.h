// The wireless link: a USB radio receiver (0145:0012) driven only by 9-byte feature reports,
// which relays radio packets to a wireless scanner's bootloader and brings its replies back.
// Three layers live here: the receiver's report primitives and the cutting of a radio packet
// into feature reports; the receiver preparation (version check, device search on channel 0,
// hand-over to the job's channel); and the Wireless forms of the bootloader session steps.
//
// Every function runs on the job thread, takes the session (for its LinkFunctions and session
// fields) and returns true when done. Pauses go through Session::pause. Report buffers are
// kFeatureReportBytes (9) bytes with the report number 0 in byte 0.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kestrel/link/LinkSteps.h"
#include "kestrel/link/Session.h"

namespace kestrel::wireless {

// --- Receiver commands (byte 1 of a request).
inline constexpr std::uint8_t RxVersion = 0x00;
inline constexpr std::uint8_t RxRegRead = 0x04;
inline constexpr std::uint8_t RxRegWrite = 0x84;
inline constexpr std::uint8_t RxSearch = 0x05;
inline constexpr std::uint8_t RxAbort = 0x07;
inline constexpr std::uint8_t RxFetch = 0x42;

// --- Packet control codes (byte 1 of a request carrying part of a radio packet).
inline constexpr std::uint8_t RxPktSingle = 0xFA; // byte 2: 0x80 + length (0..6)
inline constexpr std::uint8_t RxPktFirst = 0xE2;  // byte 2: 6, byte 3: total length, 4..8: bytes 0..4
inline constexpr std::uint8_t RxPktMiddle = 0xBA; // bytes 2..8: seven packet bytes
inline constexpr std::uint8_t RxPktLast = 0xDA;   // byte 2: count (0..6), then the bytes
inline constexpr std::uint8_t RxPktFinish = 0xF2; // byte 2: 0x85, bytes 3..7: finish packet
inline constexpr std::uint8_t kSinglePieceBase = 0x80;
inline constexpr std::uint8_t kFirstPieceMarker = 6;
inline constexpr std::uint8_t kFinishPieceMarker = 0x85;
inline constexpr std::size_t kSinglePieceMax = 6;   // packet bytes in one RxPktSingle
inline constexpr std::size_t kFirstPieceBytes = 5;  // packet bytes in RxPktFirst
inline constexpr std::size_t kMiddlePieceBytes = 7; // packet bytes in RxPktMiddle
inline constexpr std::size_t kFetchPieceMax = 7;    // reply bytes per RxFetch

// --- Radio status (byte 1 of the answer read after a packet).
inline constexpr std::uint8_t kRadioBusy = 0;
inline constexpr std::uint8_t kRadioOk = 1;
inline constexpr std::uint8_t kFetchReadyBits = 0x03; // bit 0 or bit 1 of a fetch answer

// --- Receiver registers.
inline constexpr std::uint8_t kRegTimeOut = 0x22;     // written with 4 after the search
inline constexpr std::uint8_t kRegRetry = 0x31;       // 5 after the search, 10 when ready
inline constexpr std::uint8_t kRegChannel = 0x6E;     // radio channel
inline constexpr std::uint8_t kRegAddressLow = 0x71;  // receiver radio address, low byte
inline constexpr std::uint8_t kRegAddressHigh = 0x72; // receiver radio address, high byte
inline constexpr std::uint8_t kTimeOutValue = 4;
inline constexpr std::uint8_t kRetrySearchValue = 5;
inline constexpr std::uint8_t kRetryReadyValue = 10;
inline constexpr std::uint8_t kSearchChannel = 0;

// --- Radio packet types (byte 0 of a radio packet).
inline constexpr std::uint8_t WlHandshake = 0x11;
inline constexpr std::uint8_t WlWrite = 0x33;
inline constexpr std::uint8_t WlErase = 0x44;
inline constexpr std::uint8_t WlRead = 0x55;
inline constexpr std::uint8_t WlLocate = 0x6A;
inline constexpr std::uint8_t WlSetChannel = 0x75;
inline constexpr std::uint8_t WlReply = 0x2A; // status byte 3 of a bootloader reply
inline constexpr std::uint8_t WlFinish = 0xCC;

// --- Bootloader request packets (WlRead, WlErase, WlWrite).
inline constexpr std::size_t kRequestHeaderBytes = 7; // type, rxAddr, devAddr, seq, checksum
inline constexpr std::size_t kRequestFieldBytes = 4;
inline constexpr std::size_t kRequestBytes = kRequestHeaderBytes + kRequestFieldBytes; // 11
inline constexpr std::size_t kWriteChunkMax = 48;
inline constexpr std::size_t kReadLengthMax = 50;
inline constexpr std::size_t kHandshakePacketBytes = 23;
inline constexpr std::size_t kHandshakeReplyBytes = 11;
inline constexpr std::size_t kResultReplyBytes = 4; // devAddr + result code (erase, write)
inline constexpr std::size_t kReplyHeaderBytes = 8; // fetched bytes of a read beyond the data
inline constexpr unsigned kExchangeAttempts = 50;
inline constexpr unsigned kHandshakeAttempts = 10;
inline constexpr unsigned kHandOverAttempts = 10;

// --- Device address map of a wireless scanner.
inline constexpr std::uint16_t kInfoBlockAddress = 0x001C;
inline constexpr std::size_t kInfoBlockBytes = 16;
inline constexpr std::uint16_t kConfigProbeAddress = 0x7C00;
inline constexpr std::uint16_t kIdentityAddress = 0x7DF0;
inline constexpr std::size_t kIdentityBytes = 12;
inline constexpr std::uint16_t kFlashPageBytes = 512;
inline constexpr std::uint16_t kLastPageAddress = 0x7E00;
inline constexpr std::size_t kWrittenPageBytes = 512; // config page bytes sent to the device

// --- Bounds of our own (the protocol has none for the status wait).
// A live receiver ends a radio exchange within a few ms (a page erase takes ~10 ms); 200
// reads 5 ms apart (over 1 s) mean it has gone silent.
inline constexpr unsigned kRadioStatusReads = 200;
// Once a stop is requested, a receiver still busy after 20 reads (100 ms) is given up on, so a
// stop or a window close never waits long for a silent receiver.
inline constexpr unsigned kRadioStatusReadsOnStop = 20;

// 256 minus the byte sum, modulo 256: the sum of the bytes and the checksum is 0 mod 256.
// An empty run gives 0. Pure, any thread.
std::uint8_t FrameChecksum(const std::uint8_t *bytes, std::size_t count);

// Reads the answer to a command into `report` (9 bytes, reused as it stands) up to `tries`
// times, 5 ms apart, until byte 1 is non-zero. False when a read fails or all tries saw 0.
bool PollReceiver(Session &session, std::uint8_t *report, unsigned tries);

// Register write / read with 3 answer polls. ReadReceiverReg puts byte 2 of the answer in
// `value` on success.
bool WriteReceiverReg(Session &session, std::uint8_t reg, std::uint8_t value);
bool ReadReceiverReg(Session &session, std::uint8_t reg, std::uint8_t &value);

// Sends a radio packet of `length` bytes (0..255) in pieces. Packets of up to 6 bytes go out
// as one report that is never answered, so they always succeed; longer ones fail when a
// polled piece is not accepted within 3 reads.
bool SendRadioPacket(Session &session, const std::uint8_t *packet, std::size_t length);

// Waits for the end of the radio exchange: true with status bytes 2..5 in `status` (4
// bytes) when the receiver reports 1. False at once for any other non-zero status or a failed
// read, and after kRadioStatusReads reads (kRadioStatusReadsOnStop once m_stop is set) of a
// receiver that stays busy.
bool WaitRadioStatus(Session &session, std::uint8_t *status);

// The same wait, telling why it ended: Done (status 1), Failed (another non-zero status),
// Silent (still busy at the read limit), Unreadable (a read failed).
enum class RadioWait { Done, Failed, Silent, Unreadable };
RadioWait AwaitRadioStatus(Session &session, std::uint8_t *status);

// Fetches `length` reply bytes (0..255) into `destination`, 7 at most per RxFetch, each
// answer polled up to `tries` times 5 ms apart. Length 0: true with no traffic.
bool FetchRadioReply(Session &session, std::uint8_t *destination, std::size_t length, unsigned tries);

// Receiver preparation: version, address, search, hand-over (messages and m_jobOk as the
// failure table of the receiver set-up). Wired mode: true at once with no traffic.
bool CheckReceiver(Session &session);
// Called by CheckReceiver as its last step: search on channel 0, then the channel hand-over.
bool SetUpReceiver(Session &session);

// The job channel from the channel box text: decimal as the C library reads it (blanks, an
// optional sign, digits up to the first other character; none gives 0), low 8 bits kept.
std::uint8_t ChannelFromText(std::u16string_view text);

// --- Wireless session steps.
bool Handshake(Session &session);
// Reads `length` (at most 50) bytes of device memory at the low 16 bits of `address`.
bool ReadMemory(Session &session, std::uint8_t *destination, std::uint32_t address, std::size_t length);
bool VersionGate(Session &session);
bool EraseFlash(Session &session);
bool WriteImage(Session &session);
bool WriteConfigPage(Session &session);
// Sends the finish report and waits for its radio status, stopping at the first status 1 (or
// when the receiver stops answering); up to 50 sends of 100 waits. False only when a send fails.
bool FinishSession(Session &session);
// --verify, after WriteConfigPage: reads back the firmware (none in config-only mode; below
// the page's address) and the 512 page bytes sent, 50 bytes at a time, and compares them with
// what was written (ReadBackWritten).
bool VerifyWritten(Session &session);
// --inspect, in place of the gate, the erase and the writes: the information block, the
// identity (into m_devId), the firmware area 0x0000..0x7BFF and the 512 page bytes an update
// writes (InspectMemory); nothing written.
bool Inspect(Session &session);

} // namespace kestrel::wireless

namespace kestrel {

// The Wireless step table: the steps above in the job's order (no device-answer probe: the
// handshake already proved the keystream).
const LinkSteps &WirelessSteps();

} // namespace kestrel
