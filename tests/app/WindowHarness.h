// What the GUI tests share: a main window on a chosen comm and model table, event pumping with
// a hang guard, answers for message boxes, and an in-process comm whose one device is always
// there, with step tables that succeed or refuse as a test asks.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/textctrl.h>
#include <wx/toplevel.h>

#include "kestrel/app/KestrelDlg.h"
#include "kestrel/app/WxText.h"
#include "kestrel/firmware/Catalogue.h"
#include "kestrel/link/LinkSteps.h"

namespace kestrel::test {

// Pumps the UI thread's events until `done` holds; false after `limit` (the hang guard).
bool PumpUntil(const std::function<bool()> &done, std::chrono::milliseconds limit = std::chrono::seconds(20));
// Pumps for a while, for "nothing more happens" checks.
void PumpFor(std::chrono::milliseconds span);
// True when the X server's keyboard focus is in `top`'s own X window (or one inside it), so
// that keys sent through the server reach it.
bool HoldsServerFocus(const wxTopLevelWindow &top);

struct MessageRecord {
    std::u16string text, caption;
    MessageBoxKind kind;
};

// An in-process comm: OpenIndex finds the device while `g_devicePresent` holds.
extern std::atomic<bool> g_devicePresent;
extern std::atomic<int> g_openCalls;
LinkFunctions FakeLink();
// Steps that all succeed (the image write reports 0..99 %).
const LinkSteps &SucceedingSteps();

class WindowTest : public ::testing::Test {
protected:
    // Builds and shows the window; `setup` runs on the hub before the controls are filled;
    // `station`: the station file's values it starts with.
    void Open(CKestrelDlg::HubSetup setup = {}, const std::optional<station::StationConfig> &station = {});
    // Closes through the close procedure and waits for it to complete.
    void CloseAndWait();
    void TearDown() override;

    wxTextCtrl *edit(int id) const { return wxDynamicCast(dialog->control(id), wxTextCtrl); }
    wxChoice *list(int id) const { return wxDynamicCast(dialog->control(id), wxChoice); }
    wxCheckBox *box(int id) const { return wxDynamicCast(dialog->control(id), wxCheckBox); }
    std::string text(int id) const;
    // As the operator does it: the control changes, then its event goes to the window.
    void Click(int buttonId);
    void Toggle(int checkBoxId, bool checked);
    void Choose(int listId, int index);
    // Typing through the X server, as the operator types: first the window must be mapped and
    // hold the X server's keyboard focus with `control` focused inside it, then each key is
    // pressed only once the window has taken the previous one (its key release was handled).
    ::testing::AssertionResult FocusForTyping(wxWindow *control);
    ::testing::AssertionResult Type(const std::string &keys);

    std::unique_ptr<CKestrelDlg> dialog;
    std::vector<MessageRecord> messages;
    bool answerYes = true;
};

} // namespace kestrel::test
