// The controls of a dialog created from its template, placed by LayOutTemplate so that none
// cuts its text: each control's minimum is its best size for what it shows (labels, check
// boxes, buttons and group boxes their caption, a drop-down list its longest entry, a
// single-line edit box its current text), the dialog's font giving the dialog units as
// usual. Minimums only grow: a shorter text later keeps the room a longer one needed, so the
// window never jumps back and forth. Each label stands on the baseline of the one-line control
// beside it. The multi-line message view scrolls its text and keeps its template size. UI
// thread.
#pragma once

#include <vector>

#include <wx/gdicmn.h>

#include "kestrel/app/DialogTemplate.h"
#include "kestrel/app/TemplateLayout.h"

class wxWindow;

namespace kestrel::app {

class TemplateFit {
public:
    TemplateFit(wxWindow &dialog, DialogRect dialogSize) : dialog_(dialog), dialogSize_(dialogSize) {}

    // Registers a control created for `item` at the item's template rectangle.
    void Add(const ControlTemplate &item, wxWindow &control);
    // Measures every control and places them all, growing the dialog's client area to fit.
    void FitAll();
    // Measures one control again (its text or entries changed) and places them all only
    // when it needs more room than before. Unknown windows are ignored.
    void Refit(const wxWindow *control);

    // The size `control` needs to show what it holds now.
    static wxSize RequiredSize(ControlKind kind, const wxWindow &control);

    struct Entry {
        ControlTemplate item;
        wxWindow *control;
        wxSize minimum;
    };

private:
    bool Measure(Entry &entry); // true when the minimum grew
    void Place();
    void AlignLabels(std::vector<PixelRect> &rects) const;

    wxWindow &dialog_;
    DialogRect dialogSize_;
    std::vector<Entry> entries_;
};

// A closed drop-down list is as high as a single-line list of the template: the template's
// height of a list is that of its opened list.
inline constexpr int kClosedListHeight = 12;

} // namespace kestrel::app
