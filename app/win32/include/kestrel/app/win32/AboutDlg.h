// The about box (template 100): the icon, the version label, a second label and OK.
#pragma once

#include <windows.h>

class CAboutDlg {
public:
    // Runs the box modally over `owner`. UI thread.
    static INT_PTR DoModal(HINSTANCE instance, HWND owner);
};
