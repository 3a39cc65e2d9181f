/*
 * Builds a dialog box from its template: each entry becomes a child window at its converted
 * rectangle and is registered with a local fitter. One final pass then sizes everything to its
 * text, so that pass has to follow the last registration.
 */
#include "kestrel/app/AboutDlg.h"

#include <wx/button.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>

#include "kestrel/app/AppIcon.h"
#include "kestrel/app/DialogTemplate.h"
#include "kestrel/app/TemplateFit.h"
#include "kestrel/app/WxText.h"

using namespace kestrel::app;

CAboutDlg::CAboutDlg(wxWindow *parent)
    : wxDialog(parent, wxID_ANY, WxFromUtf8(kestrel::tr(kAboutCaption)), wxDefaultPosition, wxDefaultSize,
               wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX) {
    SetClientSize(ConvertDialogToPixels(wxSize(kAboutDialogSize.width, kAboutDialogSize.height)));
    TemplateFit fit(*this, kAboutDialogSize); // its texts never change: placed once
    for (const ControlTemplate &item : AboutDialogTemplate()) {
        const wxPoint position = ConvertDialogToPixels(wxPoint(item.rect.x, item.rect.y));
        const wxSize size = ConvertDialogToPixels(wxSize(item.rect.width, item.rect.height));
        const wxString label = WxFromUtf8(kestrel::tr(item.text));
        switch (item.kind) {
        case ControlKind::Icon:
            // The drawing is square, so the shorter side is used: an area of 40 by 32 pixels gets
            // a 32 pixel icon.
            fit.Add(item, *new wxStaticBitmap(this, wxID_ANY, DrawAppIcon(std::min(size.x, size.y)), position, size));
            break;
        case ControlKind::Label:
            // No mnemonic prefix: '&' is shown as it stands.
            fit.Add(item, *new wxStaticText(this, wxID_ANY, wxControl::EscapeMnemonics(label), position, size,
                                            wxST_NO_AUTORESIZE));
            break;
        case ControlKind::PushButton: {
            // With wxID_OK the dialog's own handling ends it; no handler is bound here.
            auto *button = new wxButton(this, wxID_OK, label, position, size);
            if (item.styles & kDefaultButton)
                button->SetDefault();
            fit.Add(item, *button);
            break;
        }
        // Other kinds get no window and are not registered.
        default:
            break;
        }
    }
    // Fitting may grow the client area, so centring comes after it.
    fit.FitAll();
    Centre();
}
