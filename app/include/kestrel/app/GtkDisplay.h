// What the window needs of GTK beneath wxWidgets, which has no call for either. UI thread.
#pragma once

class wxTextCtrl;

namespace kestrel::app {

// How much the display's text setting scales text against 96 dpi: 1.5 at a 144 dpi font
// setting (GDK_DPI_SCALE=1.5, a desktop's text scale). The whole-window scale (GDK_SCALE)
// is not in it: it enlarges pixel-sized and point-sized fonts alike.
double TextScale();

// A read-only multi-line box without the text caret GTK otherwise draws in it once focused.
void HideTextCaret(wxTextCtrl &view);

} // namespace kestrel::app
