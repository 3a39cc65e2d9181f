#include "kestrel/app/TemplateFit.h"

#include <algorithm>
#include <functional>

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/statbmp.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/window.h>

#include "kestrel/app/TemplateLayout.h"

namespace kestrel::app {

void TemplateFit::Add(const ControlTemplate &item, wxWindow &control) {
    entries_.push_back({item, &control, wxSize(0, 0)});
}

namespace {

// A hidden control of the same kind, style and font as `control`, made to measure with: the
// control itself reports at least the size it was given, not what its text needs. `create`
// calls the twin's Create with the parent and style given.
template <class Control>
wxSize TwinBestSize(const wxWindow &control, const std::function<void(Control &, wxWindow *, long)> &create,
                    const std::function<wxSize(Control &)> &measure) {
    auto *twin = new Control;
    twin->Hide();
    create(*twin, control.GetParent(), control.GetWindowStyleFlag());
    twin->SetFont(control.GetFont());
    const wxSize best = measure(*twin);
    twin->Destroy();
    return best;
}

// The twin of a control whose Create takes a label.
template <class Control>
wxSize LabelledBestSize(const wxWindow &control) {
    const wxString label = control.GetLabel();
    return TwinBestSize<Control>(
        control,
        [&label](Control &twin, wxWindow *parent, long style) {
            twin.Create(parent, wxID_ANY, label, wxDefaultPosition, wxDefaultSize, style);
        },
        [](Control &twin) { return twin.GetBestSize(); });
}

} // namespace

wxSize TemplateFit::RequiredSize(ControlKind kind, const wxWindow &control) {
    switch (kind) {
    case ControlKind::Edit: {
        const auto *edit = wxDynamicCast(&control, wxTextCtrl);
        if (!edit || edit->IsMultiLine())
            return wxSize(0, 0); // the message view scrolls both ways
        const wxString value = edit->GetValue();
        return TwinBestSize<wxTextCtrl>(
            control,
            [](wxTextCtrl &twin, wxWindow *parent, long style) {
                twin.Create(parent, wxID_ANY, wxString(), wxDefaultPosition, wxDefaultSize, style);
            },
            [&value](wxTextCtrl &twin) { return twin.GetSizeFromTextSize(twin.GetTextExtent(value).x); });
    }
    case ControlKind::DropList: {
        const auto *list = wxDynamicCast(&control, wxChoice);
        if (!list)
            return wxSize(0, 0);
        const wxArrayString entries = list->GetStrings();
        return TwinBestSize<wxChoice>(
            control,
            [&entries](wxChoice &twin, wxWindow *parent, long style) {
                twin.Create(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, entries, style);
            },
            [](wxChoice &twin) { return twin.GetBestSize(); }); // the width of its longest entry
    }
    case ControlKind::PushButton:
        return LabelledBestSize<wxButton>(control);
    case ControlKind::CheckBox:
        return LabelledBestSize<wxCheckBox>(control);
    case ControlKind::GroupBox:
        return LabelledBestSize<wxStaticBox>(control);
    case ControlKind::Label:
        return LabelledBestSize<wxStaticText>(control);
    case ControlKind::Icon:
        if (const auto *icon = wxDynamicCast(&control, wxStaticBitmap))
            return icon->GetBitmap().GetSize();
        return wxSize(0, 0);
    }
    return wxSize(0, 0);
}

bool TemplateFit::Measure(Entry &entry) {
    const wxSize needed = RequiredSize(entry.item.kind, *entry.control);
    const wxSize grown(std::max(entry.minimum.x, needed.x), std::max(entry.minimum.y, needed.y));
    if (grown == entry.minimum)
        return false;
    entry.minimum = grown;
    return true;
}

void TemplateFit::FitAll() {
    for (Entry &entry : entries_)
        Measure(entry);
    Place();
}

void TemplateFit::Refit(const wxWindow *control) {
    for (Entry &entry : entries_)
        if (entry.control == control && Measure(entry)) {
            Place();
            return;
        }
}

namespace {

// How far below a control's top edge the baseline of its first line lies: an edit box or a
// closed list centres its one line, a label draws from its top.
int BaselineOffset(const wxWindow &control, int height, bool centred) {
    int width = 0, lineHeight = 0, descent = 0;
    control.GetTextExtent("Xg", &width, &lineHeight, &descent);
    const int ascent = lineHeight - descent;
    return centred ? (height - lineHeight) / 2 + ascent : ascent;
}

bool HoldsOneLine(const TemplateFit::Entry &entry) {
    if (entry.item.kind == ControlKind::DropList)
        return true;
    const auto *edit = wxDynamicCast(entry.control, wxTextCtrl);
    return edit && !edit->IsMultiLine();
}

} // namespace

// A label names the one-line control beside it (or gives its unit): the control of its row,
// nearest across, that the label's template rectangle shares some height with. It is moved
// down or up so that both texts stand on one baseline; its size stays.
void TemplateFit::AlignLabels(std::vector<PixelRect> &rects) const {
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        const DialogRect &label = entries_[i].item.rect;
        if (entries_[i].item.kind != ControlKind::Label)
            continue;
        std::size_t partner = entries_.size();
        int nearest = 0;
        for (std::size_t j = 0; j < entries_.size(); ++j) {
            const DialogRect &other = entries_[j].item.rect;
            const int bottom = entries_[j].item.kind == ControlKind::DropList
                                   ? other.y + std::min(other.height, kClosedListHeight)
                                   : other.y + other.height;
            if (!HoldsOneLine(entries_[j]) || other.y >= label.y + label.height || bottom <= label.y)
                continue;
            const int gap = other.x >= label.x + label.width   ? other.x - (label.x + label.width)
                            : label.x >= other.x + other.width ? label.x - (other.x + other.width)
                                                               : -1;
            if (gap >= 0 && (partner == entries_.size() || gap < nearest)) {
                partner = j;
                nearest = gap;
            }
        }
        if (partner == entries_.size())
            continue;
        const PixelRect &control = rects[partner];
        const int baseline = control.y + BaselineOffset(*entries_[partner].control, control.height, true);
        rects[i].y = baseline - BaselineOffset(*entries_[i].control, rects[i].height, false);
    }
}

void TemplateFit::Place() {
    std::vector<LayoutItem> items;
    items.reserve(entries_.size());
    for (const Entry &entry : entries_) {
        DialogRect rect = entry.item.rect;
        if (entry.item.kind == ControlKind::DropList)
            rect.height = std::min(rect.height, kClosedListHeight);
        items.push_back({rect, entry.minimum.x, entry.minimum.y});
    }
    TemplateLayout layout = LayOutTemplate(
        items, dialogSize_, [this](int x) { return dialog_.ConvertDialogToPixels(wxPoint(x, 0)).x; },
        [this](int y) { return dialog_.ConvertDialogToPixels(wxPoint(0, y)).y; });
    AlignLabels(layout.rects);
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        const PixelRect &r = layout.rects[i];
        entries_[i].control->SetSize(r.x, r.y, r.width, r.height);
    }
    const wxSize client(layout.clientWidth, layout.clientHeight);
    if (dialog_.GetClientSize() != client)
        dialog_.SetClientSize(client);
}

} // namespace kestrel::app
