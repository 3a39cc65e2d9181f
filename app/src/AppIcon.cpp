/*
 * Draws the program's icon in code at a requested pixel size, and bundles several such drawings
 * for a window. Shapes are given on a 32 by 32 grid and multiplied by one scale factor, later ones
 * painting over earlier ones.
 */
#include "kestrel/app/AppIcon.h"

#include <algorithm>
#include <memory>

#include <wx/brush.h>
#include <wx/graphics.h>
#include <wx/image.h>
#include <wx/pen.h>

namespace kestrel::app {

wxBitmap DrawAppIcon(int pixels) {
    wxImage image(pixels, pixels);
    image.InitAlpha();
    // InitAlpha leaves the image opaque; clearing it keeps the corners outside the rounded tile
    // transparent. Without a graphics context the whole result stays transparent.
    std::fill_n(image.GetAlpha(), pixels * pixels, static_cast<unsigned char>(0));
    {
        // The context writes its drawing back to the image when destroyed, so this block must end
        // before the bitmap is made.
        std::unique_ptr<wxGraphicsContext> gc(wxGraphicsContext::Create(image));
        if (gc) {
            const double s = pixels / 32.0;
            gc->SetAntialiasMode(wxANTIALIAS_DEFAULT);
            // Tile.
            gc->SetPen(wxPen(wxColour(18, 62, 112), std::max(1, int(s))));
            gc->SetBrush(wxBrush(wxColour(32, 104, 178)));
            gc->DrawRoundedRectangle(1 * s, 1 * s, 30 * s, 30 * s, 6 * s);
            // Barcode: bars of varying width.
            gc->SetPen(*wxTRANSPARENT_PEN);
            gc->SetBrush(*wxWHITE_BRUSH);
            gc->DrawRectangle(6 * s, 12 * s, 20 * s, 14 * s);
            gc->SetBrush(wxBrush(wxColour(20, 20, 20)));
            // Left edge and width in grid units; the last bar ends at 25, inside the white label's
            // right edge at 26.
            const double bars[][2] = {{7.5, 1.5}, {10, 1}, {12, 2}, {15, 1}, {17, 1.5}, {19.5, 1}, {21.5, 2}, {24, 1}};
            for (const auto &bar : bars)
                gc->DrawRectangle(bar[0] * s, 14 * s, bar[1] * s, 10 * s);
            // The scanner's beam across the code, and the arrow of the update above it.
            gc->SetBrush(wxBrush(wxColour(236, 40, 40)));
            // At 16 pixels the scale is 0.5 and the beam would be 0.75 high; the floor keeps it
            // one pixel.
            gc->DrawRectangle(4 * s, 18.5 * s, 24 * s, std::max(1.0, 1.5 * s));
            gc->SetBrush(wxBrush(wxColour(255, 196, 36)));
            wxGraphicsPath arrow = gc->CreatePath();
            arrow.MoveToPoint(13 * s, 3 * s);
            arrow.AddLineToPoint(19 * s, 3 * s);
            arrow.AddLineToPoint(19 * s, 6.5 * s);
            arrow.AddLineToPoint(22.5 * s, 6.5 * s);
            arrow.AddLineToPoint(16 * s, 11 * s);
            arrow.AddLineToPoint(9.5 * s, 6.5 * s);
            arrow.AddLineToPoint(13 * s, 6.5 * s);
            arrow.CloseSubpath();
            gc->FillPath(arrow);
        }
    }
    return wxBitmap(image);
}

wxIconBundle AppIconBundle() {
    wxIconBundle bundle;
    // Each size is drawn afresh, not scaled from another, so these minimum widths apply to each.
    for (int size : {16, 24, 32, 48, 64}) {
        wxIcon icon;
        icon.CopyFromBitmap(DrawAppIcon(size));
        bundle.AddIcon(icon);
    }
    return bundle;
}

} // namespace kestrel::app
