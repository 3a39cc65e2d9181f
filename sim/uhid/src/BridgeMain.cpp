// kestrel-uhid-bridge: puts a simulated device on the kernel's HID stack through /dev/uhid and
// serves it until its update is over or the time limit comes; with --verify it then compares
// what the device holds with what the catalogue says.
//
//   kestrel-uhid-bridge --scanner blank [--model N] [--verify] [--timeout SECONDS] [--label TEXT]
//   kestrel-uhid-bridge --receiver blank [--image N] [--verify] [--timeout SECONDS]
//
// --scanner: a blank scanner bootloader (0483:5761), updated as model N (default 0) with the
// window's start values; it leaves the bus after the finish command, as the real one reboots.
// --receiver: the radio receiver (0145:0012) with a blank wireless scanner in range, updated
// with image row N (default 13) and the use-defaults box; the receiver stays, so the bridge
// ends once the scanner took the finish packet and the host closed the receiver.
// --label: added to the device's name, so that several bridges' devices tell apart; the scanner
// then also looks, during the update, at which processes have its hidraw node open, and with
// --verify requires one process to have held it throughout and one session to have been opened.
// Exit status: 0 when the update finished (and, with --verify, the device holds the image),
// 1 otherwise, 2 for a bad command line.
#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <set>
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

// The hidraw node the kernel made for the HID device named `name`, or empty.
std::string HidrawNodeOf(const std::string &name) {
    std::string node;
    DIR *devices = ::opendir("/sys/bus/hid/devices");
    if (!devices)
        return node;
    while (dirent *entry = ::readdir(devices)) {
        const std::string base = std::string("/sys/bus/hid/devices/") + entry->d_name;
        std::ifstream uevent(base + "/uevent");
        bool named = false;
        for (std::string line; std::getline(uevent, line);)
            named = named || line == "HID_NAME=" + name;
        if (!named)
            continue;
        if (DIR *hidraw = ::opendir((base + "/hidraw").c_str())) {
            while (dirent *child = ::readdir(hidraw))
                if (std::string_view(child->d_name).starts_with("hidraw"))
                    node = std::string("/dev/") + child->d_name;
            ::closedir(hidraw);
        }
    }
    ::closedir(devices);
    return node;
}

// The processes (other than this one) that have `node` open now.
std::set<long> OpenersOf(const std::string &node) {
    std::set<long> pids;
    DIR *processes = ::opendir("/proc");
    if (!processes)
        return pids;
    while (dirent *process = ::readdir(processes)) {
        const long pid = std::atol(process->d_name);
        if (pid <= 0 || pid == long(::getpid()))
            continue;
        const std::string fds = std::string("/proc/") + process->d_name + "/fd";
        DIR *open = ::opendir(fds.c_str());
        if (!open)
            continue;
        while (dirent *fd = ::readdir(open)) {
            char target[256];
            const ssize_t length = ::readlink((fds + "/" + fd->d_name).c_str(), target, sizeof target - 1);
            if (length > 0 && std::string_view(target, std::size_t(length)) == node)
                pids.insert(pid);
        }
        ::closedir(open);
    }
    ::closedir(processes);
    return pids;
}

class ScannerOnUhid : public UhidHandler {
public:
    explicit ScannerOnUhid(ScannerBootloader &scanner) : scanner_(scanner) {}

    // Looks at the processes holding `node` every 100 reports from now on.
    void watchOpeners(std::string node) { node_ = std::move(node); }
    unsigned samples() const { return samples_; }
    // Each process seen with the node open, and at how many samples.
    const std::map<long, unsigned> &openers() const { return openers_; }

    void onOutput(UhidDevice &device, std::span<const std::uint8_t, kUhidReportBytes> data) override {
        if (!node_.empty() && reports_++ % 100 == 50) {
            ++samples_;
            for (long pid : OpenersOf(node_))
                ++openers_[pid];
        }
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
    std::string node_;
    unsigned reports_ = 0;
    unsigned samples_ = 0;
    std::map<long, unsigned> openers_;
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
    std::string label;
};

int Usage() {
    std::fputs(
        "usage: kestrel-uhid-bridge --scanner blank [--model N] [--verify] [--timeout SECONDS]\n"
        "       kestrel-uhid-bridge --receiver blank [--image N] [--verify] [--timeout SECONDS]\n",
        stderr);
    return 2;
}

bool Parse(int argc, char **argv, Options &options) {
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
        } else if (arg == "--label") {
            options.label = value;
        } else {
            return false;
        }
        ++i;
    }
    return device;
}

std::unique_ptr<UhidDevice> PlugIn(const std::string &name, std::uint32_t vendorId, std::uint32_t productId) {
    std::string error;
    auto device = UhidDevice::create({name, std::uint16_t(vendorId), std::uint16_t(productId), 0x0200}, error);
    if (!device)
        std::printf("FAIL: %s\n", error.c_str());
    else
        std::printf("%s %04X:%04X on uhid\n", name.c_str(), unsigned(vendorId), unsigned(productId));
    std::fflush(stdout);
    return device;
}

