// A comm library that lacks one of the nine entry points the program binds (GetErrorCode).
#include <cstdint>

extern "C" {
// Stub exports with C linkage and default visibility, so each can be looked up by its plain name;
// they ignore their arguments, touch no buffer and return constants, which leaves the absent name
// as what a loader trips over.
__attribute__((visibility("default"))) std::uint32_t OpenIndex(std::uint32_t, std::uint32_t, std::uint32_t) {
    return 0;
}
__attribute__((visibility("default"))) std::uint32_t Close() { return 1; }
__attribute__((visibility("default"))) std::uint32_t SetSndTimeOut(std::uint32_t) { return 1; }
__attribute__((visibility("default"))) std::uint32_t SetRcvTimeOut(std::uint32_t) { return 1; }
// The transfer and report calls return 0, unlike the 1 from closing and setting timeouts.
__attribute__((visibility("default"))) std::uint32_t SndData(std::uint8_t *, std::uint32_t) { return 0; }
__attribute__((visibility("default"))) std::uint32_t RcvData(std::uint8_t *, std::uint32_t) { return 0; }
__attribute__((visibility("default"))) std::uint32_t SetRep(std::uint8_t *, std::uint32_t) { return 0; }
__attribute__((visibility("default"))) std::uint32_t GetRep(std::uint8_t *, std::uint32_t) { return 0; }
}
