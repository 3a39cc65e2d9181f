// Conversions between wx's strings and the texts the hub speaks: UTF-16 (std::u16string) for
// window texts and UTF-8 literals for the operator's messages. Pure; any thread (no wx
// window is touched).
#pragma once

#include <string>
#include <string_view>

#include <wx/string.h>

namespace kestrel::app {

wxString WxFromUtf16(std::u16string_view text);
std::u16string Utf16FromWx(const wxString &text);
inline wxString WxFromUtf8(std::string_view text) { return wxString::FromUTF8(text.data(), text.size()); }

} // namespace kestrel::app
