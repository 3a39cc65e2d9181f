// kestrel-uhid-bridge: puts a simulated device on the kernel's HID stack through /dev/uhid and
// serves it until its update is over or the time limit comes; with --verify it then compares
// what the device holds with what the catalogue says.
//
//   kestrel-uhid-bridge --scanner blank [--model N] [--verify] [--timeout SECONDS]
//   kestrel-uhid-bridge --receiver blank [--image N] [--verify] [--timeout SECONDS]
//
// --scanner: a blank scanner bootloader (0483:5761), updated as model N (default 0) with the
// window's start values; it leaves the bus after the finish command, as the real one reboots.
// --receiver: the radio receiver (0145:0012) with a blank wireless scanner in range, updated
// with image row N (default 13) and the use-defaults box; the receiver stays, so the bridge
// ends once the scanner took the finish packet and the host closed the receiver.
// Exit status: 0 when the update finished (and, with --verify, the device holds the image),
// 1 otherwise, 2 for a bad command line.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "kestrel/firmware/Catalogue.h"
#include "kestrel/link/Session.h"
#include "kestrel/sim/RadioReceiver.h"
#include "kestrel/sim/ScannerBootloader.h"
#include "kestrel/sim/WirelessScanner.h"
#include "kestrel/sim/uhid/ScannerCheck.h"
#include "kestrel/sim/uhid/UhidDevice.h"

namespace {

using namespace kestrel;
using namespace kestrel::sim;
using Clock = std::chrono::steady_clock;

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

class ReceiverOnUhid : public UhidHandler {
public:
    explicit ReceiverOnUhid(RadioReceiver &receiver) : receiver_(receiver) {}

    void onOutput(UhidDevice &, std::span<const std::uint8_t, kUhidReportBytes>) override {}
    bool onSetFeature(UhidDevice &, std::span<const std::uint8_t, kUhidFeatureBytes> data) override {
        ReceiverReport report{};
        std::copy(data.begin(), data.end(), report.begin() + 1);
        return receiver_.setFeature(report, nowMicros());
    }
    bool onGetFeature(UhidDevice &, std::array<std::uint8_t, kUhidFeatureBytes> &out) override {
        ReceiverReport report{};
        if (!receiver_.getFeature(report, nowMicros()))
            return false;
        std::copy(report.begin() + 1, report.end(), out.begin());
        return true;
    }

private:
    double nowMicros() const { return std::chrono::duration<double, std::micro>(Clock::now() - start_).count(); }

    RadioReceiver &receiver_;
    Clock::time_point start_ = Clock::now();
};

struct Options {
    bool receiver = false;
    int row = -1; // model row (scanner) or image row (receiver)
    bool verify = false;
    long timeoutSeconds = 60;
};

int usage() {
    std::fputs("usage: kestrel-uhid-bridge --scanner blank [--model N] [--verify] [--timeout SECONDS]\n"
               "       kestrel-uhid-bridge --receiver blank [--image N] [--verify] [--timeout SECONDS]\n",
               stderr);
    return 2;
}

bool parse(int argc, char **argv, Options &options) {
    bool device = false;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        const char *value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (arg == "--verify") {
            options.verify = true;
            continue;
        }
        if (!value)
            return false;
        if (arg == "--scanner" || arg == "--receiver") {
            if (device || std::string_view(value) != "blank")
                return false;
            device = true;
            options.receiver = arg == "--receiver";
        } else if (arg == "--model" || arg == "--image") {
            options.row = std::atoi(value);
        } else if (arg == "--timeout") {
            options.timeoutSeconds = std::atol(value);
        } else {
            return false;
        }
        ++i;
    }
    return device;
}

std::unique_ptr<UhidDevice> plugIn(const char *name, std::uint32_t vendorId, std::uint32_t productId) {
    std::string error;
    auto device = UhidDevice::create({name, std::uint16_t(vendorId), std::uint16_t(productId), 0x0200}, error);
    if (!device)
        std::printf("FAIL: %s\n", error.c_str());
    else
        std::printf("%s %04X:%04X on uhid\n", name, unsigned(vendorId), unsigned(productId));
    std::fflush(stdout);
    return device;
}

