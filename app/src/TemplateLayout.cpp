/*
 * Converts rectangles in dialog units to pixels while letting items grow to a minimum size. Each
 * axis is solved alone: every distinct edge of an item or of the dialog becomes a line, PlaceLines
 * moves the lines in ascending order, and the rectangles are read back from the placed lines.
 * Items that share an edge therefore still share it afterwards, and growth in one pushes
 * everything behind it, the dialog's far edge included.
 */
#include "kestrel/app/TemplateLayout.h"

#include <algorithm>

namespace kestrel::app {
namespace {

struct Span {
    int start, end, minimum; // dialog units, dialog units, pixels
};

// The pixel position of every line of one axis, in the order of `lines`.
std::vector<int> PlaceLines(const std::vector<int> &lines, const std::vector<Span> &spans,
                            const std::function<int(int)> &toPixels) {
    auto indexOf = [&lines](int coordinate) {
        return std::size_t(std::lower_bound(lines.begin(), lines.end(), coordinate) - lines.begin());
    };
    std::vector<int> placed(lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        placed[i] = i == 0 ? toPixels(lines[0]) : placed[i - 1] + (toPixels(lines[i]) - toPixels(lines[i - 1]));
        // Spans end on a later line than they start, so their start is already placed.
        for (const Span &span : spans)
            if (span.end == lines[i])
                placed[i] = std::max(placed[i], placed[indexOf(span.start)] + span.minimum);
    }
    return placed;
}

} // namespace

TemplateLayout LayOutTemplate(std::span<const LayoutItem> items, DialogRect dialogSize,
                              const std::function<int(int)> &xToPixels, const std::function<int(int)> &yToPixels) {
    std::vector<int> columns{dialogSize.x, dialogSize.x + dialogSize.width};
    std::vector<int> rows{dialogSize.y, dialogSize.y + dialogSize.height};
    std::vector<Span> across, down;
    for (const LayoutItem &item : items) {
        const DialogRect &r = item.rect;
        columns.insert(columns.end(), {r.x, r.x + r.width});
        rows.insert(rows.end(), {r.y, r.y + r.height});
        across.push_back({r.x, r.x + r.width, item.minWidth});
        down.push_back({r.y, r.y + r.height, item.minHeight});
    }
    // Both the binary searches and the left-to-right placing need the lines ascending and without
    // duplicates.
    for (std::vector<int> *lines : {&columns, &rows}) {
        std::sort(lines->begin(), lines->end());
        lines->erase(std::unique(lines->begin(), lines->end()), lines->end());
    }
    const std::vector<int> x = PlaceLines(columns, across, xToPixels);
    const std::vector<int> y = PlaceLines(rows, down, yToPixels);
    auto at = [](const std::vector<int> &lines, const std::vector<int> &placed, int coordinate) {
        return placed[std::size_t(std::lower_bound(lines.begin(), lines.end(), coordinate) - lines.begin())];
    };

    TemplateLayout layout;
    for (const LayoutItem &item : items) {
        const DialogRect &r = item.rect;
        const int left = at(columns, x, r.x), top = at(rows, y, r.y);
        layout.rects.push_back({left, top, at(columns, x, r.x + r.width) - left, at(rows, y, r.y + r.height) - top});
    }
    layout.clientWidth = at(columns, x, dialogSize.x + dialogSize.width) - at(columns, x, dialogSize.x);
    layout.clientHeight = at(rows, y, dialogSize.y + dialogSize.height) - at(rows, y, dialogSize.y);
    return layout;
}

} // namespace kestrel::app
