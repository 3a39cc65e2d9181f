// Saves the screenshots of the window that docs/ shows: idle, mid-update on the simulated
// line, the about box and, in a build with the lab rows, every control of the panel enabled.
// Run under Xvfb, once at the default scale and once at 150 %:
//   xvfb-run -a -s "-screen 0 1280x1024x24" build/bin/kestrel_window_shots docs
//   xvfb-run -a -s "-screen 0 1280x1024x24" env GDK_DPI_SCALE=1.5 build/bin/kestrel_window_shots docs -150
// The language follows the locale variables, as the program's does:
//   xvfb-run -a -s "-screen 0 1280x1024x24" env LANG=en_US.UTF-8 build/bin/kestrel_window_shots docs -en
// Not a test: it checks nothing beyond reaching each state.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <wx/app.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/evtloop.h>
#include <wx/init.h>
#include <wx/textctrl.h>

#include "kestrel/app/AboutDlg.h"
#include "kestrel/app/KestrelDlg.h"
#include "kestrel/app/WxText.h"
#include "kestrel/firmware/Catalogue.h"
#include "kestrel/i18n/Translation.h"

namespace {

// Replaces wxApp's own OnInit, which would parse the command line.
class ShotsApp : public wxApp {
public:
    bool OnInit() override { return true; }
};

// The condition is looked at before the clock, so a state reached in the last pass still counts.
// Callers need events pumped here, as no main loop is running.
bool PumpUntil(const std::function<bool()> &done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        wxTheApp->Yield(true);
        wxTheApp->ProcessPendingEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Lets the window draw itself: a screenshot tool may wait, a test may not.
void Settle(wxWindow &window) {
    // Refresh only marks the window as dirty; Update paints it now. The pumping after that gives
    // the toolkit and the server time to finish.
    window.Refresh();
    window.Update();
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(400);
    PumpUntil([&] { return std::chrono::steady_clock::now() >= end; }, std::chrono::seconds(2));
}

// Copies a rectangle of the root window, so the window must be on the screen and uncovered.
// Returns false when the external command fails.
bool Shoot(wxWindow &window, const std::string &path) {
    Settle(window);
    // wx measures in logical units and the root image in pixels. At a factor of 2, a 600x400
    // window at 10,20 is cropped as 1200x800+20+40.
    const double scale = window.GetContentScaleFactor();
    const wxRect r = window.GetScreenRect();
    const std::string command = "import -window root -crop " + std::to_string(int(r.width * scale)) + "x" +
                                std::to_string(int(r.height * scale)) + "+" + std::to_string(int(r.x * scale)) + "+" +
                                std::to_string(int(r.y * scale)) + " +repage '" + path + "'";
    // Non-zero covers both a shell that could not start the tool and a tool that failed; the
    // command is printed so that it can be repeated by hand.
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "failed: %s\n", command.c_str());
        return false;
    }
    std::printf("%s\n", path.c_str());
    return true;
}

// Needed after a control is changed from code, since wx sends no event for that. The handler has
// run when this returns.
void Send(wxWindow *control, wxEventType type, int value = 0) {
    wxCommandEvent event(type, control->GetId());
    event.SetEventObject(control);
    event.SetInt(value);
    control->ProcessWindowEvent(event);
}

// The limit is generous because the first window may be closed with its update still running.
void CloseAndWait(CKestrelDlg &dialog) {
    dialog.Close();
    PumpUntil([&] { return dialog.closed(); }, std::chrono::seconds(60));
}

std::string ViewText(CKestrelDlg &dialog) {
    return kestrel::app::WxFromUtf16(dialog.text(kestrel::IDC_MSG_VIEW)).utf8_string();
}

