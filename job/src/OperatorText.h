// The job's units convert operator texts (UTF-8 literals) to the window's UTF-16 once, where
// they reach the window or m_log. Private to job/src. Pure; any thread.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

#include "kestrel/base/Utf.h"

namespace kestrel::jobtext {

inline std::u16string U16(std::string_view utf8) { return Utf16FromUtf8(utf8); }

// A printf-formatted text, cut to 127 bytes.
template <typename... Args>
std::u16string Formatted(const char *format, Args... args) {
    char buffer[128];
    const int written = std::snprintf(buffer, sizeof buffer, format, args...);
    if (written < 0)
        return {};
    return U16(std::string_view(buffer, std::min<std::size_t>(std::size_t(written), sizeof buffer - 1)));
}

} // namespace kestrel::jobtext
