// kestrel.exe: the operator's window. The program ends when the window closes.
#include <windows.h>

#include <commctrl.h>

#include "kestrel/app/win32/KestrelDlg.h"

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
    INITCOMMONCONTROLSEX controls{sizeof controls, ICC_STANDARD_CLASSES};
    InitCommonControlsEx(&controls);
    {
        CKestrelDlg dialog(instance);
        dialog.DoModal();
    }
    return 0;
}
