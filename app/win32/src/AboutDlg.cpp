/*
 * Shows the about box modally from a template built in memory for each call. AboutProc fits the
 * texts before the box appears and ends it on OK or on IDCANCEL, which the dialog manager also
 * sends for Esc and the close box; that identifier is what DoModal returns.
 */
#include "kestrel/app/win32/AboutDlg.h"

#include <vector>

#include "kestrel/app/win32/DialogBuilder.h"
#include "kestrel/app/win32/TextFit.h"

namespace {

INT_PTR CALLBACK AboutProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM) {
    switch (message) {
    case WM_INITDIALOG:
        kestrel::app::win32::FitTextsOfDialog(hwnd);
        return TRUE;
    case WM_COMMAND:
        if (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL) {
            EndDialog(hwnd, LOWORD(wParam));
            return TRUE;
        }
        return FALSE;
    default:
        return FALSE;
    }
}

} // namespace

INT_PTR CAboutDlg::DoModal(HINSTANCE instance, HWND owner) {
    using namespace kestrel::app;
    const std::vector<DWORD> dialog = win32::BuildDialogTemplate(win32::AboutDialogFrame(), AboutDialogTemplate());
    return DialogBoxIndirectParamW(instance, reinterpret_cast<const DLGTEMPLATE *>(dialog.data()), owner, AboutProc, 0);
}