// Serves `device` until `done` says so; false (with the reason printed) on the time limit or
// a broken device.
template <typename Done>
bool Serve(UhidDevice &device, UhidHandler &handler, Clock::time_point deadline, long timeoutSeconds, Done done) {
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

int RunScanner(const Options &options) {
    const int modelRow = options.row < 0 ? 0 : options.row;
    const ModelRecord *model = ModelAt(modelRow);
    if (!model || model->linkMode != std::uint32_t(LinkMode::Wired)) {
        std::fprintf(stderr, "kestrel-uhid-bridge: model %d is not a wired model\n", modelRow);
        return 2;
    }
    ScannerBootloader scanner; // blank: erased application area
    std::string name = "Kestrel simulated scanner bootloader";
    if (!options.label.empty())
        name += " " + options.label;
    auto device = PlugIn(name, kWiredVendorId, kWiredProductId);
    if (!device)
        return 1;
    ScannerOnUhid handler(scanner);
    if (!options.label.empty()) {
        // The kernel makes the node a moment after the device is created.
        std::string node;
        for (int tries = 0; tries < 100 && (node = HidrawNodeOf(name)).empty(); ++tries) {
            device->pump(handler, 20);
        }
        if (node.empty()) {
            std::printf("FAIL: no hidraw node for %s\n", name.c_str());
            return 1;
        }
        std::printf("%s is %s\n", name.c_str(), node.c_str());
        handler.watchOpeners(node);
    }
    const auto deadline = Clock::now() + std::chrono::seconds(options.timeoutSeconds);
    if (!Serve(*device, handler, deadline, options.timeoutSeconds, [&] { return handler.leaving(); })) {
        std::printf("(%u exchanges)\n", scanner.exchanges());
        return 1;
    }
    // Give the host the finish reply before the device goes, as the real one does.
    const auto rebootAt = Clock::now() + kRebootDelay;
    Serve(*device, handler, rebootAt + std::chrono::seconds(1), 1, [&] { return Clock::now() >= rebootAt; });
    device->unplug();
    std::printf("scanner left the bus after %u exchanges\n", scanner.exchanges());
    unsigned sessions = 0;
    for (const ScannerRequest &request : scanner.requests())
        sessions += request.opcode == kLoggedHandshake ? 1 : 0;
    std::vector<long> holders; // open at every look: the process that updated the device
    if (!options.label.empty()) {
        std::printf("sessions=%u samples=%u", sessions, handler.samples());
        for (const auto &[pid, seen] : handler.openers()) {
            std::printf(" pid%ld=%u", pid, seen);
            if (seen == handler.samples())
                holders.push_back(pid);
        }
        std::printf("\n");
        if (holders.size() == 1)
            std::printf("opened by process %ld\n", holders.front());
    }
    if (!options.verify)
        return 0;
    // One session: one process held the device throughout (comm's claim; a process that only
    // looks at a device another holds has it open for a moment, so "throughout" is the test). A
    // session may also fail and a later one update the device (a reply later than the 500 ms
    // time-out on a loaded machine: the program says "设备无应答" and tries again); the claims
    // themselves are the hidraw tests' to check.
    if (!options.label.empty() && (sessions == 0 || (sessions == 1 && holders.size() != 1) || handler.samples() == 0)) {
        std::printf("FAIL: the device was not updated by the one process that held it\n");
        return 1;
    }
    const std::string mismatch = DescribeImageMismatch(scanner, *model, StartValuesPage(modelRow));
    if (!mismatch.empty()) {
        std::printf("FAIL: %s\n", mismatch.c_str());
        return 1;
    }
    std::printf("flash holds image row %u of model %d and the page of the window's start values\n",
                unsigned(model->imageIndex), modelRow);
    return 0;
}

int RunReceiver(const Options &options) {
    const int imageRow = options.row < 0 ? 13 : options.row;
    if (imageRow >= int(kImageCount)) {
        std::fprintf(stderr, "kestrel-uhid-bridge: no image row %d\n", imageRow);
        return 2;
    }
    auto scanner = std::make_shared<WirelessScanner>(0x1234); // blank, in its bootloader
    RadioReceiver receiver;
    receiver.placeScanner(scanner);
    auto device = PlugIn("Kestrel simulated radio receiver", sim::kReceiverVendorId, sim::kReceiverProductId);
    if (!device)
        return 1;
    ReceiverOnUhid handler(receiver);
    const auto deadline = Clock::now() + std::chrono::seconds(options.timeoutSeconds);
    bool seenOpen = false;
    auto over = [&] {
        seenOpen = seenOpen || device->hostOpen();
        return scanner->finished() && seenOpen && !device->hostOpen();
    };
    if (!Serve(*device, handler, deadline, options.timeoutSeconds, over))
        return 1;
    device->unplug();
    std::printf("wireless scanner finished; %zu radio packets\n", receiver.packets().size());
    if (!options.verify)
        return 0;
    const std::string mismatch = DescribeWirelessMismatch(*scanner, std::uint8_t(imageRow));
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
    if (!Parse(argc, argv, options))
        return Usage();
    return options.receiver ? RunReceiver(options) : RunScanner(options);
}
