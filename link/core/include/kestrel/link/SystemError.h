// What comm says about a failed call (GetErrorCode), with the code's name: comm's own codes by
// comm's names (COMM_ERR_TIMEOUT), the system's by the platform's (errno names such as ENODEV;
// on Windows the ERROR_ names of GetLastError). Pure; any thread.
#pragma once

#include <cstdint>
#include <string_view>

namespace kestrel {

// comm's own codes start here (COMM_ERR_NONE); a non-zero code below it is the system's code
// of a call the system itself failed.
inline constexpr std::uint32_t kCommOwnCodes = 0xE1000000u;

struct SystemError {
    std::uint32_t code = 0;
    std::string_view name; // empty when the code has no name known here
};

// The name of a GetErrorCode value; empty when unknown.
std::string_view SystemErrorName(std::uint32_t code);
inline SystemError SystemErrorOf(std::uint32_t code) { return {code, SystemErrorName(code)}; }

// Whether `code` is the system's, as against comm's own (or none).
constexpr bool IsSystemCode(std::uint32_t code) { return code != 0 && code < kCommOwnCodes; }

} // namespace kestrel
