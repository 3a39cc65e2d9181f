// The wired bootloader protocol as Kestrel speaks it: the 65-byte report layout, the opcodes,
// the scanner's flash map and the steps of a wired device session. Every request is one
// report answered by one report, both scrambled by SessionLfsr (see SessionLfsr.h). All
// functions run on the job thread and use the session's m_link and m_lfsr.
#pragma once

#include <array>
#include <cstdint>

#include "kestrel/link/LinkSteps.h"
#include "kestrel/link/Session.h"

namespace kestrel::wired {

// Opcodes: byte 1 of a request payload in clear.
inline constexpr std::uint8_t OpInfo = 0x11;
inline constexpr std::uint8_t OpRead = 0x55;
inline constexpr std::uint8_t OpErase = 0x88;
inline constexpr std::uint8_t OpWrite = 0x33;
inline constexpr std::uint8_t OpFinish = 0xBB;
inline constexpr std::uint8_t OpProbe = 0xAA;

// Request field offsets within the 65-byte report (byte 0 is the report number).
inline constexpr std::size_t kOpcodeByte = 1;
inline constexpr std::size_t kCountByte = 2;        // OpRead length, OpWrite count
inline constexpr std::size_t kAddressByte = 3;      // OpRead, OpWrite: 4 bytes, little-endian
inline constexpr std::size_t kEraseAddressByte = 2; // OpErase: 4 bytes, no count byte
inline constexpr std::size_t kWriteDataByte = 7;    // OpWrite data: bytes 7..6+n
inline constexpr std::size_t kMaxReadBytes = 64;
inline constexpr std::size_t kMaxWriteBytes = 58; // fills bytes 7..64 exactly
inline constexpr std::size_t kPayloadBytes = 64;

// Scanner flash map (device addresses).
inline constexpr std::uint32_t kFirmwareStart = 0x08000C00;
inline constexpr std::uint32_t kFirmwareEnd = 0x0800F000;                      // exclusive; also the page address
inline constexpr std::uint32_t kFirmwareBytes = kFirmwareEnd - kFirmwareStart; // 58368
inline constexpr std::uint32_t kInfoBlockAddress = 0x08000C1C;
inline constexpr std::uint32_t kInfoBlockBytes = 16;
inline constexpr std::uint32_t kConfigPageAddress = 0x0800F000;
inline constexpr std::uint32_t kEraseLastPage = 0x0800F800; // the last page a full erase clears
inline constexpr std::uint32_t kFlashPageBytes = 1024;
inline constexpr std::uint32_t kErasedWord = 0xFFFFFFFF;

using BootReport = std::array<std::uint8_t, kBootReportBytes>;

// Steps of a wired session, in the order the job runs them (true: done).
bool CheckReceiver(Session &session);     // nothing to prepare: true at once
bool Handshake(Session &session);         // seed + first keystream word; expects words 2..9
bool CheckDeviceAnswer(Session &session); // OpProbe; true at once outside Wired mode
bool VersionGate(Session &session);       // logs why when it refuses; may pause 1000 ms
bool EraseFlash(Session &session);        // 60 pages from 0x08000C00, 3 in config-only mode
bool WriteImage(Session &session);        // 1007 writes; stores Progress 0..99
bool WriteConfigPage(Session &session);   // 18 writes at the image's configBase
void FinishSession(Session &session);     // OpFinish; any reply is ignored
// --verify, after WriteConfigPage: reads back the firmware (none in config-only mode) and
// the page 64 bytes at a time and compares them with what was written (ReadBackWritten).
bool VerifyWritten(Session &session);
// --inspect, in place of the gate, the erase and the writes: the bootloader version, the
// information block, the whole firmware area and the page (InspectMemory); nothing written.
bool Inspect(Session &session);

// Copies `length` (at most 64) bytes of device memory from `address` into `destination`.
// False without traffic when `length` > 64, or when the exchange fails.
bool ReadMemory(Session &session, std::uint8_t *destination, std::uint32_t address, std::uint32_t length);

} // namespace kestrel::wired

namespace kestrel {

// The wired step table: the steps above in the job's order.
const LinkSteps &WiredSteps();

} // namespace kestrel
