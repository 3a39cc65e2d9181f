// kestrel-uhid-bridge: puts a simulated scanner bootloader on the kernel's HID stack through
// /dev/uhid, serves it until it leaves the bus (after the finish command) or the time limit,
// and with --verify compares what its flash holds with what the catalogue says.
//
//   kestrel-uhid-bridge [--scanner blank] [--model N] [--verify] [--timeout SECONDS]
//
// Exit status: 0 when the device finished (and, with --verify, holds the image), 1 otherwise,
// 2 for a bad command line.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#include "kestrel/firmware/Catalogue.h"
#include "kestrel/link/Session.h"
#include "kestrel/sim/ScannerBootloader.h"
#include "kestrel/sim/uhid/ScannerCheck.h"
#include "kestrel/sim/uhid/UhidDevice.h"

namespace {

using namespace kestrel;
using namespace kestrel::sim;

// A real scanner reboots into its application a moment after acknowledging the finish command.
constexpr auto kRebootDelay = std::chrono::milliseconds(20);

class ScannerOnUhid : public UhidHandler {
public:
    explicit ScannerOnUhid(ScannerBootloader &scanner) : scanner_(scanner) {}

    void onOutput(UhidDevice &device, std::span<const std::uint8_t, kUhidReportBytes> data) override {
        std::array<std::uint8_t, kScannerReportBytes> request{};
        std::copy(data.begin(), data.end(), request.begin() + 1); // report number 0 in front
        ScannerAction action = scanner_.handle(request);
        if (action.reply && !action.late)
            device.sendInput(std::span<const std::uint8_t>(*action.reply).subspan(1));
        if (action.leaveBus)
            leaving_ = true;
    }

    bool leaving() const { return leaving_; }

private:
    ScannerBootloader &scanner_;
    bool leaving_ = false;
};

int usage() {
    std::fputs("usage: kestrel-uhid-bridge [--scanner blank] [--model N] [--verify] [--timeout SECONDS]\n", stderr);
    return 2;
}

} // namespace

int main(int argc, char **argv) {
    int modelRow = 0;
    bool verify = false;
    long timeoutSeconds = 60;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        const char *value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (arg == "--verify") {
            verify = true;
        } else if (arg == "--scanner" && value) {
            if (std::string_view(value) != "blank")
                return usage();
            ++i;
        } else if (arg == "--model" && value) {
            modelRow = std::atoi(value);
            ++i;
        } else if (arg == "--timeout" && value) {
            timeoutSeconds = std::atol(value);
            ++i;
        } else {
            return usage();
        }
    }
    const ModelRecord *model = modelAt(modelRow);
    if (!model || model->linkMode != std::uint32_t(LinkMode::Wired)) {
        std::fprintf(stderr, "kestrel-uhid-bridge: model %d is not a wired model\n", modelRow);
        return 2;
    }

    ScannerBootloader scanner; // blank: erased application area
    std::string error;
    auto device = UhidDevice::create({"Kestrel simulated scanner bootloader", std::uint16_t(kWiredVendorId),
                                      std::uint16_t(kWiredProductId), 0x0200},
                                     error);
    if (!device) {
        std::fprintf(stderr, "kestrel-uhid-bridge: %s\n", error.c_str());
        return 1;
    }
    std::printf("scanner %04X:%04X on uhid, blank\n", unsigned(kWiredVendorId), unsigned(kWiredProductId));
    std::fflush(stdout);

    ScannerOnUhid handler(scanner);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    while (!handler.leaving()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            std::printf("FAIL: the scanner was not finished within %ld s (%u exchanges)\n", timeoutSeconds,
                        scanner.exchanges());
            return 1;
        }
        if (device->pump(handler, 50) == UhidDevice::PumpResult::Error) {
            std::printf("FAIL: uhid: %s\n", std::strerror(errno));
            return 1;
        }
    }
    // Give the host the finish reply before the device goes, as the real one does.
    const auto rebootAt = std::chrono::steady_clock::now() + kRebootDelay;
    while (std::chrono::steady_clock::now() < rebootAt)
        device->pump(handler, 5);
    device->unplug();
    std::printf("scanner left the bus after %u exchanges\n", scanner.exchanges());

    if (!verify)
        return 0;
    std::string mismatch = describeImageMismatch(scanner, *model, startValuesPage(modelRow));
    if (!mismatch.empty()) {
        std::printf("FAIL: %s\n", mismatch.c_str());
        return 1;
    }
    std::printf("flash holds image row %u of model %d and the page of the window's start values\n",
                unsigned(model->imageIndex), modelRow);
    return 0;
}
