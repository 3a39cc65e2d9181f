// libcomm.so: comm's exports over hidraw. The platform is installed when the library is
// loaded and, as a Windows DLL does on process detach, the device is closed on unload.

#include "comm/Platform.h"
#include "comm/comm.h"
#include "comm/hidraw/HidrawPlatform.h"

namespace {

kestrel::comm::Platform *g_hidraw = nullptr;

__attribute__((constructor)) void LoadComm() {
    g_hidraw = kestrel::comm::hidraw::MakeHidrawPlatform().release();
    kestrel::comm::InstallPlatform(g_hidraw);
}

__attribute__((destructor)) void UnloadComm() {
    Close();
    kestrel::comm::InstallPlatform(nullptr);
    delete g_hidraw;
    g_hidraw = nullptr;
}

} // namespace
