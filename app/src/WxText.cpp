#include "kestrel/app/WxText.h"

#include <cwchar>

namespace kestrel::app {

// wchar_t is UTF-32 on Linux and UTF-16 on Windows; lone surrogates pass through unchanged
// so that a text read back is the text written.
wxString WxFromUtf16(std::u16string_view text) {
#if WCHAR_MAX > 0xFFFF
    std::wstring wide;
    wide.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t unit = text[i];
        if (unit >= 0xD800 && unit < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
            unit = 0x10000 + ((unit - 0xD800) << 10) + (char32_t(text[i + 1]) - 0xDC00);
            ++i;
        }
        wide.push_back(static_cast<wchar_t>(unit));
    }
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
        if (point >= 0x10000 && point <= 0x10FFFF) {
            out.push_back(static_cast<char16_t>(0xD800 + ((point - 0x10000) >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + ((point - 0x10000) & 0x3FF)));
            continue;
        }
#endif
        out.push_back(static_cast<char16_t>(c));
    }
    return out;
}

} // namespace kestrel::app
