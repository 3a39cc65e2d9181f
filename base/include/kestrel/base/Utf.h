// UTF-8 <-> UTF-16 for the operator's texts, device paths and sysfs strings. Malformed input
// never fails a conversion: a byte that does not start a well-formed UTF-8 sequence (bad lead,
// missing or wrong continuation, overlong form, surrogate, beyond U+10FFFF) becomes U+FFFD and
// the reading goes on at the next byte; an unpaired surrogate becomes U+FFFD in UTF-8. Pure; any
// thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kestrel {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

constexpr bool IsSurrogate(char32_t code) { return code >= 0xD800 && code <= 0xDFFF; }

// The code point at `at`, moving `at` past it: a high surrogate followed by a low one is read
// as their pair; any other unit (an unpaired surrogate too) is returned as it stands.
// `at` < text.size().
constexpr char32_t NextCodePoint(std::u16string_view text, std::size_t &at) {
    const char32_t unit = text[at++];
    if (unit >= 0xD800 && unit <= 0xDBFF && at < text.size() && text[at] >= 0xDC00 && text[at] <= 0xDFFF)
        return 0x10000 + ((unit - 0xD800) << 10) + (char32_t(text[at++]) - 0xDC00);
    return unit;
}

// Appends `code` (at most U+10FFFF) as one unit, or as a surrogate pair above U+FFFF.
inline void AppendUtf16(std::u16string &out, char32_t code) {
    if (code >= 0x10000) {
        code -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 + (code >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (code & 0x3FF)));
    } else {
        out.push_back(static_cast<char16_t>(code));
    }
}

// Appends `code` (at most U+10FFFF) in one to four bytes.
inline void AppendUtf8(std::string &out, char32_t code) {
    if (code < 0x80) {
        out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (code >> 6)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (code >> 12)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (code >> 18)));
        out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
}

inline std::u16string Utf16FromUtf8(std::string_view utf8) {
    // Length of the sequence a lead byte announces, 0 for a byte that cannot start one.
    constexpr auto sequenceLength = [](unsigned char lead) -> unsigned {
        if (lead < 0x80)
            return 1;
        if (lead >= 0xC2 && lead <= 0xDF)
            return 2;
        if (lead >= 0xE0 && lead <= 0xEF)
            return 3;
        if (lead >= 0xF0 && lead <= 0xF4)
            return 4;
        return 0;
    };
    constexpr char32_t kSmallest[5] = {0, 0, 0x80, 0x800, 0x10000};
    std::u16string out;
    out.reserve(utf8.size());
    std::size_t i = 0;
    while (i < utf8.size()) {
        const auto lead = static_cast<unsigned char>(utf8[i]);
        const unsigned length = sequenceLength(lead);
        char32_t code = kReplacementCharacter;
        unsigned used = 1;
        if (length == 1) {
            code = lead;
        } else if (length > 1 && i + length <= utf8.size()) {
            char32_t value = lead & (0x7F >> length);
            bool wellFormed = true;
            for (unsigned k = 1; k < length; ++k) {
                const auto next = static_cast<unsigned char>(utf8[i + k]);
                if ((next & 0xC0) != 0x80) {
                    wellFormed = false;
                    break;
                }
                value = (value << 6) | (next & 0x3F);
            }
            if (wellFormed && value >= kSmallest[length] && value <= 0x10FFFF && !IsSurrogate(value)) {
                code = value;
                used = length;
            }
        }
        i += used;
        AppendUtf16(out, code);
    }
    return out;
}

inline std::string Utf8FromUtf16(std::u16string_view utf16) {
    std::string out;
    out.reserve(utf16.size());
    for (std::size_t at = 0; at < utf16.size();) {
        const char32_t code = NextCodePoint(utf16, at);
        AppendUtf8(out, IsSurrogate(code) ? kReplacementCharacter : code);
    }
    return out;
}

} // namespace kestrel
