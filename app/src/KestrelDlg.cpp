#include "kestrel/app/KestrelDlg.h"

#include <cstdlib>
#include <ctime>

#include <wx/app.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/display.h>
#include <wx/fontenum.h>
#include <wx/menu.h>
#include <wx/msgdlg.h>
#include <wx/statbmp.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/thread.h>
#include <wx/utils.h>

#include "kestrel/Version.h"
#include "kestrel/app/AboutDlg.h"
#include "kestrel/app/AppIcon.h"
#include "kestrel/app/DialogTemplate.h"
#include "kestrel/app/GtkDisplay.h"
#include "kestrel/app/WxText.h"

using kestrel::MessageBoxKind;
using namespace kestrel::app;

namespace {

// As typed into a digits-only box: digits and editing keys pass, anything else is refused.
void RefuseNonDigits(wxKeyEvent &event) {
    const wxChar typed = event.GetUnicodeKey();
    if (typed == WXK_NONE || typed < WXK_SPACE || typed == WXK_DELETE || (typed >= '0' && typed <= '9') ||
        event.HasAnyModifiers()) {
        event.Skip();
        return;
    }
    wxBell();
}

// The buttons of the window's message boxes, in the window's own language rather than the
// toolkit's (which follows the system locale).
constexpr std::string_view kOkLabel = kestrel::trNoop("确定");
constexpr std::string_view kYesLabel = kestrel::trNoop("是");
constexpr std::string_view kNoLabel = kestrel::trNoop("否");

} // namespace

template <class Action>
auto CKestrelDlg::OnUiThread(Action action) -> std::invoke_result_t<Action> {
    using Result = std::invoke_result_t<Action>;
    if (wxIsMainThread())
        return action();
    // The window outlives every job thread (the close waits for the job), so the queued call
    // always runs and the caller's stack, which it refers to, is still there.
    std::promise<Result> done;
    std::future<Result> result = done.get_future();
    CallAfter([&action, &done] {
        try {
            if constexpr (std::is_void_v<Result>) {
                action();
                done.set_value();
            } else {
                done.set_value(action());
            }
        } catch (...) {
            done.set_exception(std::current_exception());
        }
    });
    return result.get();
}

CKestrelDlg::CKestrelDlg(HubSetup setup) : setup_(std::move(setup)), fit_(*this, kMainDialogSize), hub_(*this) {
    Create(nullptr, wxID_ANY, WxFromUtf8(kMainCaption), wxDefaultPosition, wxDefaultSize,
           wxCAPTION | wxSYSTEM_MENU | wxMINIMIZE_BOX | wxCLOSE_BOX | wxTAB_TRAVERSAL);
    // Esc closes the window through the close procedure (OnCharHook), not by the dialog's own
    // Cancel handling, which would end it under a running job; Enter closes nothing.
    SetEscapeId(wxID_NONE);
    SetAffirmativeId(wxID_NONE);
    SetClientSize(ConvertDialogToPixels(wxSize(kMainDialogSize.width, kMainDialogSize.height)));
    CreateControls();

    Bind(wxEVT_INIT_DIALOG, &CKestrelDlg::OnInitDialog, this);
    Bind(wxEVT_CLOSE_WINDOW, &CKestrelDlg::OnClose, this);
    Bind(wxEVT_CHAR_HOOK, &CKestrelDlg::OnCharHook, this);
    Bind(wxEVT_CONTEXT_MENU, &CKestrelDlg::OnContextMenu, this);
    Bind(
        wxEVT_MENU, [this](wxCommandEvent &) { ShowAboutBox(); }, kAboutCommandId);
    Bind(
        wxEVT_BUTTON, [this](wxCommandEvent &) { OnStartStop(); }, kestrel::IDC_START);
    Bind(
        wxEVT_BUTTON, [this](wxCommandEvent &) { hub_.OnClearCount(); }, kestrel::IDC_CLEAR_COUNT);
    Bind(
        wxEVT_CHOICE, [this](wxCommandEvent &) { hub_.OnModelChange(); }, kestrel::IDC_MODEL);
    Bind(
        wxEVT_CHECKBOX, [this](wxCommandEvent &) { hub_.OnUseDefaults(); }, kestrel::IDC_USE_DEFAULTS);
    Centre();
}

void CKestrelDlg::setStation(const kestrel::station::StationConfig &station) {
    station_ = station;
    hub_.setVerify(station.verify);
}

