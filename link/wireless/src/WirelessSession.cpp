#include "kestrel/link/WirelessLink.h"

namespace kestrel::wireless {
// Not implemented yet: every step fails until the wireless session is written.
bool Handshake(Session &) { return false; }
bool ReadMemory(Session &, std::uint8_t *, std::uint32_t, std::size_t) { return false; }
bool VersionGate(Session &) { return false; }
bool EraseFlash(Session &) { return false; }
bool WriteImage(Session &) { return false; }
bool WriteConfigPage(Session &) { return false; }
bool FinishSession(Session &) { return false; }
} // namespace kestrel::wireless
