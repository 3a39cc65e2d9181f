#include "kestrel/app/WxText.h"

#include <cwchar>

#include "kestrel/base/Utf.h"

namespace kestrel::app {

// wchar_t is UTF-32 on Linux and UTF-16 on Windows; lone surrogates pass through unchanged
// so that a text read back is the text written.
wxString WxFromUtf16(std::u16string_view text) {
#if WCHAR_MAX > 0xFFFF
    std::wstring wide;
    wide.reserve(text.size());
    for (std::size_t i = 0; i < text.size();)
        wide.push_back(static_cast<wchar_t>(NextCodePoint(text, i)));
    return wxString(wide);
#else
    return wxString(std::wstring(text.begin(), text.end()));
#endif
}

std::u16string Utf16FromWx(const wxString &text) {
    const std::wstring wide = text.ToStdWstring();
    std::u16string out;
    out.reserve(wide.size());
    for (wchar_t c : wide) {
#if WCHAR_MAX > 0xFFFF
        const auto point = static_cast<char32_t>(c);
        if (point <= 0x10FFFF) {
            AppendUtf16(out, point);
            continue;
        }
#endif
        out.push_back(static_cast<char16_t>(c));
    }
    return out;
}

} // namespace kestrel::app
