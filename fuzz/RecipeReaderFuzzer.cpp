// kestrel-imagepack's recipe reader on arbitrary text. A recipe it accepts must write back
// whole or be refused, and what it writes must read back to the same rows.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

#include "Recipe.h"

namespace {

bool sameRows(const kestrel::imagepack::Recipe &a, const kestrel::imagepack::Recipe &b) {
    if (a.rows.size() != b.rows.size() || a.comments != b.comments)
        return false;
    for (std::size_t i = 0; i < a.rows.size(); ++i) {
        const auto &x = a.rows[i];
        const auto &y = b.rows[i];
        if (x.row != y.row || x.seed != y.seed || x.tag != y.tag || x.buildDate != y.buildDate ||
            x.variant != y.variant || x.configStamp != y.configStamp || x.length != y.length || x.crc != y.crc ||
            x.configBase != y.configBase || x.data != y.data)
            return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    using namespace kestrel::imagepack;
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    Recipe recipe;
    try {
        recipe = ParseRecipe(text, "recipe.txt");
    } catch (const std::runtime_error &) {
        return 0;
    }
    std::string written;
    try {
        written = RecipeText(recipe);
    } catch (const std::runtime_error &) {
        return 0; // refused whole, before anything would be written
    }
    Recipe again;
    try {
        again = ParseRecipe(written, "recipe.txt");
    } catch (const std::runtime_error &) {
        std::abort(); // written, but unreadable
    }
    if (!sameRows(recipe, again))
        std::abort();
    return 0;
}
