// The .mo reader. Layout (GNU gettext): a 28-byte header of 32-bit words in the file's byte
// order -- magic 0x950412DE, revision, number of strings N, offset of the id table, offset of
// the translation table, hash table size and offset -- then two tables of N (length, offset)
// pairs, each string NUL-terminated after its length. The hash table is not needed: the
// entries go into a map once. The strings of a catalogue never share bytes, so their lengths
// add up to less than the file: a file whose entries all name one long string (whose map
// would grow with the square of the file) is refused before anything is copied.
#include <cstdint>
#include <fstream>

#include "kestrel/i18n/Translation.h"

namespace kestrel {

namespace {

constexpr std::uint32_t kMagic = 0x950412DEu;
// The English catalogue is some 8 KB; the program reads one on every start.
constexpr std::size_t kMostBytes = std::size_t(1) << 20;
constexpr std::size_t kHeaderBytes = 28;
constexpr char kContextSeparator = '\x04';

std::uint32_t Word(std::string_view bytes, std::size_t at, bool swapped) {
    const auto b = [&](std::size_t i) { return std::uint32_t(static_cast<unsigned char>(bytes[at + i])); };
    return swapped ? (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3)
                   : b(0) | (b(1) << 8) | (b(2) << 16) | (b(3) << 24);
}

bool Fail(std::string *error, const char *what) {
    if (error != nullptr)
        *error = what;
    return false;
}

// String `index` of the table at `table`: its `length` bytes at `offset`, followed by a NUL.
bool ReadString(std::string_view bytes, std::uint32_t table, std::uint32_t index, bool swapped, std::string_view &out) {
    const std::size_t entry = std::size_t(table) + std::size_t(index) * 8;
    if (entry + 8 > bytes.size())
        return false;
    const std::size_t length = Word(bytes, entry, swapped);
    const std::size_t offset = Word(bytes, entry + 4, swapped);
    if (offset > bytes.size() || length >= bytes.size() - offset || bytes[offset + length] != '\0')
        return false;
    out = bytes.substr(offset, length);
    return true;
}

bool DeclaresUtf8(std::string_view header) {
    std::string lower(header);
    for (char &c : lower)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return lower.find("charset=utf-8") != std::string::npos;
}

// Valid UTF-8 (no overlong form, no surrogate, nothing above U+10FFFF) without a control
// character but the line ends and the tab the texts hold: nothing a translation can send to a
// terminal or a window other than text.
bool IsShowableUtf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            if ((c < 0x20 && c != '\n' && c != '\r' && c != '\t') || c == 0x7F)
                return false;
            ++i;
            continue;
        }
        std::size_t length = 0;
        std::uint32_t point = 0;
        if (c >= 0xC2 && c <= 0xDF) {
            length = 2;
            point = c & 0x1Fu;
        } else if (c >= 0xE0 && c <= 0xEF) {
            length = 3;
            point = c & 0x0Fu;
        } else if (c >= 0xF0 && c <= 0xF4) {
            length = 4;
            point = c & 0x07u;
        } else {
            return false;
        }
        if (i + length > text.size())
            return false;
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0u) != 0x80u)
                return false;
            point = (point << 6) | (next & 0x3Fu);
        }
        const std::uint32_t least = length == 2 ? 0x80u : length == 3 ? 0x800u : 0x10000u;
        if (point < least || point > 0x10FFFFu || (point >= 0xD800u && point <= 0xDFFFu) ||
            (point >= 0x80u && point <= 0x9Fu)) // the C1 controls
            return false;
        i += length;
    }
    return true;
}

bool IsFlag(char c) { return c == '-' || c == '+' || c == ' ' || c == '#' || c == '0' || c == '\''; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

} // namespace

