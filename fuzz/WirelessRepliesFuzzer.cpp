// Receiver answers and radio replies at every step of a wireless session. Every feature
// report read (GetRep) takes its eight bytes from the input, which so plays the receiver's
// version and register answers, the search answer, the radio status and the fetched reply
// pieces of the scanner; each set-feature report may fail on a control bit. The session runs
// the receiver preparation and the bootloader steps as the job does.
#include <cstddef>
#include <cstdint>

#include "FuzzInput.h"
#include "FuzzSession.h"
#include "kestrel/link/WirelessLink.h"

namespace {

using namespace kestrel;

fuzz::FuzzInput *input = nullptr;

constexpr std::string_view kInterfaces[] = {"USB键盘", ""};
constexpr ModelRecord kWirelessModel[] = {
    {1, 13, 0, 0, "HPF1无线扫描枪", 0, 2700, kInterfaces, "V1.0", "20170508", "select", "job"},
};

std::uint32_t OpenIndexFake(std::uint32_t, std::uint32_t, std::uint32_t) { return 1; }
std::uint32_t CloseFake() { return 1; }
std::uint32_t TimeOutFake(std::uint32_t) { return 1; }
std::uint32_t ErrorCodeFake() { return 0; }
std::uint32_t OutputFake(std::uint8_t *, std::uint32_t) { return 0; }
std::uint32_t SetRepFake(std::uint8_t *, std::uint32_t) { return input->empty() ? 0 : 1; }
std::uint32_t GetRepFake(std::uint8_t *buffer, std::uint32_t length) {
    if (input->empty())
        return 0;
    std::uint8_t answer[kFeatureReportBytes] = {};
    input->bytes(answer + 1, kFeatureReportBytes - 1);
    for (std::uint32_t i = 0; i < length && i < kFeatureReportBytes; ++i)
        buffer[i] = answer[i];
    return 1;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size == 0)
        return 0;
    fuzz::FuzzInput in(data + 1, size - 1);
    fuzz::FuzzSession s(data[0], kWirelessModel);
    s.m_mode = static_cast<std::uint8_t>(LinkMode::Wireless);
    s.m_jobOk = true;
    s.m_link = {OpenIndexFake, CloseFake,  TimeOutFake, TimeOutFake,  OutputFake,
                OutputFake,    SetRepFake, GetRepFake,  ErrorCodeFake};
    input = &in;
    const LinkSteps &steps = wirelessSteps();
    if (steps.CheckReceiver(s) && steps.Handshake(s) && steps.CheckDeviceAnswer(s) && steps.VersionGate(s) &&
        steps.EraseFlash(s) && steps.WriteImage(s) && steps.WriteConfigPage(s))
        steps.FinishSession(s);
    input = nullptr;
    return 0;
}
