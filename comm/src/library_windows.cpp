// comm.dll: comm's exports over SetupAPI and the HID class driver. The platform is installed
// when the library is attached to the process, and the device is closed on process detach.

#include "comm/Platform.h"
#include "comm/comm.h"
#include "comm/windows/WindowsPlatform.h"

#include <windows.h>

namespace {

kestrel::comm::Platform *g_platform = nullptr;

} // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
    using namespace kestrel::comm;
    if (reason == DLL_PROCESS_ATTACH && g_platform == nullptr) {
        g_platform = windows::MakeWindowsPlatform().release();
        InstallPlatform(g_platform);
    } else if (reason == DLL_PROCESS_DETACH && g_platform != nullptr) {
        // `reserved` set: the process is ending and its other threads are already gone. One that
        // was stopped inside a transfer would keep Close waiting for ever, and the system closes
        // every handle anyway, so Close runs only when no transfer was cut off.
        const bool processEnding = reserved != nullptr;
        if (!processEnding || (!windows::CallInFlight() && !CallUnderWay()))
            Close();
        if (!processEnding) {
            InstallPlatform(nullptr);
            delete g_platform;
            g_platform = nullptr;
        }
    }
    return TRUE;
}
