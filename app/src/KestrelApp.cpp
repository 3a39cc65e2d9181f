#include "kestrel/app/KestrelApp.h"

#include <cstdio>

#include <wx/msgdlg.h>

#include "kestrel/app/KestrelDlg.h"
#include "kestrel/app/StationStart.h"
#include "kestrel/app/WxText.h"
#include "kestrel/i18n/Translation.h"

bool CKestrelApp::OnInit() {
    // The command line carries no options: the framework's own parsing is not run. The vendor
    // name is what the original program set as its registry key; nothing is stored under it.
    SetVendorName(kestrel::app::WxFromUtf8("应用程序向导生成的本地应用程序"));
    // The user's language; without its catalogue the window keeps its own texts.
    kestrel::SelectLanguage(kestrel::LanguageFromEnvironment());
    return true;
}

int CKestrelApp::OnRun() {
    // The station file before the window and comm: a refused one ends the program once its
    // box is confirmed.
    const kestrel::app::StationStart station = kestrel::app::ReadStationFile();
    for (const std::string &notice : station.notices)
        std::fprintf(stderr, "kestrel: %s\n", notice.c_str());
    if (!station.config) {
        CKestrelDlg::CreateMessageBox(nullptr, station.refusal, u"", kestrel::MessageBoxKind::Ok)->ShowModal();
        return kestrel::app::kExitStationRefused;
    }
    {
        // Held until the window has closed: the next window started meanwhile takes another number.
        const auto instance = kestrel::app::InstanceClaim::take(kestrel::app::DefaultInstanceFolder());
        CKestrelDlg dialog;
        dialog.setInstance(instance.get());
        dialog.setStation(*station.config);
        SetTopWindow(&dialog);
        dialog.ShowModal();
        SetTopWindow(nullptr);
    }
    return 0;
}
