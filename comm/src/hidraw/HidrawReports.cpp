#include "HidrawReports.h"

#include <cstdlib>
#include <cstring>

namespace kestrel::comm::hidraw {

Attributes attributesFrom(const RawIdentity &raw, std::uint16_t bcdDevice) {
    Attributes attributes;
    attributes.vendorId = static_cast<std::uint16_t>(raw.vendor);
    attributes.productId = static_cast<std::uint16_t>(raw.product);
    attributes.versionNumber = bcdDevice;
    return attributes;
}

std::uint16_t parseBcdDevice(const char *text) {
    if (!text)
        return 0;
    char *end = nullptr;
    const unsigned long value = std::strtoul(text, &end, 16);
    if (end == text || value > 0xFFFFu)
        return 0;
    return static_cast<std::uint16_t>(value);
}

bool declaresReportIds(const std::uint8_t *descriptor, std::size_t length) {
    constexpr std::uint8_t kLongItem = 0xFE;
    constexpr std::uint8_t kReportIdPrefix = 0x84; // tag 8, type global, size bits masked off
    std::size_t at = 0;
    while (at < length) {
        const std::uint8_t prefix = descriptor[at];
        if (prefix == kLongItem) {
            if (at + 1 >= length)
                return false;
            at += 3u + descriptor[at + 1];
            continue;
        }
        const std::size_t sizeCode = prefix & 0x03u;
        const std::size_t dataBytes = sizeCode == 3 ? 4 : sizeCode;
        if ((prefix & 0xFCu) == kReportIdPrefix)
            return true;
        at += 1 + dataBytes;
    }
    return false;
}

std::uint32_t deliverInputReport(const std::uint8_t *raw, std::size_t received, bool numbered,
                                 std::uint8_t *out, std::uint32_t capacity) {
    if (capacity == 0)
        return 0;
    std::size_t stored = 0;
    if (!numbered)
        out[stored++] = 0;
    const std::size_t room = capacity - stored;
    const std::size_t copied = received < room ? received : room;
    if (copied)
        std::memcpy(out + stored, raw, copied);
    return static_cast<std::uint32_t>(stored + copied);
}

std::u16string utf16FromUtf8(const std::string &text) {
    std::u16string out;
    std::size_t at = 0;
    while (at < text.size()) {
        const auto lead = static_cast<unsigned char>(text[at]);
        const std::size_t extra = lead < 0x80            ? 0
                                  : (lead >> 5) == 0x06u ? 1
                                  : (lead >> 4) == 0x0Eu ? 2
                                  : (lead >> 3) == 0x1Eu ? 3
                                                         : 9; // not a lead byte
        char32_t code = lead & (extra == 0 ? 0x7Fu : extra == 1 ? 0x1Fu : extra == 2 ? 0x0Fu : 0x07u);
        bool good = extra <= 3 && at + extra < text.size();
        for (std::size_t i = 1; good && i <= extra; ++i) {
            const auto next = static_cast<unsigned char>(text[at + i]);
            if ((next & 0xC0u) != 0x80u)
                good = false;
            else
                code = (code << 6) | (next & 0x3Fu);
        }
        const char32_t minimum = extra == 1 ? 0x80 : extra == 2 ? 0x800 : extra == 3 ? 0x10000 : 0;
        if (!good || code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
            out.push_back(u'\uFFFD');
            ++at;
            continue;
        }
        if (code >= 0x10000) {
            code -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (code >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (code & 0x3FFu)));
        } else {
            out.push_back(static_cast<char16_t>(code));
        }
        at += 1 + extra;
    }
    return out;
}

std::string utf8FromUtf16(std::u16string_view text) {
    std::string out;
    for (std::size_t at = 0; at < text.size(); ++at) {
        char32_t code = text[at];
        if (code >= 0xD800 && code <= 0xDBFF && at + 1 < text.size() && text[at + 1] >= 0xDC00 &&
            text[at + 1] <= 0xDFFF) {
            code = 0x10000 + ((code - 0xD800) << 10) + (text[at + 1] - 0xDC00);
            ++at;
        } else if (code >= 0xD800 && code <= 0xDFFF) {
            code = 0xFFFD;
        }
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
    return out;
}

} // namespace kestrel::comm::hidraw
