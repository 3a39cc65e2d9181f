// Places the controls of a dialog template so that each gets at least the size its text
// needs, while the template's arrangement stays: every distinct left or right edge of the
// template (and the dialog's own edges) is a vertical line, every top or bottom edge a
// horizontal line, and the lines keep their order. A line sits at its template position in
// pixels unless something pushes it: a control whose minimum size does not fit between its
// two lines moves its far line, and every line beyond it moves by the same amount, so the
// controls to its right (or below) move with it and the dialog grows. The gap between two
// neighbouring lines never shrinks below its template size. With every minimum within its
// template rectangle the result is the template converted to pixels.
// Toolkit-free; any thread.
#pragma once

#include <functional>
#include <span>
#include <vector>

#include "kestrel/app/DialogTemplate.h"

namespace kestrel::app {

struct PixelRect {
    int x, y, width, height;
    bool operator==(const PixelRect &) const = default;
};

struct LayoutItem {
    DialogRect rect;   // dialog units
    int minWidth = 0;  // pixels
    int minHeight = 0; // pixels
};

struct TemplateLayout {
    std::vector<PixelRect> rects; // one per item, in item order
    int clientWidth = 0, clientHeight = 0;
};

// `xToPixels` and `yToPixels` convert a dialog-unit coordinate into pixels (the dialog's own
// conversion); both must grow with their argument.
TemplateLayout LayOutTemplate(std::span<const LayoutItem> items, DialogRect dialogSize,
                              const std::function<int(int)> &xToPixels, const std::function<int(int)> &yToPixels);

} // namespace kestrel::app
