#include "kestrel/app/KestrelApp.h"

#include "kestrel/app/KestrelDlg.h"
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
    {
        // Held until the window has closed: the next window started meanwhile takes another number.
        const auto instance = kestrel::app::InstanceClaim::take(kestrel::app::DefaultInstanceFolder());
        CKestrelDlg dialog;
        dialog.setInstance(instance.get());
        SetTopWindow(&dialog);
        dialog.ShowModal();
        SetTopWindow(nullptr);
    }
    return 0;
}