CKestrelDlg::~CKestrelDlg() {
    if (!closed() && hub_.jobRunning()) {
        // Only reached when the window is destroyed without its close procedure (a failed
        // test, an exception). The job thread may be waiting for this thread, so keep
        // serving its requests until it has ended.
        hub_.requestClose();
        while (hub_.jobRunning()) {
            wxTheApp->ProcessPendingEvents();
            wxMilliSleep(2);
        }
    }
    if (!closed())
        hub_.finishClose();
    if (stopClose_.busy())
        wxEndBusyCursor();
}

void CKestrelDlg::CreateControls() {
    for (const ControlTemplate &item : MainDialogTemplate()) {
        const wxPoint position = ConvertDialogToPixels(wxPoint(item.rect.x, item.rect.y));
        wxSize size = ConvertDialogToPixels(wxSize(item.rect.width, item.rect.height));
        const wxString label = WxFromUtf8(kestrel::tr(item.text));
        const int id = item.id == kNoId ? wxID_ANY : item.id;
        wxWindow *created = nullptr;
        switch (item.kind) {
        case ControlKind::Edit: {
            long style = (item.styles & kNoBorder) ? wxBORDER_NONE : wxBORDER_DEFAULT;
            if (item.styles & kMultiLine)
                style |= wxTE_MULTILINE | wxTE_DONTWRAP; // auto horizontal scroll: lines do not wrap
            if (item.styles & kReadOnly)
                style |= wxTE_READONLY;
            if (item.styles & kRightAligned)
                style |= wxTE_RIGHT;
            auto *edit = new wxTextCtrl(this, id, label, position, size, style);
            created = edit;
            if (item.styles & kDigitsOnly)
                edit->Bind(wxEVT_CHAR, RefuseNonDigits);
            if (item.id == kestrel::IDC_CHANNEL)
                edit->SetMaxLength(kChannelMaxChars);
            if ((item.styles & kMultiLine) && (item.styles & kReadOnly))
                HideTextCaret(*edit); // a caret would say the operator may type there
            break;
        }
        case ControlKind::DropList:
            // The template's height is that of the opened list; the closed box takes the
            // height of its font. No sort style: entries are inserted at explicit positions.
            created = new wxChoice(this, id, position, wxSize(size.x, -1));
            break;
        case ControlKind::PushButton:
            created = new wxButton(this, id, label, position, size);
            break;
        case ControlKind::CheckBox:
            created = new wxCheckBox(this, id, label, position, size);
            break;
        case ControlKind::GroupBox:
            created = new wxStaticBox(this, id, label, position, size);
            break;
        case ControlKind::Label:
            created = new wxStaticText(this, id, label, position, size, wxST_NO_AUTORESIZE);
            break;
        case ControlKind::Icon:
            created = new wxStaticBitmap(this, id, DrawAppIcon(std::min(size.x, size.y)), position, size);
            break;
        }
        fit_.Add(item, *created);
    }
    fit_.FitAll(); // the captions; the lists and boxes once they are filled
}

wxWindow *CKestrelDlg::control(int id) const { return id == kNoId ? nullptr : FindWindow(id); }

void CKestrelDlg::OnInitDialog(wxInitDialogEvent &) {
    if (initialised_) // shown again after a hide: the controls keep what they hold
        return;
    initialised_ = true;
    static bool seeded = false;
    if (!seeded) {
        std::srand(static_cast<unsigned>(std::time(nullptr)));
        seeded = true;
    }
    SetIcons(AppIconBundle());

    // Courier New where the system has it, else the system's fixed-pitch face; 8 by 15 pixels
    // at 96 dpi. A pixel size alone would stay put when the display's text setting grows every
    // other text (wx picks the point size that keeps 15 pixels), so it grows by the same factor.
    const wxString face = wxFontEnumerator::IsValidFacename("Courier New") ? wxString("Courier New") : wxString();
    m_font = wxFont(wxSize(8, 15), wxFONTFAMILY_TELETYPE, wxFONTSTYLE_NORMAL, wxFONTWEIGHT_NORMAL, false, face);
    m_font.SetFractionalPointSize(m_font.GetFractionalPointSize() * TextScale());
    for (int id :
         {kestrel::IDC_FREQ, kestrel::IDC_BEEP_LEN, kestrel::IDC_DATE, kestrel::IDC_VERSION, kestrel::IDC_MSG_VIEW}) {
        control(id)->SetFont(m_font);
        control(id)->Refresh();
    }

    if (setup_)
        setup_(hub_);
    // On a failed binding the hub has shown "未发现comm.dll" and filled the rest; the close
    // procedure then needs the modal loop that this initialisation runs ahead of.
    SetTitle(WxFromUtf8(kestrel::tr(kMainTitle))); // before a binding failure's message box, as at start-up
    // A record that cannot be kept ends the window before comm is bound or a device touched.
    if (std::u16string box;
        !record_.open(hub_, kestrel::record::StationRecordSettings(station_, "kestrel", KESTREL_VERSION), box)) {
        messageBox(box, u"", MessageBoxKind::Ok);
        CallAfter([this] { Close(); });
        return;
    }
    const bool bound = hub_.initialiseControls(static_cast<unsigned>(std::rand()));
    fit_.FitAll();
    Centre();
    PlaceAmongInstances();
    if (!bound)
        CallAfter([this] { Close(); });
    if (wxWindow *first = control(kestrel::IDC_MSG_VIEW))
        first->SetFocus();
}

