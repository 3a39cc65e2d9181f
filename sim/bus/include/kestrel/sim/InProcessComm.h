// comm inside the test process: comm's own exports (linked from Kestrel::comm_core) running on
// a SimBus. Link Kestrel::simbus; fill LinkFunctions with InProcessLink.h.
#pragma once

#include "comm/Platform.h"
#include "comm/comm.h"
#include "kestrel/sim/SimBus.h"

namespace kestrel::sim {

// Installs `bus` as comm's platform for the scope; on the way out closes whatever is open and
// uninstalls it. One at a time per process. Test thread.
class InstalledBus {
public:
    explicit InstalledBus(SimBus &bus) { comm::InstallPlatform(&bus); }
    ~InstalledBus() {
        Close();
        comm::InstallPlatform(nullptr);
    }
    InstalledBus(const InstalledBus &) = delete;
    InstalledBus &operator=(const InstalledBus &) = delete;
};

} // namespace kestrel::sim
