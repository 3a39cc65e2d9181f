#include "ProductionLine.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "kestrel/firmware/Catalogue.h"
#include "kestrel/firmware/ConfigPage.h"
#include "kestrel/firmware/ImageKeystream.h"

namespace kestrel::sim {

namespace {

constexpr std::uint8_t kShippedImage = 7;       // the row the shipped model streams
constexpr std::uint8_t kOtherFamilyImage = 0;   // MVA1: a scanner of another model
constexpr std::uint8_t kOlderReleaseImage = 10; // MVAN of the year before
constexpr std::uint32_t kFirmwareBytes = kScannerConfigAddress - kScannerAppStart;
// Bounds of the numeric variables: far beyond any run, small enough that no count wraps and no
// arrival time overflows the clock.
constexpr unsigned long kMostDevices = 1000000;
constexpr unsigned long kMostArrivalMs = 86400000; // a day

bool isWiredRow(const ImageRecord &image) {
    return image.configBase == kScannerConfigAddress && image.length >= kFirmwareBytes;
}

std::vector<std::uint8_t> firmwareOf(const ImageRecord &image) {
    ImageStream stream(image, LinkMode::Wired);
    std::vector<std::uint8_t> bytes(kFirmwareBytes);
    stream.nextBytes(bytes.data(), bytes.size());
    return bytes;
}

ConfigPage defaultsPageOf(std::uint8_t row) {
    ConfigPageRequest request;
    request.imageIndex = row;
    request.useDefaults = true;
    ConfigPage page;
    buildConfigPage(request, page);
    return page;
}

void installImage(ScannerBootloader &scanner, std::uint8_t row, bool withPage) {
    const ImageRecord &image = imageTable()[row];
    scanner.writeFlash(kScannerAppStart, firmwareOf(image));
    if (withPage)
        scanner.setPage(defaultsPageOf(row));
}

// A whole decimal number from `least` to `most`, or nothing (with a message) when the variable
// holds anything else: a sign, junk, or a value that overflows or would wrap.
std::optional<unsigned long> environmentNumber(const char *name, unsigned long most, const std::string &fallback,
                                               unsigned long least = 0) {
    const char *text = std::getenv(name);
    if (text == nullptr || *text == '\0')
        return std::nullopt;
    unsigned long value = 0;
    bool fits = true;
    for (const char *at = text; *at != '\0' && fits; ++at) {
        const unsigned digit = unsigned(*at - '0');
        fits = digit <= 9 && value <= (most - digit) / 10;
        value = value * 10 + digit;
    }
    if (!fits || value < least) {
        std::fprintf(stderr, "simulated comm: %s=%s is not a whole number from %lu to %lu, using %s\n", name, text,
                     least, most, fallback.c_str());
        return std::nullopt;
    }
    return value;
}

} // namespace

// An exchange in the middle of a blank scanner's firmware write (writes are 64..1070).
constexpr unsigned kMidFirmwareExchange = 567;

const char *kindName(ScannerKind kind) {
    switch (kind) {
    case ScannerKind::Fresh:
        return "fresh";
    case ScannerKind::UpToDate:
        return "up-to-date";
    case ScannerKind::WrongModel:
        return "wrong-model";
    case ScannerKind::OldBootloader:
        return "old-bootloader";
    case ScannerKind::OlderRelease:
        return "older-release";
    case ScannerKind::PulledOut:
        return "pulled-out";
    }
    return "?";
}

LineSettings LineSettings::fromEnvironment() {
    LineSettings settings;
    if (const char *name = std::getenv("KESTREL_SIM_PROFILE"); name != nullptr && *name != '\0') {
        if (auto profile = TimingProfile::named(name))
            settings.profile = *profile;
        else
            std::fprintf(stderr, "simulated comm: unknown KESTREL_SIM_PROFILE=%s, using usb-fs\n", name);
    }
    const bool instant = settings.profile.name == "instant";
    settings.arrivalDelay = std::chrono::milliseconds(instant ? 50 : 1500);

    using K = ScannerKind;
    const std::vector<ScannerKind> line = {K::Fresh, K::Fresh,      K::UpToDate, K::OlderRelease,
                                           K::Fresh, K::WrongModel, K::Fresh,    K::OldBootloader};
    settings.mix = line;
    if (const char *scenario = std::getenv("KESTREL_SIM_SCENARIO"); scenario != nullptr && *scenario != '\0') {
        const std::string name = scenario;
        if (name == "blank")
            settings.mix = {K::Fresh};
        else if (name == "mixed")
            settings.mix = {K::Fresh, K::UpToDate, K::WrongModel, K::OldBootloader, K::PulledOut};
        else if (name == "refused")
            settings.mix = {K::WrongModel, K::OldBootloader, K::UpToDate};
        else if (name == "wireless")
            settings.wireless = true;
        else if (name != "line")
            std::fprintf(stderr, "simulated comm: unknown KESTREL_SIM_SCENARIO=%s, using line\n", scenario);
    }
    if (auto devices = environmentNumber("KESTREL_SIM_DEVICES", kMostDevices, std::to_string(settings.devices)))
        settings.devices = static_cast<unsigned>(*devices);
    if (auto delay = environmentNumber("KESTREL_SIM_ARRIVAL_MS", kMostArrivalMs,
                                       std::to_string(settings.arrivalDelay.count())))
        settings.arrivalDelay = std::chrono::milliseconds(*delay);
    if (const char *path = std::getenv("KESTREL_SIM_REPORT"))
        settings.reportPath = path;
    if (const char *name = std::getenv("KESTREL_SIM_LINE"))
        settings.sharedName = name;
    if (auto ports = environmentNumber("KESTREL_SIM_PORTS", kMaxLinePorts, "1", 1))
        settings.ports = static_cast<unsigned>(*ports);
    if (auto interval = environmentNumber("KESTREL_SIM_PLUG_MS", kMostArrivalMs, "0"))
        settings.plugInterval = std::chrono::milliseconds(*interval);
    return settings;
}

ProductionLine::ProductionLine(LineSettings settings)
    : settings_(std::move(settings)), bus_(settings_.profile), emptySince_(std::chrono::steady_clock::now()) {
    if (settings_.mix.empty())
        settings_.mix = {ScannerKind::Fresh};
    if (settings_.wireless)
        wireless_ = std::make_unique<WirelessLine>(bus_, settings_.profile.name == "usb-fs", settings_.devices,
                                                   settings_.arrivalDelay);
}

ProductionLine::~ProductionLine() = default;

std::shared_ptr<ScannerDevice> ProductionLine::makeScanner(ScannerKind kind) {
    auto scanner = std::make_shared<ScannerDevice>();
    ScannerBootloader &bootloader = scanner->bootloader();
    switch (kind) {
    case ScannerKind::Fresh:
        break;
    case ScannerKind::UpToDate:
        installImage(bootloader, kShippedImage, true);
        break;
    case ScannerKind::WrongModel:
        installImage(bootloader, kOtherFamilyImage, true);
        break;
    case ScannerKind::OldBootloader:
        bootloader.setBootVersion(0x10);
        break;
    case ScannerKind::OlderRelease:
        installImage(bootloader, kOlderReleaseImage, true);
        break;
    case ScannerKind::PulledOut:
        bootloader.addFault({ScannerFault::Unplug, kMidFirmwareExchange});
        break;
    }
    return scanner;
}

void ProductionLine::advance() {
    if (wireless_) {
        wireless_->advance();
        return;
    }
    std::lock_guard lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    LineDevice *onBench = nullptr;
    for (LineDevice &device : devices_) {
        if (device.leftAt)
            continue;
        if (device.device->plugged()) {
            const auto lastRequest = device.device->bootloader().lastRequestAt();
            if (lastRequest && now - *lastRequest >= settings_.operatorPatience) {
                device.device->unplug(); // refused: the operator puts it aside
            } else {
                onBench = &device;
                continue;
            }
        }
        device.leftAt = now;
        emptySince_ = now;
    }
    if (onBench != nullptr)
        return;
    if (settings_.devices != 0 && devices_.size() >= settings_.devices)
        return;
    if (now - emptySince_ < settings_.arrivalDelay)
        return;
    const auto number = static_cast<unsigned>(devices_.size()) + 1;
    const ScannerKind kind = settings_.mix[(number - 1) % settings_.mix.size()];
    auto scanner = makeScanner(kind);
    bus_.attach(scanner);
    devices_.push_back({number, kind, std::move(scanner), std::nullopt});
}

std::unique_ptr<comm::DeviceSet> ProductionLine::presentDevices() {
    advance();
    return bus_.presentDevices();
}

std::string ProductionLine::report() const {
    if (wireless_)
        return wireless_->report();
    std::vector<ScannerSummary> scanners;
    std::lock_guard lock(mutex_);
    for (const LineDevice &entry : devices_) {
        const ScannerBootloader &scanner = *entry.device->sharedBootloader();
        scanners.push_back(
            {entry.number, entry.kind, &scanner, scanner.exchanges(), scanner.finished(), entry.device->plugged()});
    }
    return describeScanners(scanners);
}

std::string describeScanners(const std::vector<ScannerSummary> &scanners) {
    std::vector<std::vector<std::uint8_t>> firmware(kImageCount);
    std::vector<std::optional<ConfigPage>> pages(kImageCount);
    for (std::uint8_t row = 0; row < kImageCount; ++row)
        if (isWiredRow(imageTable()[row])) {
            firmware[row] = firmwareOf(imageTable()[row]);
            pages[row] = defaultsPageOf(row);
        }
    const std::vector<std::uint8_t> blankFirmware(kFirmwareBytes, 0xFF);
    ConfigPage blankPage;
    blankPage.fill(0xFF);

    std::ostringstream out;
    for (const ScannerSummary &entry : scanners) {
        const ScannerBootloader &scanner = *entry.scanner;
        const auto held = scanner.read(kScannerAppStart, kFirmwareBytes);
        const auto page = scanner.page();
        std::string firmwareText = held == blankFirmware ? "blank" : "other";
        std::optional<std::uint8_t> firmwareRow;
        for (std::uint8_t row = 0; row < kImageCount; ++row)
            if (!firmware[row].empty() && held == firmware[row]) {
                firmwareRow = row;
                firmwareText = std::to_string(row);
                break;
            }
        std::string pageText = page == blankPage ? "blank" : "other";
        std::optional<std::uint8_t> pageRow;
        for (std::uint8_t row = 0; row < kImageCount; ++row)
            if (pages[row] && page == *pages[row]) {
                pageRow = row;
                pageText = "defaults:" + std::to_string(row);
                break;
            }
        char crc[16];
        std::snprintf(crc, sizeof crc, "%08X", static_cast<unsigned>(ImageCrc(page.data(), page.size())));
        char boot[8];
        std::snprintf(boot, sizeof boot, "0x%02X", static_cast<unsigned>(scanner.bootVersion()));
        const bool verified = firmwareRow && pageRow && *firmwareRow == *pageRow;
        out << "scanner " << entry.number << " kind=" << kindName(entry.kind) << " boot=" << boot
            << " requests=" << entry.requests << " finished=" << (entry.finished ? "yes" : "no")
            << " present=" << (entry.present ? "yes" : "no") << " firmware=" << firmwareText << " page=" << pageText
            << " page-crc=" << crc << " verified=" << (verified ? "yes" : "no") << "\n";
    }
    return out.str();
}

void ProductionLine::writeReport() const {
    if (settings_.reportPath.empty())
        return;
    std::ofstream file(settings_.reportPath, std::ios::trunc);
    file << report();
    // The bytes reach the file at the close: a full disk shows only then.
    file.close();
    if (!file)
        std::fprintf(stderr, "simulated comm: could not write %s\n", settings_.reportPath.c_str());
}

} // namespace kestrel::sim