void CKestrelDlg::PlaceAmongInstances() {
    if (instance_ == nullptr)
        return;
    if (const std::optional<kestrel::app::WindowPlace> last = instance_->lastOthersPlace()) {
        const int display = wxDisplay::GetFromWindow(this);
        const wxRect area = wxDisplay(display == wxNOT_FOUND ? 0u : unsigned(display)).GetClientArea();
        const wxSize size = GetSize();
        const kestrel::app::WindowPlace place = kestrel::app::OffsetPlace(
            *last, size.GetWidth(), size.GetHeight(), {area.GetX(), area.GetY(), area.GetWidth(), area.GetHeight()});
        Move(place.x, place.y);
    }
    RefreshInstance();
    instanceTimer_.SetOwner(this);
    Bind(
        wxEVT_TIMER, [this](wxTimerEvent &) { RefreshInstance(); }, instanceTimer_.GetId());
    instanceTimer_.Start(1000);
}

void CKestrelDlg::RefreshInstance() {
    const wxString title = WxFromUtf8(
        kestrel::app::InstanceTitle(kestrel::tr(kMainTitle), instance_->number(), instance_->running()));
    if (GetTitle() != title)
        SetTitle(title);
    const wxPoint at = GetPosition();
    instance_->recordPlace({at.x, at.y});
}

void CKestrelDlg::OnClose(wxCloseEvent &event) {
    // Refused while the close waits for the job; once closed a request has nothing to do.
    if (!stopClose_.closeRequested() && event.CanVeto())
        event.Veto();
}

void CKestrelDlg::showBusy() {
    if (wxWindow *button = control(kestrel::IDC_START))
        button->Disable();
    wxBeginBusyCursor();
}

void CKestrelDlg::endBusy() {
    wxEndBusyCursor();
    if (wxWindow *button = control(kestrel::IDC_START))
        button->Enable();
}

void CKestrelDlg::endWindow() {
    instanceTimer_.Stop();
    if (IsModal())
        EndModal(wxID_CANCEL);
    else
        Hide();
}

void CKestrelDlg::OnStartStop() {
    if (const std::optional<std::u16string> box = record_.beforePress(hub_)) {
        messageBox(*box, u"", MessageBoxKind::Ok);
        return;
    }
    stopClose_.startStopPressed();
    record_.afterPress(hub_);
}

void CKestrelDlg::jobEnded() {
    CallAfter([this] {
        const std::optional<std::u16string> box = record_.jobEnded(hub_);
        stopClose_.jobEnded();
        if (box)
            messageBox(*box, u"", MessageBoxKind::Ok);
    });
}

void CKestrelDlg::OnCharHook(wxKeyEvent &event) {
    switch (event.GetKeyCode()) {
    case WXK_F1:
        ShowAboutBox();
        return;
    case WXK_ESCAPE:
        Close();
        return;
    default:
        break;
    }
    event.Skip();
}

void CKestrelDlg::OnContextMenu(wxContextMenuEvent &) {
    wxMenu menu;
    menu.Append(kAboutCommandId, WxFromUtf8(kestrel::tr(kAboutEntryText)));
    PopupMenu(&menu);
}

void CKestrelDlg::ShowAboutBox() {
    CAboutDlg about(this);
    about.ShowModal();
}

// --- WindowSeam ------------------------------------------------------------------------

