// kestrel-cli's command line: the input is the argument list, arguments separated by NUL
// bytes. Whatever it is, the parser answers with options or an error and never both; the
// options it takes keep the forms it promises.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "kestrel/cli/Options.h"

namespace {

bool digitsOnly(std::string_view text) { return text.find_first_not_of("0123456789") == std::string_view::npos; }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    std::vector<std::string_view> arguments;
    for (std::size_t at = 0; at <= text.size();) {
        std::size_t end = text.find('\0', at);
        if (end == std::string_view::npos)
            end = text.size();
        arguments.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    const kestrel::cli::ParseResult parsed = kestrel::cli::ParseCommandLine(arguments);
    if (!parsed.ok())
        return 0;
    const kestrel::cli::Options &o = parsed.options;
    if ((o.channel && !digitsOnly(*o.channel)) || (o.beepHz && !digitsOnly(*o.beepHz)) ||
        (o.beepMs && !digitsOnly(*o.beepMs)) || (o.devices && *o.devices == 0) ||
        (o.timeoutSeconds && !(*o.timeoutSeconds > 0)) || (o.model && *o.model < 0))
        std::abort();
    return 0;
}
