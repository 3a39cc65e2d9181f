#include "kestrel/app/GtkDisplay.h"

#include <gtk/gtk.h>
#include <wx/textctrl.h>

namespace kestrel::app {

double TextScale() {
    GdkScreen *screen = gdk_screen_get_default();
    const double resolution = screen ? gdk_screen_get_resolution(screen) : -1;
    return resolution > 0 ? resolution / 96.0 : 1.0; // -1: no setting, GTK then uses 96 dpi
}

void HideTextCaret(wxTextCtrl &view) {
    // A multi-line wxTextCtrl is a GtkTextView inside a scrolled window; the view is the
    // widget wx connects its events to.
    if (GtkWidget *widget = view.GetConnectWidget(); widget && GTK_IS_TEXT_VIEW(widget))
        gtk_text_view_set_cursor_visible(GTK_TEXT_VIEW(widget), FALSE);
}

} // namespace kestrel::app
