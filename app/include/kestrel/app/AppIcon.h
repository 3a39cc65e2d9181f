// The application icon (resource 128 of the original program): drawn in code, in the sizes
// the window manager asks for. UI thread (creates wx bitmaps).
#pragma once

#include <wx/bitmap.h>
#include <wx/iconbndl.h>

namespace kestrel::app {

// A square picture of `pixels` pixels: a scanner's beam over a barcode, on a blue tile.
wxBitmap DrawAppIcon(int pixels);
// 16, 24, 32, 48 and 64 pixels: the small and the big icon of the window.
wxIconBundle AppIconBundle();

} // namespace kestrel::app
