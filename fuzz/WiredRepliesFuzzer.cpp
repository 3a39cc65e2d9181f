// Wired bootloader replies at every step of a session. The fake scanner answers each request
// from the input: one control byte per reply chooses a failed transfer, a reply copied raw, or
// a clear payload (all zero, or 64 input bytes) that it masks with the session's keystream as
// a real bootloader would, so the fuzzer gets past the keystream checks into the parsing of
// the version, the information block, the page probe and the erase and write replies.
#include <cstddef>
#include <cstdint>

#include "FuzzInput.h"
#include "FuzzSession.h"
#include "kestrel/link/SessionLfsr.h"
#include "kestrel/link/StepRunner.h"
#include "kestrel/link/WiredLink.h"

namespace {

using namespace kestrel;

fuzz::FuzzInput *input = nullptr;
Session *session = nullptr;

std::uint32_t OpenIndexFake(std::uint32_t, std::uint32_t, std::uint32_t) { return 1; }
std::uint32_t CloseFake() { return 1; }
std::uint32_t TimeOutFake(std::uint32_t) { return 1; }
std::uint32_t ErrorCodeFake() { return 0; }
std::uint32_t SndDataFake(std::uint8_t *, std::uint32_t) { return input->empty() ? 0 : 1; }
std::uint32_t SetRepFake(std::uint8_t *, std::uint32_t) { return 0; }

enum : std::uint8_t { kFail = 0x80, kRaw = 0x40, kZeroPayload = 0x01 };

std::uint32_t RcvDataFake(std::uint8_t *buffer, std::uint32_t length) {
    std::uint8_t control = 0;
    if (!input->byte(control) || (control & kFail))
        return 0;
    std::uint8_t report[kBootReportBytes] = {};
    if (control & kRaw) {
        input->bytes(report, sizeof report);
    } else {
        if (!(control & kZeroPayload))
            input->bytes(report + 1, kBootReportBytes - 1);
        std::uint64_t keystream = session->m_lfsr;
        maskPayload(keystream, report + 1);
    }
    const std::uint32_t count = length < sizeof report ? length : std::uint32_t(sizeof report);
    for (std::uint32_t i = 0; i < count; ++i)
        buffer[i] = report[i];
    return 1;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const LinkFunctions link = {OpenIndexFake, CloseFake,  TimeOutFake, TimeOutFake,  SndDataFake,
                                RcvDataFake,   SetRepFake, SetRepFake,  ErrorCodeFake};
    return fuzz::RunFuzzSession(data, size, LinkMode::Wired, link, WiredSteps(), {}, input, session);
}
