#include "kestrel/link/WirelessLink.h"

namespace kestrel::wireless {
// Not implemented yet: fails until the receiver preparation is written.
bool CheckReceiver(Session &) { return false; }
bool SetUpReceiver(Session &) { return false; }
std::uint8_t ChannelFromText(std::u16string_view) { return 0; }
} // namespace kestrel::wireless
