// Dialog templates for the Windows dialog manager, built in memory from the toolkit-free
// tables of kestrel/app/DialogTemplate.h: an extended template (DLGTEMPLATEEX and its
// DLGITEMTEMPLATEEX items, DWORD-aligned) in dialog units, with the dialog font, each
// control's window class and its style bits. Pure functions; any thread.
#pragma once

#include <windows.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestrel/app/DialogTemplate.h"

namespace kestrel::app::win32 {

// The window class and styles a template entry is created with.
struct ControlWindowStyle {
    const wchar_t *className; // "Button", "Edit", "Static" or "ComboBox"
    std::uint16_t classAtom;  // the predefined class's ordinal in a template (0x0080...)
    DWORD style;              // WS_CHILD | WS_VISIBLE | the kind's and the flags' bits
};
ControlWindowStyle WindowStyleOf(const ControlTemplate &control);

struct DialogFrame {
    DialogRect size;          // x, y, width, height in dialog units
    DWORD style;              // WS_*/DS_* (DS_SETFONT is added)
    DWORD extendedStyle;      // WS_EX_*
    std::string_view caption; // UTF-8
};

// The dialog font of both templates: "MS Shell Dlg" at 9 points.
inline constexpr std::wstring_view kDialogFontFace = L"MS Shell Dlg";
inline constexpr WORD kDialogFontPoints = 9;
// Icon resource shown by the template's icon controls.
inline constexpr WORD kIconResourceId = 128;

// The whole template; pass data() to DialogBoxIndirectParamW / CreateDialogIndirectParamW.
// The vector's storage is DWORD-aligned.
std::vector<DWORD> BuildDialogTemplate(const DialogFrame &frame, std::span<const ControlTemplate> controls);

// The main window (template 102) and the about box (template 100).
DialogFrame MainDialogFrame();
DialogFrame AboutDialogFrame();

} // namespace kestrel::app::win32