// Failures are collected in ok, so one failed picture does not keep the later ones from being
// taken; the result is the exit code.
int Run(const std::string &folder, const std::string &suffix) {
    // Each scene gets a fresh window on the simulated comm, bound before use; the caller owns it
    // and closes it.
    auto open = [] {
        auto dialog = std::make_unique<CKestrelDlg>(
            [](kestrel::Hub &hub) { hub.bindLinkLibraryFrom(KESTREL_SIM_COMM); });
        dialog->Show();
        dialog->InitDialog();
        return dialog;
    };
    bool ok = true;
    {
        auto dialog = open();
        ok &= Shoot(*dialog, folder + "/window-idle" + suffix + ".png");
        {
            // Shown without ShowModal, which would block here before the picture. The inner scope
            // destroys the box before its parent window.
            CAboutDlg about(dialog.get());
            about.Show();
            ok &= Shoot(about, folder + "/about" + suffix + ".png");
            about.Hide();
        }
        Send(dialog->control(kestrel::IDC_START), wxEVT_BUTTON);
        std::string progress = kestrel::tr("当前进度 %u%%");
        // Cuts the translated format at its first percent sign, leaving the label "当前进度 " to
        // search for. This relies on translations putting the number after the label.
        progress.resize(progress.find('%'));
        const bool midway = PumpUntil(
            [&] {
                const std::string view = ViewText(*dialog);
                const auto at = view.find(progress);
                // atoi stops at the percent sign, so a label followed by "42%" reads as 42 and
                // ends the wait.
                return at != std::string::npos && std::atoi(view.c_str() + at + progress.size()) >= 40;
            },
            std::chrono::seconds(60));
        // If 40 % is never seen, no picture is taken and the run counts as failed.
        ok &= midway && Shoot(*dialog, folder + "/window-updating" + suffix + ".png");
        CloseAndWait(*dialog);
    }
    const auto rows = kestrel::ModelTable();
    for (unsigned row = 0; row < rows.size(); ++row) {
        // Looks for a row with all twelve low option bits set. When the table has none, this
        // picture is left out and the result is unaffected.
        if (rows[row].linkMode != 1 || rows[row].optionMask != 0xFFF)
            continue;
        auto dialog = open();
        auto *models = wxDynamicCast(dialog->control(kestrel::IDC_MODEL), wxChoice);
        // The table row doubles as the list index, so the list must show the models in table
        // order.
        models->SetSelection(int(row));
        Send(models, wxEVT_CHOICE, int(row));
        auto *useDefaults = wxDynamicCast(dialog->control(kestrel::IDC_USE_DEFAULTS), wxCheckBox);
        useDefaults->SetValue(false);
        Send(useDefaults, wxEVT_CHECKBOX, 0);
        ok &= Shoot(*dialog, folder + "/window-lab" + suffix + ".png");
        CloseAndWait(*dialog);
        // The first matching row is enough, as later ones would overwrite the same picture.
        break;
    }
    return ok ? 0 : 1;
}

} // namespace

// Exits with 2 for missing arguments, 1 when wx cannot start or a picture failed, and 0 otherwise.
int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FOLDER [SUFFIX]\n", argv[0]);
        return 2;
    }
    const std::string folder = argv[1], suffix = argc > 2 ? argv[2] : "";
    // The final 0 keeps a value already in the environment, so a caller can choose another
    // simulation.
    setenv("KESTREL_SIM_PROFILE", "usb-fs", 0);
    setenv("KESTREL_SIM_SCENARIO", "blank", 0);
    setenv("KESTREL_SIM_ARRIVAL_MS", "100", 0);
    // Chosen before any window is built and before Run translates the progress label.
    kestrel::SelectLanguage(kestrel::LanguageFromEnvironment());
    // wx is told of the program name only, which keeps the folder and suffix out of its argument
    // handling.
    int wxArgc = 1;
    wxApp::SetInstance(new ShotsApp);
    if (!wxEntryStart(wxArgc, argv) || !wxTheApp->CallOnInit()) {
        std::fprintf(stderr, "wxWidgets cannot start (is there a display?)\n");
        return 1;
    }
    // The app's main loop is never run, so a loop is made active by hand for the pumping in Run.
    auto *loop = new wxGUIEventLoop;
    wxEventLoopBase::SetActive(loop);
    const int result = Run(folder, suffix);
    // Deactivated before deletion, so that wx is not left with a pointer to a dead loop.
    wxEventLoopBase::SetActive(nullptr);
    delete loop;
    wxTheApp->OnExit();
    wxEntryCleanup();
    return result;
}
