// kestrel.exe: the operator's window. The program ends when the window closes.
#include <windows.h>

#include <commctrl.h>

#include "kestrel/app/win32/KestrelDlg.h"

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
    INITCOMMONCONTROLSEX controls{sizeof controls, ICC_STANDARD_CLASSES};
    InitCommonControlsEx(&controls);
    {
        CKestrelDlg dialog(instance);
        dialog.DoModal();
    }
    return 0;
}
