// The layout of the main window and the about box as dialog templates: every control with its
// identifier, kind, rectangle in dialog units, styles and text, in template order (which is
// also the tab order). The dialogs create their controls from these tables, and the tests
// compare the created windows against them. Constant data; any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "kestrel/i18n/Translation.h"

namespace kestrel::app {

enum class ControlKind { Edit, DropList, PushButton, CheckBox, GroupBox, Label, Icon };

// Template styles, as flags.
enum ControlStyle : std::uint32_t {
    kStyleNone = 0,
    kMultiLine = 1u << 0,
    kReadOnly = 1u << 1,
    kVerticalScroll = 1u << 2,
    kNoBorder = 1u << 3,
    kDigitsOnly = 1u << 4,
    kRightAligned = 1u << 5,
    kSorted = 1u << 6, // carried by the lists; they are filled at explicit positions instead
    kDefaultButton = 1u << 7,
    kNoPrefix = 1u << 8, // a label that shows '&' as it stands
};

// A rectangle in dialog units: x in quarters and y in eighths of the dialog font's average
// character cell.
struct DialogRect {
    int x, y, width, height;
};

struct ControlTemplate {
    int id; // -1 for labels and group boxes without an identifier
    ControlKind kind;
    DialogRect rect;
    std::uint32_t styles;
    std::string_view text; // UTF-8
};

inline constexpr int kNoId = -1;

// Main window, template 102: 279 by 229 dialog units, caption "Kestrel".
inline constexpr DialogRect kMainDialogSize{0, 0, 279, 229};
std::span<const ControlTemplate> MainDialogTemplate();

// About box, template 100: 146 by 62 dialog units, caption "关于 Kestrel".
inline constexpr DialogRect kAboutDialogSize{0, 0, 146, 62};
std::span<const ControlTemplate> AboutDialogTemplate();

// Window texts.
inline constexpr std::string_view kMainCaption = "Kestrel";
inline constexpr std::string_view kMainTitle = trNoop("Kestrel升级工具");
inline constexpr std::string_view kAboutCaption = trNoop("关于 Kestrel");
inline constexpr std::string_view kAboutEntryText = trNoop("关于 Kestrel(&A)...");
inline constexpr int kAboutCommandId = 0x10;
inline constexpr int kChannelMaxChars = 2;

} // namespace kestrel::app
