// comm's entry points with arbitrary lengths and buffers of exactly that size, on the simulated
// bus, against a device whose input reports, feature answers and errors come from the input.
// Each call's buffer is its own allocation, so a read or write past the length the caller gave
// is caught by the address sanitizer.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "FuzzInput.h"
#include "kestrel/sim/InProcessComm.h"

namespace {

using namespace kestrel;

fuzz::FuzzInput *input = nullptr;

class FuzzDevice final : public sim::SimDevice {
public:
    FuzzDevice() : SimDevice(sim::DeviceIdentity{0x0483, 0x5761, 0x0200, u"Fuzz", true, 0}) {}
    sim::OutputAcceptance onOutputReport(std::span<const std::uint8_t>) override {
        std::uint8_t control = 0;
        if (!input->byte(control) || (control & 0x80))
            return sim::OutputAcceptance::NotTaken;
        // Answer with an input report of any length (the report number is the device's choice).
        std::vector<std::uint8_t> report(control & 0x7F);
        input->bytes(report.data(), report.size());
        sendInput(report);
        return sim::OutputAcceptance::Taken;
    }
    std::uint32_t onSetFeature(std::span<const std::uint8_t>) override {
        std::uint8_t control = 0;
        return input->byte(control) && (control & 1) ? 32 /* EPIPE */ : 0;
    }
    std::uint32_t onGetFeature(std::span<std::uint8_t> report) override {
        std::uint8_t control = 0;
        if (!input->byte(control) || (control & 1))
            return 32;
        input->bytes(report.data(), report.size());
        return 0;
    }
};

std::uint32_t drawLength(fuzz::FuzzInput &in) {
    std::uint8_t low = 0, high = 0;
    in.byte(low);
    in.byte(high);
    return std::uint32_t(low) | (std::uint32_t(high) << 8);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    fuzz::FuzzInput in(data, size);
    input = &in;
    {
        sim::SimBus bus(sim::TimingProfile::instant());
        sim::InstalledBus installed(bus);
        bus.attach(std::make_shared<FuzzDevice>());
        SetRcvTimeOut(0);
        SetSndTimeOut(0);
        std::uint8_t op = 0;
        for (unsigned calls = 0; calls < 64 && in.byte(op); ++calls) {
            switch (op % 8) {
            case 0:
                OpenIndex(0x0483, 0x5761, op >> 3);
                break;
            case 1:
                Close();
                break;
            case 2:
                // Time-outs stay short: the bus waits real time for input that never comes.
                SetRcvTimeOut(op >> 7);
                SetSndTimeOut(op >> 7);
                break;
            case 3:
            case 4: {
                // The transfer length's low byte is what counts: the buffer is that long, the
                // upper bits are noise the library must ignore.
                const std::uint32_t length = drawLength(in);
                std::unique_ptr<std::uint8_t[]> buffer((length & 0xFF) ? new std::uint8_t[length & 0xFF] : nullptr);
                if (buffer)
                    in.bytes(buffer.get(), length & 0xFF);
                if (op % 8 == 3)
                    SndData(buffer.get(), length);
                else
                    RcvData(buffer.get(), length);
                break;
            }
            case 5:
            case 6: {
                const std::uint32_t length = drawLength(in) & 0x1FFF;
                std::unique_ptr<std::uint8_t[]> buffer(length ? new std::uint8_t[length] : nullptr);
                if (buffer)
                    in.bytes(buffer.get(), length);
                if (op % 8 == 5)
                    SetRep(buffer.get(), length);
                else
                    GetRep(buffer.get(), length);
                break;
            }
            case 7:
                GetErrorCode();
                GetDevPath();
                break;
            }
        }
    }
    input = nullptr;
    return 0;
}
