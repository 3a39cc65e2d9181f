// Labels and check boxes that keep their whole text. The template's rectangles in dialog units
// fit the texts at the sizes it was drawn for; with another face or scale (the CJK fallback
// font, 150 %) a label's last character could be clipped. A control whose text is wider than
// it grows to the right, as far as the nearest control beside it in the same row (or the edge of
// the group box or dialog around it) allows; nothing else moves. UI thread.
#pragma once

#include <windows.h>

namespace kestrel::app::win32 {

// Pixels the text of `control` (a label or a check box) needs, in its own font, with the
// check box's box and gap included.
int TextWidthOf(HWND control);

// Fits every label and check box of `dialog` as above. Call after the fonts are set and after
// a change of scale.
void FitTextsOfDialog(HWND dialog);

} // namespace kestrel::app::win32
