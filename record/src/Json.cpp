/*
 * Escapes text byte by byte in one pass, so a line feed inside a value cannot split a JSON Lines
 * record.
 */
#include "kestrel/record/Json.h"

#include <cstdio>

namespace kestrel::record {

std::string JsonString(std::string_view utf8) {
    std::string out = "\"";
    for (char c : utf8) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (static_cast<unsigned char>(c) < 0x20) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04x", unsigned(static_cast<unsigned char>(c)));
                out += escaped;
            } else {
                // Multi-byte UTF-8 passes through unchecked, so the caller must supply valid text.
                out += c;
            }
        }
    }
    out += '"';
    return out;
}

} // namespace kestrel::record
