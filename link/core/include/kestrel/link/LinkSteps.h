// The steps of one device session, per link mode, in the order the job runs them. Each step
// logs its own messages through the session's status channel and returns true when done; a
// step that fails names its reason (Session::fail) where it knows it.
// Each link mode declares its own table: WiredSteps() in WiredLink.h, WirelessSteps() in
// WirelessLink.h. Job thread only.
#pragma once

#include <cstdint>

#include "kestrel/link/Session.h"

namespace kestrel {

struct LinkSteps {
    bool (*CheckReceiver)(Session &); // receiver preparation (Wired: true at once)
    bool (*Handshake)(Session &);
    bool (*CheckDeviceAnswer)(Session &); // Wireless: true at once
    bool (*VersionGate)(Session &);
    bool (*EraseFlash)(Session &);
    bool (*WriteImage)(Session &); // stores Progress values
    bool (*WriteConfigPage)(Session &);
    void (*FinishSession)(Session &);
};

} // namespace kestrel