std::u16string CKestrelDlg::text(int id) {
    return OnUiThread([this, id] {
        wxWindow *window = control(id);
        if (auto *edit = wxDynamicCast(window, wxTextCtrl))
            return Utf16FromWx(edit->GetValue());
        if (auto *list = wxDynamicCast(window, wxChoice))
            return Utf16FromWx(list->GetStringSelection());
        return window ? Utf16FromWx(window->GetLabel()) : std::u16string();
    });
}

int CKestrelDlg::selection(int id) {
    return OnUiThread([this, id] {
        auto *list = wxDynamicCast(control(id), wxChoice);
        return list ? list->GetSelection() : -1;
    });
}

bool CKestrelDlg::checked(int id) {
    return OnUiThread([this, id] {
        auto *box = wxDynamicCast(control(id), wxCheckBox);
        return box && box->GetValue();
    });
}

void CKestrelDlg::setText(int id, const std::u16string &value) {
    OnUiThread([this, id, &value] {
        wxWindow *window = control(id);
        if (auto *edit = wxDynamicCast(window, wxTextCtrl))
            edit->ChangeValue(WxFromUtf16(value));
        else if (window)
            window->SetLabel(WxFromUtf16(value));
        if (id != kestrel::IDC_MSG_VIEW) // it scrolls; everything else keeps its text whole
            fit_.Refit(window);
        if (id == kestrel::IDC_START)
            stopClose_.startCaptionSet();
    });
}

void CKestrelDlg::setEnabled(int id, bool enabled) {
    OnUiThread([this, id, enabled] {
        if (wxWindow *window = control(id))
            window->Enable(enabled);
    });
}

void CKestrelDlg::setVisible(int id, bool visible) {
    OnUiThread([this, id, visible] {
        if (wxWindow *window = control(id))
            window->Show(visible);
    });
}

void CKestrelDlg::setChecked(int id, bool value) {
    OnUiThread([this, id, value] {
        if (auto *box = wxDynamicCast(control(id), wxCheckBox))
            box->SetValue(value);
    });
}

void CKestrelDlg::setListEntries(int id, const std::vector<std::u16string> &entries) {
    OnUiThread([this, id, &entries] {
        auto *list = wxDynamicCast(control(id), wxChoice);
        if (!list)
            return;
        list->Clear();
        for (std::size_t position = 0; position < entries.size(); ++position)
            list->Insert(WxFromUtf16(entries[position]), static_cast<unsigned>(position));
        fit_.Refit(list);
    });
}

void CKestrelDlg::setSelection(int id, int index) {
    OnUiThread([this, id, index] {
        auto *list = wxDynamicCast(control(id), wxChoice);
        if (!list)
            return;
        list->SetSelection(index >= 0 && static_cast<unsigned>(index) < list->GetCount() ? index : wxNOT_FOUND);
    });
}

void CKestrelDlg::scrollToLastLine(int id) {
    OnUiThread([this, id] {
        if (auto *edit = wxDynamicCast(control(id), wxTextCtrl))
            edit->ShowPosition(edit->GetLastPosition());
    });
}

bool CKestrelDlg::messageBox(const std::u16string &message, const std::u16string &caption, MessageBoxKind kind) {
    return OnUiThread([this, &message, &caption, kind] {
        if (responder_)
            return responder_(message, caption, kind);
        const int answer = CreateMessageBox(this, message, caption, kind)->ShowModal();
        return answer == wxID_OK || answer == wxID_YES;
    });
}

std::unique_ptr<wxMessageDialog> CKestrelDlg::CreateMessageBox(wxWindow *parent, const std::u16string &message,
                                                               const std::u16string &caption, MessageBoxKind kind) {
    const wxString title = caption.empty() ? wxTheApp->GetAppName() : WxFromUtf16(caption);
    const long buttons = kind == MessageBoxKind::YesNo ? wxYES_NO : wxOK;
    auto box = std::make_unique<wxMessageDialog>(parent, WxFromUtf16(message), title, buttons | wxICON_NONE | wxCENTRE);
    if (kind == MessageBoxKind::YesNo)
        box->SetYesNoLabels(WxFromUtf8(kestrel::tr(kYesLabel)), WxFromUtf8(kestrel::tr(kNoLabel)));
    else
        box->SetOKLabel(WxFromUtf8(kestrel::tr(kOkLabel)));
    return box;
}
