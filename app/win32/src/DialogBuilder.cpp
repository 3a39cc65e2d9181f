/*
 * Serialises the control tables into the binary form the Windows dialog manager reads.
 * BuildDialogTemplate writes the header and then one item per control through TemplateWriter,
 * taking class and style bits from WindowStyleOf. The order and width of the writes are the format
 * itself, so a field added, dropped or resized shifts everything after it. Captions and control
 * texts are translated while writing, so a finished template keeps the language it was built in.
 */
#include "kestrel/app/win32/DialogBuilder.h"

#include <cstring>

#include "kestrel/base/Wide.h"
#include "kestrel/i18n/Translation.h"

namespace kestrel::app::win32 {
namespace {

// Ordinals of the predefined window classes in a dialog template.
constexpr std::uint16_t kButtonAtom = 0x0080;
constexpr std::uint16_t kEditAtom = 0x0081;
constexpr std::uint16_t kStaticAtom = 0x0082;
constexpr std::uint16_t kComboBoxAtom = 0x0085;

// Appends 16-bit words and DWORDs to a byte buffer; the template is a packed sequence of
// little-endian fields with a few alignment points.
class TemplateWriter {
public:
    void word(std::uint16_t value) { append(&value, sizeof value); }
    void dword(std::uint32_t value) { append(&value, sizeof value); }
    // Keeps the two's complement bits of a negative coordinate: -1 is written as 0xFFFF.
    void shortValue(int value) { word(static_cast<std::uint16_t>(static_cast<std::int16_t>(value))); }
    // A string is its UTF-16 units and a closing zero word, so an empty text still takes one word.
    void text(std::wstring_view value) {
        for (wchar_t unit : value)
            word(static_cast<std::uint16_t>(unit));
        word(0);
    }
    // The leading 0xFFFF tells the dialog manager that a number follows where a string could
    // stand, for a window class as for a control's title.
    void ordinal(std::uint16_t value) {
        word(0xFFFF);
        word(value);
    }
    // Padding counts from the start of the buffer, which matches the start of the template: at 30
    // bytes it adds two, at 32 none.
    void alignToDword() {
        while (bytes_.size() % sizeof(DWORD) != 0)
            bytes_.push_back(0);
    }
    std::size_t size() const { return bytes_.size(); }
    void patchWord(std::size_t offset, std::uint16_t value) {
        std::memcpy(bytes_.data() + offset, &value, sizeof value);
    }
    // The bytes are padded first so that the division loses none: 30 bytes become 32, then 8
    // DWORDs. Copying them into a DWORD vector gives the result its alignment.
    std::vector<DWORD> finish() {
        alignToDword();
        std::vector<DWORD> words(bytes_.size() / sizeof(DWORD));
        std::memcpy(words.data(), bytes_.data(), bytes_.size());
        return words;
    }

private:
    void append(const void *data, std::size_t size) {
        const auto *begin = static_cast<const unsigned char *>(data);
        bytes_.insert(bytes_.end(), begin, begin + size);
    }
    std::vector<unsigned char> bytes_;
};

} // namespace

// Only the flags tested under a kind have an effect on it; the others are ignored without notice.
// The class name and the atom returned together must denote the same window class, as the template
// uses the atom alone.
ControlWindowStyle WindowStyleOf(const ControlTemplate &control) {
    const std::uint32_t flags = control.styles;
    DWORD style = WS_CHILD | WS_VISIBLE;
    switch (control.kind) {
    case ControlKind::Edit:
        style |= WS_TABSTOP | ES_AUTOHSCROLL;
        if (flags & kMultiLine)
            style |= ES_MULTILINE;
        if (flags & kReadOnly)
            style |= ES_READONLY;
        if (flags & kVerticalScroll)
            style |= WS_VSCROLL;
        // The flag works in reverse: an edit box has a border unless the table takes it away.
        if (!(flags & kNoBorder))
            style |= WS_BORDER;
        if (flags & kDigitsOnly)
            style |= ES_NUMBER;
        if (flags & kRightAligned)
            style |= ES_RIGHT;
        return {L"Edit", kEditAtom, style};
    case ControlKind::DropList:
        // The lists carry the sort style, yet CB_INSERTSTRING puts each entry where it is told.
        style |= WS_TABSTOP | CBS_DROPDOWNLIST;
        if (flags & kSorted)
            style |= CBS_SORT;
        if (flags & kVerticalScroll)
            style |= WS_VSCROLL;
        return {L"ComboBox", kComboBoxAtom, style};
    case ControlKind::PushButton:
        style |= WS_TABSTOP | ((flags & kDefaultButton) ? BS_DEFPUSHBUTTON : BS_PUSHBUTTON);
        return {L"Button", kButtonAtom, style};
    case ControlKind::CheckBox:
        style |= WS_TABSTOP | BS_AUTOCHECKBOX;
        return {L"Button", kButtonAtom, style};
    case ControlKind::GroupBox:
        style |= BS_GROUPBOX;
        return {L"Button", kButtonAtom, style};
    case ControlKind::Label:
        style |= SS_LEFT;
        if (flags & kNoPrefix)
            style |= SS_NOPREFIX;
        return {L"Static", kStaticAtom, style};
    case ControlKind::Icon:
        style |= SS_ICON;
        return {L"Static", kStaticAtom, style};
    }
    // Reached only for a value outside the listed kinds, which then becomes a plain static
    // control.
    return {L"Static", kStaticAtom, style};
}

DialogFrame MainDialogFrame() {
    // Popup with caption, system menu and minimise box, modal frame, its own task-bar entry.
    return {kMainDialogSize, WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | DS_MODALFRAME | DS_CENTER,
            WS_EX_APPWINDOW, kMainCaption};
}

DialogFrame AboutDialogFrame() {
    return {kAboutDialogSize, WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_CENTER, 0, kAboutCaption};
}

std::vector<DWORD> BuildDialogTemplate(const DialogFrame &frame, std::span<const ControlTemplate> controls) {
    TemplateWriter out;
    out.word(1);      // dlgVer
    out.word(0xFFFF); // signature: extended template
    out.dword(0);     // helpID
    out.dword(frame.extendedStyle);
    // The style bit announces the font fields written after the caption; without it the dialog
    // manager would not expect them and would misread what follows.
    out.dword(frame.style | DS_SETFONT);
    // Must equal the number of items written by the loop below, since the dialog manager reads
    // exactly that many.
    out.word(static_cast<std::uint16_t>(controls.size()));
    out.shortValue(frame.size.x);
    out.shortValue(frame.size.y);
    out.shortValue(frame.size.width);
    out.shortValue(frame.size.height);
    out.word(0); // no menu
    out.word(0); // the predefined dialog class
    out.text(WideFromUtf8(tr(frame.caption)));
    out.word(kDialogFontPoints);
    out.word(FW_NORMAL);
    // The two bytes share one little-endian word: DEFAULT_CHARSET is 1, so 0x0100 is stored as 00
    // (italic) and 01 (character set).
    out.word(static_cast<std::uint16_t>(DEFAULT_CHARSET << 8)); // italic 0, then the character set
    out.text(kDialogFontFace);

    for (const ControlTemplate &control : controls) {
        const ControlWindowStyle window = WindowStyleOf(control);
        // Each item must begin on a DWORD boundary, and the strings before it can end on a half
        // DWORD. The padding goes in front of an item, so the last one is followed only by the
        // padding of finish().
        out.alignToDword();
        out.dword(0); // helpID
        out.dword(0); // extended style
        out.dword(window.style);
        out.shortValue(control.rect.x);
        out.shortValue(control.rect.y);
        out.shortValue(control.rect.width);
        out.shortValue(control.rect.height);
        // Controls without an identifier get the one the resource compiler gives them.
        out.dword(control.id == kNoId ? static_cast<DWORD>(0xFFFF) : static_cast<DWORD>(control.id));
        out.ordinal(window.classAtom);
        // A static icon control takes its title as the resource to load, hence an ordinal here;
        // the table's text for such an entry is not used.
        if (control.kind == ControlKind::Icon)
            out.ordinal(kIconResourceId);
        else
            out.text(WideFromUtf8(tr(control.text)));
        out.word(0); // no creation data
    }
    return out.finish();
}

} // namespace kestrel::app::win32
