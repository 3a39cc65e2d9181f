/*
 * Widens the labels and check boxes of a dialog whose text no longer fits, without moving
 * anything. FitTextsOfDialog lists the direct children, measures each candidate with TextWidthOf,
 * and grows it rightward until the text fits or a neighbour, a frame or the client edge stops it.
 * Texts and fonts must be set before the call, since both are read from the live controls.
 */
#include "kestrel/app/win32/TextFit.h"

#include <algorithm>
#include <string>
#include <vector>

namespace kestrel::app::win32 {
namespace {

enum class Kind { Label, CheckBox, GroupBox, Other };

// Check boxes and group boxes share the window class Button, so the type bits of the style tell
// them apart. Centred and right-aligned statics come out as Other and are therefore never widened.
Kind KindOf(HWND window) {
    wchar_t name[32] = {};
    GetClassNameW(window, name, 32);
    const LONG style = GetWindowLongW(window, GWL_STYLE);
    if (_wcsicmp(name, L"Static") == 0) {
        const LONG type = style & SS_TYPEMASK;
        return type == SS_LEFT || type == SS_LEFTNOWORDWRAP ? Kind::Label : Kind::Other;
    }
    if (_wcsicmp(name, L"Button") == 0) {
        const LONG type = style & BS_TYPEMASK;
        if (type == BS_GROUPBOX)
            return Kind::GroupBox;
        if (type == BS_AUTOCHECKBOX || type == BS_CHECKBOX)
            return Kind::CheckBox;
    }
    return Kind::Other;
}

RECT RectInParent(HWND window, HWND parent) {
    RECT rect;
    GetWindowRect(window, &rect);
    MapWindowPoints(HWND_DESKTOP, parent, reinterpret_cast<POINT *>(&rect), 2);
    return rect;
}

// Bottom edges are exclusive: rows 10..20 and 20..30 only touch and do not overlap.
bool RowsOverlap(const RECT &a, const RECT &b) { return a.top < b.bottom && b.top < a.bottom; }

} // namespace

int TextWidthOf(HWND control) {
    const int length = GetWindowTextLengthW(control);
    std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
    // The reported length may exceed the real one, so the string is cut to the count actually
    // copied.
    text.resize(static_cast<std::size_t>(GetWindowTextW(control, text.data(), length + 1)));
    if (text.empty())
        return 0;
    HDC dc = GetDC(control);
    // A fresh device context carries the system font; without the control's own font the width
    // would be wrong.
    HGDIOBJ previous = SelectObject(dc, reinterpret_cast<HFONT>(SendMessageW(control, WM_GETFONT, 0, 0)));
    RECT needed{0, 0, 0, 0};
    UINT format = DT_CALCRECT | DT_SINGLELINE;
    const Kind kind = KindOf(control);
    // Without SS_NOPREFIX an ampersand marks the access key and takes no width: "&Open" measures
    // as "Open".
    if (kind == Kind::Label && (GetWindowLongW(control, GWL_STYLE) & SS_NOPREFIX))
        format |= DT_NOPREFIX;
    DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &needed, format);
    TEXTMETRICW metrics{};
    GetTextMetricsW(dc, &metrics);
    SelectObject(dc, previous);
    ReleaseDC(control, dc);
    int width = needed.right - needed.left;
    if (kind == Kind::CheckBox) // the box, and a gap of an average character before the text
        width += GetSystemMetrics(SM_CXMENUCHECK) + metrics.tmAveCharWidth;
    return width;
}

void FitTextsOfDialog(HWND dialog) {
    std::vector<HWND> children;
    for (HWND child = GetWindow(dialog, GW_CHILD); child != nullptr; child = GetWindow(child, GW_HWNDNEXT))
        children.push_back(child);
    RECT client;
    GetClientRect(dialog, &client);
    RECT margin{0, 0, 4, 0}; // four dialog units: the gap kept to a neighbour or an edge
    MapDialogRect(dialog, &margin);
    const int gap = margin.right;

    for (HWND control : children) {
        const Kind kind = KindOf(control);
        if (kind != Kind::Label && kind != Kind::CheckBox)
            continue;
        const RECT rect = RectInParent(control, dialog);
        const int needed = TextWidthOf(control);
        if (needed <= rect.right - rect.left)
            continue;
        int limit = client.right - gap;
        for (HWND other : children) {
            if (other == control)
                continue;
            // Read afresh each time, so controls widened earlier in the loop count at their new
            // size. Hidden ones count too.
            const RECT beside = RectInParent(other, dialog);
            if (!RowsOverlap(rect, beside))
                continue;
            if (KindOf(other) == Kind::GroupBox) {
                // The frame around the control: stay inside it. A frame to its right: stop before it.
                if (beside.left <= rect.left && beside.right > rect.left)
                    limit = std::min<int>(limit, beside.right - gap);
                else if (beside.left >= rect.right)
                    limit = std::min<int>(limit, beside.left - gap / 2);
            } else if (beside.left >= rect.left + 1) {
                limit = std::min<int>(limit, beside.left - gap / 2);
            }
        }
        // With left 10, width 50, needed 90, gap 8 and a neighbour at 80, limit is 76 and the
        // width becomes 66. A limit that leaves less than the present width changes nothing.
        const int width = std::min(needed, limit - static_cast<int>(rect.left));
        if (width > rect.right - rect.left)
            SetWindowPos(control, nullptr, 0, 0, width, rect.bottom - rect.top,
                         SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    }
}

} // namespace kestrel::app::win32
