// The about box (template 100): the icon, the program's name and version, and an OK button.
// UI thread.
#pragma once

#include <wx/dialog.h>

class CAboutDlg : public wxDialog {
public:
    explicit CAboutDlg(wxWindow *parent);
};