std::vector<std::string> FormatConversions(std::string_view text) {
    constexpr std::string_view kConversions = "diouxXeEfFgGaAcspn%";
    std::vector<std::string> found;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%')
            continue;
        std::size_t j = i + 1;
        while (j < text.size() && IsFlag(text[j]))
            ++j;
        while (j < text.size() && (IsDigit(text[j]) || text[j] == '*'))
            ++j;
        if (j < text.size() && text[j] == '.') {
            ++j;
            while (j < text.size() && (IsDigit(text[j]) || text[j] == '*'))
                ++j;
        }
        while (j < text.size() && std::string_view("hlLqjzt").find(text[j]) != std::string_view::npos)
            ++j;
        if (j < text.size() && kConversions.find(text[j]) != std::string_view::npos) {
            found.emplace_back(text.substr(i, j + 1 - i));
            i = j;
        } else {
            found.emplace_back("%?");
        }
    }
    return found;
}

std::optional<Catalogue> Catalogue::fromMoBytes(std::string_view bytes, std::string *error) {
    if (bytes.size() > kMostBytes) {
        Fail(error, "larger than a catalogue can be (1 MiB)");
        return std::nullopt;
    }
    if (bytes.size() < kHeaderBytes) {
        Fail(error, "too short for a catalogue header");
        return std::nullopt;
    }
    bool swapped = false;
    if (Word(bytes, 0, false) != kMagic) {
        swapped = true;
        if (Word(bytes, 0, true) != kMagic) {
            Fail(error, "not a .mo file (magic number)");
            return std::nullopt;
        }
    }
    const std::uint32_t revision = Word(bytes, 4, swapped);
    if ((revision >> 16) > 1) {
        Fail(error, "unknown .mo revision");
        return std::nullopt;
    }
    const std::uint32_t count = Word(bytes, 8, swapped);
    const std::uint32_t ids = Word(bytes, 12, swapped);
    const std::uint32_t translations = Word(bytes, 16, swapped);
    if (count > bytes.size() / 16) { // two 8-byte table entries per string at the least
        Fail(error, "string count beyond the file");
        return std::nullopt;
    }

    std::size_t stringBytes = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        std::string_view id;
        std::string_view translation;
        if (!ReadString(bytes, ids, i, swapped, id) || !ReadString(bytes, translations, i, swapped, translation)) {
            Fail(error, "a string lies outside the file");
            return std::nullopt;
        }
        stringBytes += id.size() + translation.size() + 2;
        if (stringBytes > bytes.size()) {
            Fail(error, "strings that share their bytes");
            return std::nullopt;
        }
    }

    Catalogue catalogue;
    bool headerSeen = false;
    for (std::uint32_t i = 0; i < count; ++i) {
        std::string_view id;
        std::string_view translation;
        ReadString(bytes, ids, i, swapped, id); // checked above
        ReadString(bytes, translations, i, swapped, translation);
        if (id.empty()) {
            if (!DeclaresUtf8(translation)) {
                Fail(error, "the catalogue is not UTF-8");
                return std::nullopt;
            }
            headerSeen = true;
            continue;
        }
        if (id.find(kContextSeparator) != std::string_view::npos)
            continue;
        id = id.substr(0, id.find('\0'));                            // singular of a plural entry
        translation = translation.substr(0, translation.find('\0')); // its first form
        if (translation.empty() || !IsShowableUtf8(translation) ||
            FormatConversions(translation) != FormatConversions(id))
            continue;
        catalogue.entries_.emplace(std::string(id), std::string(translation));
    }
    if (!headerSeen) {
        Fail(error, "no header entry naming the character set");
        return std::nullopt;
    }
    return catalogue;
}

std::optional<Catalogue> Catalogue::fromFile(const std::string &path, std::string *error) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        Fail(error, "cannot open the file");
        return std::nullopt;
    }
    // One byte more than a catalogue may hold is enough to refuse a file of any size.
    std::string bytes;
    char piece[16384];
    while (bytes.size() <= kMostBytes && file.read(piece, sizeof piece).gcount() > 0)
        bytes.append(piece, std::size_t(file.gcount()));
    if (file.bad()) {
        Fail(error, "cannot read the file");
        return std::nullopt;
    }
    return fromMoBytes(bytes, error);
}

const std::string *Catalogue::find(std::string_view id) const {
    const auto found = entries_.find(id);
    return found == entries_.end() ? nullptr : &found->second;
}

} // namespace kestrel
