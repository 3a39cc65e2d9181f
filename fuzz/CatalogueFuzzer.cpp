// The .mo reader on arbitrary bytes: it never reads outside them, and a catalogue it accepts
// holds only translations whose conversions are their ids' and that it finds again by id.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kestrel/i18n/Translation.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    using namespace kestrel;
    const auto catalogue = Catalogue::fromMoBytes(std::string_view(reinterpret_cast<const char *>(data), size));
    if (!catalogue)
        return 0;
    catalogue->forEach([&](std::string_view id, std::string_view translation) {
        if (translation.empty() || FormatConversions(id) != FormatConversions(translation))
            std::abort();
        const std::string *found = catalogue->find(id);
        if (found == nullptr || *found != translation)
            std::abort();
    });
    return 0;
}
