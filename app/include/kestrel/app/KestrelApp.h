// The application object: runs the main window modally and ends the program when it closes.
// Message boxes without a caption of their own show the application's name, which is the
// executable's name (no explicit name is set). UI thread.
#pragma once

#include <wx/app.h>

class CKestrelApp : public wxApp {
public:
    bool OnInit() override;
    // The main window's modal loop is the program's only loop; returns 0, or
    // kExitStationRefused when the station file was refused (StationStart.h).
    int OnRun() override;
};