// Serves `device` until `done` says so; false (with the reason printed) on the time limit or
// a broken device.
template <typename Done>
bool serve(UhidDevice &device, UhidHandler &handler, Clock::time_point deadline, long timeoutSeconds, Done done) {
    while (!done()) {
        if (Clock::now() >= deadline) {
            std::printf("FAIL: the update did not finish within %ld s\n", timeoutSeconds);
            return false;
        }
        if (device.pump(handler, 50) == UhidDevice::PumpResult::Error) {
            std::printf("FAIL: uhid: %s\n", std::strerror(errno));
            return false;
        }
    }
    return true;
}

int runScanner(const Options &options) {
    const int modelRow = options.row < 0 ? 0 : options.row;
    const ModelRecord *model = modelAt(modelRow);
    if (!model || model->linkMode != std::uint32_t(LinkMode::Wired)) {
        std::fprintf(stderr, "kestrel-uhid-bridge: model %d is not a wired model\n", modelRow);
        return 2;
    }
    ScannerBootloader scanner; // blank: erased application area
    auto device = plugIn("Kestrel simulated scanner bootloader", kWiredVendorId, kWiredProductId);
    if (!device)
        return 1;
    ScannerOnUhid handler(scanner);
    const auto deadline = Clock::now() + std::chrono::seconds(options.timeoutSeconds);
    if (!serve(*device, handler, deadline, options.timeoutSeconds, [&] { return handler.leaving(); })) {
        std::printf("(%u exchanges)\n", scanner.exchanges());
        return 1;
    }
    // Give the host the finish reply before the device goes, as the real one does.
    const auto rebootAt = Clock::now() + kRebootDelay;
    serve(*device, handler, rebootAt + std::chrono::seconds(1), 1, [&] { return Clock::now() >= rebootAt; });
    device->unplug();
    std::printf("scanner left the bus after %u exchanges\n", scanner.exchanges());
    if (!options.verify)
        return 0;
    const std::string mismatch = describeImageMismatch(scanner, *model, startValuesPage(modelRow));
    if (!mismatch.empty()) {
        std::printf("FAIL: %s\n", mismatch.c_str());
        return 1;
    }
    std::printf("flash holds image row %u of model %d and the page of the window's start values\n",
                unsigned(model->imageIndex), modelRow);
    return 0;
}

int runReceiver(const Options &options) {
    const int imageRow = options.row < 0 ? 13 : options.row;
    if (imageRow >= int(kImageCount)) {
        std::fprintf(stderr, "kestrel-uhid-bridge: no image row %d\n", imageRow);
        return 2;
    }
    auto scanner = std::make_shared<WirelessScanner>(0x1234); // blank, in its bootloader
    RadioReceiver receiver;
    receiver.placeScanner(scanner);
    auto device = plugIn("Kestrel simulated radio receiver", sim::kReceiverVendorId, sim::kReceiverProductId);
    if (!device)
        return 1;
    ReceiverOnUhid handler(receiver);
    const auto deadline = Clock::now() + std::chrono::seconds(options.timeoutSeconds);
    bool seenOpen = false;
    auto over = [&] {
        seenOpen = seenOpen || device->hostOpen();
        return scanner->finished() && seenOpen && !device->hostOpen();
    };
    if (!serve(*device, handler, deadline, options.timeoutSeconds, over))
        return 1;
    device->unplug();
    std::printf("wireless scanner finished; %zu radio packets\n", receiver.packets().size());
    if (!options.verify)
        return 0;
    const std::string mismatch = describeWirelessMismatch(*scanner, std::uint8_t(imageRow));
    if (!mismatch.empty()) {
        std::printf("FAIL: %s\n", mismatch.c_str());
        return 1;
    }
    std::printf("wireless flash holds image row %d and its default page\n", imageRow);
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    Options options;
    if (!parse(argc, argv, options))
        return usage();
    return options.receiver ? runReceiver(options) : runScanner(options);
}
