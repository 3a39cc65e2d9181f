#include "kestrel/link/Session.h"

namespace kestrel {

void Session::appendLog(std::u16string_view text) {
    {
        std::lock_guard<std::mutex> lock(m_logLock);
        m_log.append(text);
    }
    storeStatus(StatusCode::LogReady);
}

void Session::appendLog(std::string_view utf8) { appendLog(std::u16string_view(Utf16FromUtf8(utf8))); }

void Session::replaceLog(std::u16string_view text) {
    {
        std::lock_guard<std::mutex> lock(m_logLock);
        m_log.assign(text);
    }
    storeStatus(StatusCode::LogReady);
}

void Session::replaceLog(std::string_view utf8) { replaceLog(std::u16string_view(Utf16FromUtf8(utf8))); }

std::span<const ModelRecord> Session::modelRows() { return modelTable(); }

const ModelRecord &Session::selectedModelRecord() {
    const std::span<const ModelRecord> rows = modelRows();
    const int selection = selectedModel();
    if (selection >= 0 && static_cast<std::size_t>(selection) < rows.size())
        return rows[static_cast<std::size_t>(selection)];
    return rows[0];
}

const ImageRecord &Session::selectedImage() {
    const auto images = imageTable();
    const std::size_t index = selectedModelRecord().imageIndex;
    return images[index < images.size() ? index : 0];
}

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Length of the sequence a lead byte announces, 0 for a byte that cannot start one.
unsigned sequenceLength(unsigned char lead) {
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    return 0;
}

} // namespace

std::u16string Utf16FromUtf8(std::string_view utf8) {
    std::u16string out;
    out.reserve(utf8.size());
    std::size_t i = 0;
    while (i < utf8.size()) {
        const auto lead = static_cast<unsigned char>(utf8[i]);
        const unsigned length = sequenceLength(lead);
        char32_t code = kReplacement;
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
            static constexpr char32_t kSmallest[5] = {0, 0, 0x80, 0x800, 0x10000};
            if (wellFormed && value >= kSmallest[length] && value <= 0x10FFFF &&
                !(value >= 0xD800 && value <= 0xDFFF)) {
                code = value;
                used = length;
            }
        }
        i += used;
        if (code >= 0x10000) {
            code -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (code >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (code & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(code));
        }
    }
    return out;
}

std::string Utf8FromUtf16(std::u16string_view utf16) {
    std::string out;
    out.reserve(utf16.size());
    for (std::size_t i = 0; i < utf16.size(); ++i) {
        char32_t code = utf16[i];
        if (code >= 0xD800 && code <= 0xDBFF && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 &&
            utf16[i + 1] <= 0xDFFF) {
            code = 0x10000 + ((code - 0xD800) << 10) + (utf16[i + 1] - 0xDC00);
            ++i;
        } else if (code >= 0xD800 && code <= 0xDFFF) {
            code = kReplacement;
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

} // namespace kestrel
