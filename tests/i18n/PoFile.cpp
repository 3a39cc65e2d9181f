/*
 * Reads a .po file line by line into pairs of id and translation, undoing the escapes in the
 * quoted text. A pointer to the string being filled sends continuation lines to the keyword seen
 * last. A blank line, the next msgid or the end of the file closes an entry.
 */
#include "PoFile.h"

#include <gtest/gtest.h>

#include <fstream>

namespace kestrel::test {

namespace {

std::string Unquote(const std::string &line, std::size_t from) {
    const std::size_t open = line.find('"', from);
    const std::size_t close = line.rfind('"');
    std::string out;
    for (std::size_t i = open + 1; i < close; ++i) {
        // A backslash right before the closing quote has nothing to escape and is copied as it is.
        if (line[i] != '\\' || i + 1 >= close) {
            out.push_back(line[i]);
            continue;
        }
        switch (line[++i]) {
        case 'n':
            out.push_back('\n');
            break;
        case 'r':
            out.push_back('\r');
            break;
        case 't':
            out.push_back('\t');
            break;
        default:
            out.push_back(line[i]);
            break;
        }
    }
    return out;
}

} // namespace

std::vector<PoEntry> ReadPoFile(const std::string &path) {
    std::ifstream file(path);
    if (!file) {
        ADD_FAILURE() << "cannot read " << path;
        return {};
    }
    std::vector<PoEntry> entries;
    PoEntry current;
    std::string *open = nullptr;
    bool any = false;
    auto finish = [&] {
        // The header is dropped here, not at its msgid line, because a long id also starts with an
        // empty string and is filled by later lines.
        if (any && !current.id.empty())
            entries.push_back(current);
        current = {};
        open = nullptr;
        any = false;
    };
    std::string line;
    while (std::getline(file, line)) {
        // The trailing space keeps msgid_plural from matching.
        if (line.rfind("msgid ", 0) == 0) {
            finish();
            current.id = Unquote(line, 5);
            open = &current.id;
            any = true;
        } else if (line.rfind("msgstr ", 0) == 0) {
            current.translation = Unquote(line, 6);
            open = &current.translation;
        } else if (!line.empty() && line[0] == '"' && open != nullptr) {
            *open += Unquote(line, 0);
        } else if (line.empty()) {
            finish();
        }
    }
    finish();
    return entries;
}

} // namespace kestrel::test
