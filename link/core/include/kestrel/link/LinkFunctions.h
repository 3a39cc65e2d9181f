// The nine comm entry points Kestrel uses, bound at run time from libcomm.so (comm.dll on
// Windows). Nothing in Kestrel links comm: every transfer goes through this table.
#pragma once

#include <cstdint>
#include <string_view>

#ifdef _WIN32
#define KESTREL_COMM_CALL __stdcall
#else
#define KESTREL_COMM_CALL
#endif

namespace kestrel {

struct LinkFunctions {
    using OpenIndexFn = std::uint32_t(KESTREL_COMM_CALL *)(std::uint32_t vendorId, std::uint32_t productId,
                                                           std::uint32_t index);
    using CloseFn = std::uint32_t (*)();
    using TimeOutFn = std::uint32_t(KESTREL_COMM_CALL *)(std::uint32_t milliseconds);
    using TransferFn = std::uint32_t(KESTREL_COMM_CALL *)(std::uint8_t *buffer, std::uint32_t length);
    using ErrorCodeFn = std::uint32_t (*)();

    OpenIndexFn OpenIndex = nullptr;
    CloseFn Close = nullptr;
    TimeOutFn SetSndTimeOut = nullptr;
    TimeOutFn SetRcvTimeOut = nullptr;
    TransferFn SndData = nullptr;
    TransferFn RcvData = nullptr;
    TransferFn SetRep = nullptr;
    TransferFn GetRep = nullptr;
    ErrorCodeFn GetErrorCode = nullptr;
};

// A table whose every entry point refuses (returns 0) without touching a device: a bound
// library for a hub that must not reach one (the help text's start-up values) or a job that
// finds no device. Any thread.
LinkFunctions InertLink();

// The entry points by name, for a record of which call failed.
enum class CommCall : std::uint8_t {
    OpenIndex,
    Close,
    SetSndTimeOut,
    SetRcvTimeOut,
    SndData,
    RcvData,
    SetRep,
    GetRep,
    GetErrorCode,
};
std::string_view CommCallName(CommCall call); // "SndData"

// The loaded library: an opaque handle (dlopen / LoadLibraryW), null when none is loaded.
using LibraryHandle = void *;

// Loads "libcomm.so" ("comm.dll" on Windows) by file name, resolves the nine names in the
// order OpenIndex, Close, SetRcvTimeOut, SetSndTimeOut, SndData, RcvData, SetRep, GetRep,
// GetErrorCode and fills `link`. On any missing name the library is unloaded, `library` is
// null and the result is false. UI thread (or the CLI's main thread), once per run.
bool BindLinkLibrary(LinkFunctions &link, LibraryHandle &library);

// As above, from an explicit file name or path (tests use it to load a chosen library).
bool BindLinkLibraryFrom(const char *fileName, LinkFunctions &link, LibraryHandle &library);

// Unloads the library if one is loaded and sets `library` to null; clears `link`. Call only
// when no thread can be inside a comm call (after the job thread has ended).
void ReleaseLinkLibrary(LinkFunctions &link, LibraryHandle &library);

} // namespace kestrel
