#include "Recipe.h"

#include <cctype>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace kestrel::imagepack {

namespace {

bool isTagText(const std::string &text) {
    if (text.size() != 4 || !std::isupper(static_cast<unsigned char>(text[0])))
        return false;
    for (char c : text)
        if (!std::isupper(static_cast<unsigned char>(c)) && !std::isdigit(static_cast<unsigned char>(c)))
            return false;
    return true;
}

std::uint32_t parseWord(const std::string &text, int line) {
    if (isTagText(text))
        return FamilyTag({text[0], text[1], text[2], text[3], '\0'});
    try {
        std::size_t used = 0;
        const unsigned long long value = std::stoull(text, &used, 0);
        if (used == text.size() && value <= 0xFFFFFFFFull)
            return std::uint32_t(value);
    } catch (const std::exception &) {
    }
    throw std::runtime_error("recipe line " + std::to_string(line) + ": '" + text +
                             "' is neither a 32-bit number nor a four-letter tag");
}

std::string tagText(std::uint32_t value) {
    const std::string letters{char(value >> 24), char(value >> 16), char(value >> 8), char(value)};
    return isTagText(letters) ? letters : std::string();
}

std::string hexWord(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

// Tags as letters, zero as 0, small counts in decimal, everything else in hexadecimal.
std::string wordText(std::uint32_t value, bool mayBeTag) {
    if (mayBeTag && !tagText(value).empty())
        return tagText(value);
    if (value <= 0xFFFF)
        return std::to_string(value);
    return hexWord(value);
}

} // namespace

Recipe readRecipe(const std::filesystem::path &path) {
    std::ifstream in(path);
    if (!in)
        throw std::runtime_error("cannot read " + path.string());
    Recipe recipe;
    std::string text;
    int line = 0;
    while (std::getline(in, text)) {
        ++line;
        if (text.empty() || text[0] == '#') {
            if (recipe.rows.empty())
                recipe.comments.push_back(text);
            continue;
        }
        std::istringstream fields(text);
        std::vector<std::string> f;
        for (std::string field; fields >> field;)
            f.push_back(field);
        if (f.empty())
            continue;
        if (f.size() != 10)
            throw std::runtime_error("recipe line " + std::to_string(line) + ": expected 10 fields");
        RecipeRow row;
        row.row = parseWord(f[0], line);
        if (row.row != recipe.rows.size())
            throw std::runtime_error("recipe line " + std::to_string(line) + ": rows must be 0..15 in order");
        if (f[1].size() != 2 * kImageSeedBytes)
            throw std::runtime_error("recipe line " + std::to_string(line) + ": seed must be 32 hex digits");
        for (std::size_t i = 0; i < kImageSeedBytes; ++i) {
            const std::string pair = f[1].substr(2 * i, 2);
            if (!std::isxdigit(static_cast<unsigned char>(pair[0])) || !std::isxdigit(static_cast<unsigned char>(pair[1])))
                throw std::runtime_error("recipe line " + std::to_string(line) + ": seed is not hexadecimal");
            row.seed[i] = std::uint8_t(std::stoul(pair, nullptr, 16));
        }
        row.tag = parseWord(f[2], line);
        row.buildDate = parseWord(f[3], line);
        row.variant = parseWord(f[4], line);
        row.configStamp = parseWord(f[5], line);
        row.length = parseWord(f[6], line);
        row.crc = parseWord(f[7], line);
        row.configBase = parseWord(f[8], line);
        row.data = f[9];
        if (!row.zeroFilled() && (row.data.find('/') != std::string::npos || row.data.find('\\') != std::string::npos ||
                                  row.data.empty() || row.data[0] == '.'))
            throw std::runtime_error("recipe line " + std::to_string(line) + ": data must be a plain file name");
        recipe.rows.push_back(row);
    }
    if (recipe.rows.size() != kImageCount)
        throw std::runtime_error("recipe " + path.string() + ": expected 16 rows, found " +
                                 std::to_string(recipe.rows.size()));
    return recipe;
}

void writeRecipe(const std::filesystem::path &path, const Recipe &recipe) {
    std::ostringstream out;
    for (const std::string &comment : recipe.comments)
        out << comment << '\n';
    for (const RecipeRow &row : recipe.rows) {
        char line[256];
        std::string seed;
        for (std::uint8_t byte : row.seed) {
            char pair[3];
            std::snprintf(pair, sizeof pair, "%02x", byte);
            seed += pair;
        }
        std::snprintf(line, sizeof line, "%-2u %s %-4s %-10s %-4s %-10s %-5u %s %-10s %s\n", row.row, seed.c_str(),
                      wordText(row.tag, true).c_str(), wordText(row.buildDate, false).c_str(),
                      wordText(row.variant, true).c_str(), wordText(row.configStamp, false).c_str(), row.length,
                      hexWord(row.crc).c_str(), hexWord(row.configBase).c_str(), row.data.c_str());
        out << line;
    }
    const std::string text = out.str();
    writeFileReplacing(path, std::vector<std::uint8_t>(text.begin(), text.end()));
}

std::vector<std::uint8_t> readFile(const std::filesystem::path &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path.string());
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad())
        throw std::runtime_error("error reading " + path.string());
    return bytes;
}

void writeFileReplacing(const std::filesystem::path &path, const std::vector<std::uint8_t> &bytes) {
    std::filesystem::path temporary = path;
    temporary += ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
        out.flush();
        if (!out)
            throw std::runtime_error("cannot write " + temporary.string());
    }
    std::filesystem::rename(temporary, path);
}

} // namespace kestrel::imagepack
