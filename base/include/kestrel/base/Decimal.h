// Decimal numbers typed into the window's boxes, read the way the C library's strtol reads
// them: leading blanks (space, \t \n \v \f \r), an optional sign, then digits up to the first
// other character. No digit gives 0, and what follows the digits is ignored. Pure; any thread.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>

namespace kestrel {

// The parts of a C-style decimal: its sign and its run of digits (possibly empty).
struct DecimalText {
    bool negative = false;
    std::u16string_view digits;
};

constexpr DecimalText ScanDecimal(std::u16string_view text) {
    std::size_t at = 0;
    auto blank = [](char16_t c) { return c == u' ' || (c >= u'\t' && c <= u'\r'); };
    while (at < text.size() && blank(text[at]))
        ++at;
    DecimalText scanned;
    if (at < text.size() && (text[at] == u'+' || text[at] == u'-'))
        scanned.negative = text[at++] == u'-';
    std::size_t end = at;
    while (end < text.size() && text[end] >= u'0' && text[end] <= u'9')
        ++end;
    scanned.digits = text.substr(at, end - at);
    return scanned;
}

// The value as a 32-bit strtol gives it: clamped to -2^31 .. 2^31 - 1 when out of range.
constexpr std::int32_t ReadDecimal(std::u16string_view text) {
    const DecimalText scanned = ScanDecimal(text);
    constexpr std::int64_t limit = std::int64_t(std::numeric_limits<std::int32_t>::max()) + 1;
    std::int64_t value = 0;
    for (char16_t digit : scanned.digits)
        value = std::min<std::int64_t>(value * 10 + (digit - u'0'), limit);
    if (scanned.negative)
        return static_cast<std::int32_t>(-value);
    return static_cast<std::int32_t>(std::min<std::int64_t>(value, limit - 1));
}

// The low 32 bits of the exact value, two's complement for a negative one: a caller that
// keeps fewer bits (a one-byte channel) gets the low bits of what was typed, however long.
constexpr std::uint32_t ReadDecimalModulo(std::u16string_view text) {
    const DecimalText scanned = ScanDecimal(text);
    std::uint32_t value = 0;
    for (char16_t digit : scanned.digits)
        value = value * 10u + std::uint32_t(digit - u'0');
    return scanned.negative ? 0u - value : value;
}

} // namespace kestrel
