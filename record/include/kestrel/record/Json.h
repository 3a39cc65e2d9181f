// JSON text as the record and kestrel-cli's events write it. Pure; any thread.
#pragma once

#include <string>
#include <string_view>

namespace kestrel::record {

// `utf8` as a JSON string literal (quotes included); control characters escaped.
std::string JsonString(std::string_view utf8);

} // namespace kestrel::record
