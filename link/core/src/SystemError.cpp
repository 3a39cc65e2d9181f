/*
 * Turns a numeric error code into its symbolic name for display. The link library's own codes are
 * looked up first, on every platform; what remains is passed on only if IsSystemCode accepts it,
 * to a fixed table on Windows and to the C library elsewhere. An unknown code gives an empty view,
 * so callers must be ready to show the bare number.
 */
#include "kestrel/link/SystemError.h"

#include <array>
#include <utility>

#ifdef _WIN32
#include <windows.h>
#else
#include <cstring>
#endif

namespace kestrel {
namespace {

// The codes of comm.h (COMM_ERR_*), which Kestrel does not include.
constexpr std::array<std::pair<std::uint32_t, std::string_view>, 10> kCommCodes = {{
    {0xE1000000u, "COMM_ERR_NONE"},
    {0xE1000002u, "COMM_ERR_PARAM"},
    {0xE1000004u, "COMM_ERR_NOT_OPEN"},
    {0xE1000005u, "COMM_ERR_NO_WRITE"},
    {0xE1000006u, "COMM_ERR_NO_READ"},
    {0xE1000007u, "COMM_ERR_ALREADY_OPEN"},
    {0xE1000008u, "COMM_ERR_NO_MEMORY"},
    {0xE100000Au, "COMM_ERR_TIMEOUT"},
    {0xE100000Bu, "COMM_ERR_WAIT"},
    {0xE100000Cu, "COMM_ERR_NOT_FOUND"},
}};

#ifdef _WIN32
// The # operator takes its argument unexpanded while the first use is expanded, so one mention
// yields both number and name: ERROR_CRC becomes the pair 23 and "ERROR_CRC". A name cannot drift
// away from its value this way.
#define KESTREL_NAMED(code) std::pair<std::uint32_t, std::string_view>(code, #code)
// The codes a HID device's opening, transfers and feature reports can end with.
constexpr std::pair<std::uint32_t, std::string_view> kSystemCodes[] = {
    KESTREL_NAMED(ERROR_INVALID_FUNCTION),
    KESTREL_NAMED(ERROR_FILE_NOT_FOUND),
    KESTREL_NAMED(ERROR_PATH_NOT_FOUND),
    KESTREL_NAMED(ERROR_ACCESS_DENIED),
    KESTREL_NAMED(ERROR_INVALID_HANDLE),
    KESTREL_NAMED(ERROR_NOT_ENOUGH_MEMORY),
    KESTREL_NAMED(ERROR_OUTOFMEMORY),
    KESTREL_NAMED(ERROR_WRITE_PROTECT),
    KESTREL_NAMED(ERROR_BAD_UNIT),
    KESTREL_NAMED(ERROR_NOT_READY),
    KESTREL_NAMED(ERROR_BAD_COMMAND),
    KESTREL_NAMED(ERROR_CRC),
    KESTREL_NAMED(ERROR_BAD_LENGTH),
    KESTREL_NAMED(ERROR_WRITE_FAULT),
    KESTREL_NAMED(ERROR_READ_FAULT),
    KESTREL_NAMED(ERROR_GEN_FAILURE),
    KESTREL_NAMED(ERROR_SHARING_VIOLATION),
    KESTREL_NAMED(ERROR_NOT_SUPPORTED),
    KESTREL_NAMED(ERROR_DEV_NOT_EXIST),
    KESTREL_NAMED(ERROR_INVALID_PARAMETER),
    KESTREL_NAMED(ERROR_SEM_TIMEOUT),
    KESTREL_NAMED(ERROR_INSUFFICIENT_BUFFER),
    KESTREL_NAMED(ERROR_BUSY),
    KESTREL_NAMED(ERROR_NO_MORE_ITEMS),

    KESTREL_NAMED(ERROR_OPERATION_ABORTED),
    KESTREL_NAMED(ERROR_IO_INCOMPLETE),
    KESTREL_NAMED(ERROR_IO_PENDING),
    KESTREL_NAMED(ERROR_NOACCESS),
    KESTREL_NAMED(ERROR_DEVICE_NOT_CONNECTED),
    KESTREL_NAMED(ERROR_NOT_FOUND),
    KESTREL_NAMED(ERROR_CANCELLED),
    KESTREL_NAMED(ERROR_TIMEOUT),
    KESTREL_NAMED(ERROR_DEVICE_REMOVED),
    KESTREL_NAMED(ERROR_INVALID_USER_BUFFER),
};
#undef KESTREL_NAMED
#endif

} // namespace

std::string_view SystemErrorName(std::uint32_t code) {
    // The names are string literals, so the returned view stays valid for the whole run.
    // 0xE100000A gives COMM_ERR_TIMEOUT here without reaching the system lookup.
    for (const auto &[value, name] : kCommCodes)
        if (value == code)
            return name;
    if (!IsSystemCode(code))
        return {};
#ifdef _WIN32
    for (const auto &[value, name] : kSystemCodes)
        if (value == code)
            return name;
    return {};
#else
    // A glibc extension that returns the constant's name, such as ENOENT for 2, and null for a
    // number it does not know. The null test is needed because a string_view must not be built
    // from a null pointer.
    const char *name = ::strerrorname_np(static_cast<int>(code));
    return name != nullptr ? std::string_view(name) : std::string_view();
#endif
}

} // namespace kestrel
