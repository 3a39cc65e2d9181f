// kestrel.exe: the operator's window. The program ends when the window closes.
#include <windows.h>

#include <commctrl.h>

#include "kestrel/app/StationStart.h"
#include "kestrel/app/win32/KestrelDlg.h"
#include "kestrel/base/RunningMark.h"
#include "kestrel/i18n/Translation.h"

namespace {

// comm.dll is the one beside the program: libraries load from the program's folder and the
// system's only, never from the working folder or PATH, where another comm.dll could be planted.
void LoadLibrariesFromTheProgramsFolderOnly() {
    using SetDirectories = BOOL(WINAPI *)(DWORD);
    const auto setDirectories = reinterpret_cast<SetDirectories>(
        reinterpret_cast<void *>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetDefaultDllDirectories")));
    if (setDirectories != nullptr)
        setDirectories(LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
}

} // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
    LoadLibrariesFromTheProgramsFolderOnly();
    kestrel::HoldRunningMark(); // the installer waits for the window to close
    // The user's UI language: English for English, the window's own texts otherwise.
    kestrel::SelectLanguage(kestrel::LanguageFromEnvironment());
    INITCOMMONCONTROLSEX controls{sizeof controls, ICC_STANDARD_CLASSES};
    InitCommonControlsEx(&controls);
    // The station file before the window and comm: a refused one ends the program once its
    // box is confirmed. The window has no standard error for the notices.
    const kestrel::app::StationStart station = kestrel::app::ReadStationFile();
    if (!station.config) {
        CKestrelDlg::ShowMessageBox(nullptr, station.refusal, u"", kestrel::MessageBoxKind::Ok);
        return kestrel::app::kExitStationRefused;
    }
    {
        // Held until the window has closed: a window started meanwhile takes another number.
        const auto claim = kestrel::app::InstanceClaim::take(kestrel::app::DefaultInstanceFolder());
        CKestrelDlg dialog(instance);
        dialog.setInstance(claim.get());
        dialog.setStation(*station.config);
        dialog.DoModal();
    }
    return 0;
}
