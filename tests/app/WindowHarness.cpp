#include "WindowHarness.h"

#include <thread>

#include <wx/app.h>
#include <wx/utils.h>

namespace kestrel::test {

bool PumpUntil(const std::function<bool()> &done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        wxTheApp->Yield(true);
        wxTheApp->ProcessPendingEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

void PumpFor(std::chrono::milliseconds span) {
    const auto end = std::chrono::steady_clock::now() + span;
    PumpUntil([&] { return std::chrono::steady_clock::now() >= end; }, span + std::chrono::seconds(1));
}

std::atomic<bool> g_devicePresent{true};
std::atomic<int> g_openCalls{0};

namespace {
std::uint32_t OpenIndex(std::uint32_t, std::uint32_t, std::uint32_t) {
    ++g_openCalls;
    return g_devicePresent.load() ? 1 : 0;
}
std::uint32_t Succeed() { return 1; }
std::uint32_t SucceedWith(std::uint32_t) { return 1; }
std::uint32_t Transfer(std::uint8_t *, std::uint32_t length) { return length; }

bool StepOk(Session &) { return true; }
bool WriteImageOk(Session &session) {
    for (std::uint8_t percent = 0; percent < 100; percent += 33)
        session.storeStatus(percent);
    return true;
}
void FinishOk(Session &) {}
} // namespace

LinkFunctions FakeLink() {
    LinkFunctions link;
    link.OpenIndex = OpenIndex;
    link.Close = Succeed;
    link.SetSndTimeOut = SucceedWith;
    link.SetRcvTimeOut = SucceedWith;
    link.SndData = Transfer;
    link.RcvData = Transfer;
    link.SetRep = Transfer;
    link.GetRep = Transfer;
    link.GetErrorCode = [] { return std::uint32_t(0); };
    return link;
}

const LinkSteps &SucceedingSteps() {
    static const LinkSteps steps{StepOk, StepOk, StepOk, StepOk, StepOk, WriteImageOk, StepOk, FinishOk};
    return steps;
}

void WindowTest::Open(CKestrelDlg::HubSetup setup) {
    g_devicePresent = true;
    g_openCalls = 0;
    dialog = std::make_unique<CKestrelDlg>(std::move(setup));
    dialog->setMessageBoxResponder([this](const std::u16string &message, const std::u16string &caption,
                                          MessageBoxKind kind) {
        messages.push_back({message, caption, kind});
        return answerYes;
    });
    dialog->Show();
    dialog->InitDialog(); // a no-op when showing the window has already initialised it
    PumpFor(std::chrono::milliseconds(20));
}

void WindowTest::CloseAndWait() {
    dialog->Close();
    ASSERT_TRUE(PumpUntil([this] { return dialog->closed(); })) << "the close procedure did not complete";
}

void WindowTest::TearDown() {
    if (dialog && !dialog->closed())
        CloseAndWait();
    dialog.reset();
    PumpFor(std::chrono::milliseconds(5));
}

std::string WindowTest::text(int id) const {
    return app::WxFromUtf16(dialog->text(id)).utf8_string();
}

void WindowTest::Click(int buttonId) {
    wxWindow *button = dialog->control(buttonId);
    ASSERT_NE(button, nullptr);
    wxCommandEvent event(wxEVT_BUTTON, buttonId);
    event.SetEventObject(button);
    button->ProcessWindowEvent(event);
}

void WindowTest::Toggle(int checkBoxId, bool value) {
    wxCheckBox *check = box(checkBoxId);
    ASSERT_NE(check, nullptr);
    check->SetValue(value);
    wxCommandEvent event(wxEVT_CHECKBOX, checkBoxId);
    event.SetEventObject(check);
    event.SetInt(value ? 1 : 0);
    check->ProcessWindowEvent(event);
}

void WindowTest::Choose(int listId, int index) {
    wxChoice *choice = list(listId);
    ASSERT_NE(choice, nullptr);
    choice->SetSelection(index);
    wxCommandEvent event(wxEVT_CHOICE, listId);
    event.SetEventObject(choice);
    event.SetInt(index);
    choice->ProcessWindowEvent(event);
}

} // namespace kestrel::test
