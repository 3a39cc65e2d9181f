// One field of a JSON object as the programs write it, read without a JSON library: enough for
// the tests to look at an event line, an end line or a record line.
#pragma once

#include <string>

namespace kestrel::testing {

// The value of the first `name` in `json` as written: a string without its quotes (escapes
// kept as written), anything else up to the comma or the brace that ends it (a nested object
// or array whole); "<absent>" when there is no such field.
inline std::string JsonField(const std::string &json, const std::string &name) {
    const std::string key = "\"" + name + "\":";
    const std::size_t at = json.find(key);
    if (at == std::string::npos)
        return "<absent>";
    const std::size_t begin = at + key.size();
    if (begin < json.size() && json[begin] == '"') {
        std::size_t end = begin + 1;
        while (end < json.size() && json[end] != '"')
            end += json[end] == '\\' ? 2 : 1;
        return json.substr(begin + 1, end - begin - 1);
    }
    std::size_t end = begin;
    for (int depth = 0; end < json.size(); ++end) {
        const char c = json[end];
        if (c == '{' || c == '[')
            ++depth;
        else if ((c == '}' || c == ']') && depth-- == 0)
            break;
        else if (c == ',' && depth == 0)
            break;
    }
    return json.substr(begin, end - begin);
}

} // namespace kestrel::testing
