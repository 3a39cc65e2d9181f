#include "kestrel/sim/line/ProductionLine.h"

#include <algorithm>
#include <cstdio>
#include <exception>

#include "kestrel/sim/ReceiverDevice.h"
#include "kestrel/sim/WirelessLine.h"

namespace kestrel::sim {

namespace {

constexpr auto kWirelessSyncInterval = std::chrono::milliseconds(10);

using Clock = std::chrono::steady_clock;

// The steady clock in nanoseconds: one clock for every process of the machine.
std::int64_t NowNanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}
std::int64_t NanosOf(std::chrono::milliseconds ms) { return std::int64_t(ms.count()) * 1'000'000; }

std::size_t FlashBytes(bool wireless) { return wireless ? kWirelessFlashBytes : kScannerFlashBytes; }

// A shared bench starts with every position ready for its first scanner, so that instances
// started together each find one at once; the bench of a line of one process starts as just
// emptied, so that its first scanner comes the arrival delay after the line was loaded.
Bench FreshBench(const LineSettings &settings, bool shared) {
    Bench bench{};
    bench.ports = settings.ports;
    bench.devices = settings.devices;
    bench.arrivalMs = static_cast<std::uint32_t>(settings.arrivalDelay.count());
    bench.plugMs = static_cast<std::uint32_t>(settings.plugInterval.count());
    bench.patienceMs = static_cast<std::uint32_t>(settings.operatorPatience.count());
    bench.wireless = settings.wireless ? 1 : 0;
    const auto &mix = settings.mix.empty() ? std::vector<ScannerKind>{ScannerKind::Fresh} : settings.mix;
    bench.mixSize = static_cast<std::uint32_t>(std::min(mix.size(), kMaxMix));
    for (std::uint32_t i = 0; i < bench.mixSize; ++i)
        bench.mix[i] = static_cast<std::uint8_t>(mix[i]);
    const std::int64_t now = NowNanos();
    bench.lastPlug = now - NanosOf(settings.plugInterval);
    for (unsigned port = 0; port < kMaxLinePorts; ++port)
        bench.port[port] = {0, 0, shared ? now - NanosOf(settings.arrivalDelay) : now, 0};
    return bench;
}

} // namespace

ProductionLine::ProductionLine(LineSettings settings, std::unique_ptr<LineStore> store)
    : BusPlatform(settings.profile), settings_(std::move(settings)), store_(std::move(store)) {
    {
        StoreLock lock(*store_);
        // The line's own settings hold for every process that joins it.
        const Bench bench = store_->join(FreshBench(settings_, store_->shared()));
        settings_.ports = std::clamp<std::uint32_t>(bench.ports, 1, kMaxLinePorts);
        settings_.wireless = bench.wireless != 0;
    }
    mirrors_.resize(settings_.ports);
    if (settings_.wireless) {
        const bool usbFs = settings_.profile.name == "usb-fs";
        for (Mirror &mirror : mirrors_) {
            mirror.receiver = std::make_shared<RadioReceiver>(
                0x5A3C, 0x03, usbFs ? ReceiverTiming::usbFs() : ReceiverTiming::instant());
            mirror.path = bus_.attach(std::make_shared<ReceiverDevice>(mirror.receiver));
        }
    }
}

ProductionLine::~ProductionLine() {
    std::lock_guard guard(mutex_);
    for (Mirror &mirror : mirrors_)
        if (mirror.claimed)
            release(mirror);
}

int ProductionLine::portOf(std::u16string_view path) const {
    for (std::size_t port = 0; port < mirrors_.size(); ++port)
        if (!mirrors_[port].path.empty() && mirrors_[port].path == path)
            return static_cast<int>(port);
    return -1;
}

std::unique_ptr<comm::DeviceSet> ProductionLine::presentDevices() {
    {
        std::lock_guard guard(mutex_);
        synchronise();
    }
    return bus_.presentDevices();
}

std::uint32_t ProductionLine::getFeature(comm::Handle query, std::uint8_t *data, std::uint32_t length) {
    // An idle wireless job sits in its device search, reading the receiver: the line moves then.
    if (settings_.wireless) {
        std::lock_guard guard(mutex_);
        if (Clock::now() - lastSynchronised_ >= kWirelessSyncInterval)
            synchronise();
    }
    return bus_.getFeature(query, data, length);
}

void ProductionLine::synchronise() {
    lastSynchronised_ = Clock::now();
    StoreLock lock(*store_);
    Bench bench = store_->readBench();
    const std::int64_t now = NowNanos();
    const bool wired = bench.wireless == 0;
    for (unsigned port = 0; port < settings_.ports; ++port) {
        BenchPort &position = bench.port[port];
        // A refused scanner that nobody holds, refused a while ago: taken away.
        if (wired && position.scanner != 0 && position.lastRequest != 0 &&
            now - position.lastRequest >= NanosOf(std::chrono::milliseconds(bench.patienceMs)) &&
            store_->portFree(port)) {
            ScannerRecord record{};
            std::vector<std::uint8_t> flash;
            if (store_->readScanner(position.scanner, FlashBytes(false), record, flash)) {
                record.present = 0;
                store_->writeScanner(position.scanner, record, flash);
            }
            position.scanner = 0;
            position.emptySince = now;
            position.lastRequest = 0;
        }
        const bool more = bench.devices == 0 || bench.arrived < bench.devices;
        if (position.scanner == 0 && more &&
            now - position.emptySince >= NanosOf(std::chrono::milliseconds(bench.arrivalMs)) &&
            now - bench.lastPlug >= NanosOf(std::chrono::milliseconds(bench.plugMs))) {
            const unsigned number = ++bench.arrived;
            const auto kind = static_cast<ScannerKind>(
                bench.mix[(number - 1) % std::max<std::uint32_t>(bench.mixSize, 1)]);
            ScannerRecord record{};
            record.present = 1;
            std::vector<std::uint8_t> flash;
            if (wired) {
                const auto scanner = MakeScanner(kind);
                record.kind = static_cast<std::uint32_t>(kind);
                record.bootVersion = scanner->bootloader().bootVersion();
                flash = scanner->bootloader().flash();
            } else {
                const WirelessScanner scanner(WirelessLineAddress(number));
                record.dataChannel = scanner.dataChannel();
                flash = scanner.flash();
            }
            store_->writeScanner(number, record, flash);
            position.scanner = number;
            position.lastRequest = 0;
            bench.lastPlug = now;
        }
    }
    store_->writeBench(bench);
    for (unsigned port = 0; port < settings_.ports; ++port)
        if (mirrors_[port].number != bench.port[port].scanner)
            mirror(port, bench.port[port].scanner);
}

// Puts scanner `number` (0: none) on this process's copy of position `port`. The bench lock held.
void ProductionLine::mirror(unsigned port, unsigned number) {
    Mirror &mirror = mirrors_[port];
    // A scanner held here stays until this process lets go of it; a receiver held here gets
    // the scanner that came into its range.
    if (mirror.claimed && !settings_.wireless)
        return;
    if (mirror.scanner) {
        mirror.scanner->unplug();
        mirror.scanner.reset();
        mirror.path.clear();
    }
    if (mirror.receiver)
        mirror.receiver->placeScanner(nullptr);
    mirror.wirelessScanner.reset();
    mirror.number = number;
    if (number == 0)
        return;
    ScannerRecord record{};
    std::vector<std::uint8_t> flash;
    if (!store_->readScanner(number, FlashBytes(settings_.wireless), record, flash)) {
        mirror.number = 0;
        return;
    }
    mirror.kind = static_cast<ScannerKind>(record.kind);
    if (settings_.wireless) {
        mirror.wirelessScanner = std::make_shared<WirelessScanner>(WirelessLineAddress(number));
        mirror.receiver->placeScanner(mirror.wirelessScanner);
    } else {
        mirror.scanner = MakeScanner(mirror.kind);
        mirror.path = bus_.attach(mirror.scanner);
    }
    loadScanner(mirror);
}

// Loads what the store holds of the mirrored scanner. The bench lock held.
void ProductionLine::loadScanner(Mirror &mirror) {
    ScannerRecord record{};
    std::vector<std::uint8_t> flash;
    if (!store_->readScanner(mirror.number, FlashBytes(settings_.wireless), record, flash))
        return;
    if (settings_.wireless) {
        mirror.wirelessScanner->writeFlash(0, flash);
        mirror.wirelessScanner->setDataChannel(record.dataChannel);
    } else {
        ScannerBootloader &bootloader = mirror.scanner->bootloader();
        bootloader.writeFlash(kScannerFlashBase, flash);
        bootloader.setBootVersion(record.bootVersion);
        mirror.baselineRequests = bootloader.exchanges();
    }
    // What was just loaded is what the store holds: nothing to store yet.
    std::uint32_t offset = 0;
    if (settings_.wireless)
        mirror.wirelessScanner->takeFlashChanges(offset);
    else
        mirror.scanner->bootloader().takeFlashChanges(offset);
    mirror.leftSaved = false;
}

comm::TransferOutcome ProductionLine::write(comm::Handle handle, comm::Event wake, const std::uint8_t *data,
                                            std::uint32_t length, std::uint32_t timeoutMs) {
    const comm::TransferOutcome outcome = bus_.write(handle, wake, data, length, timeoutMs);
    storeHeldScanners();
    return outcome;
}

comm::TransferOutcome ProductionLine::read(comm::Handle handle, comm::Event wake, std::uint8_t *data,
                                           std::uint32_t length, std::uint32_t timeoutMs) {
    const comm::TransferOutcome outcome = bus_.read(handle, wake, data, length, timeoutMs);
    storeHeldScanners();
    return outcome;
}

void ProductionLine::storeHeldScanners() {
    std::lock_guard guard(mutex_);
    for (Mirror &mirror : mirrors_) {
        if (!mirror.claimed)
            continue;
        try {
            storeScanner(mirror);
        } catch (const std::exception &error) {
            std::fprintf(stderr, "%s\n", error.what());
        }
    }
}

// Stores what the mirrored scanner holds now. Its place on the bench is left to saveScanner,
// but for a scanner that left the bus (it finished, or was pulled out), whose place is free at
// once. `mutex_` held.
void ProductionLine::storeScanner(Mirror &mirror) {
    if (mirror.number == 0)
        return;
    const bool left = settings_.wireless ? mirror.wirelessScanner->finished() : !mirror.scanner->plugged();
    if (left) {
        if (!mirror.leftSaved)
            saveScanner(mirror);
        mirror.leftSaved = true;
        return;
    }
    // Only what changed since the last store is stored: a transfer writes a few bytes.
    std::uint32_t offset = 0;
    const std::vector<std::uint8_t> changed = settings_.wireless
                                                  ? mirror.wirelessScanner->takeFlashChanges(offset)
                                                  : mirror.scanner->bootloader().takeFlashChanges(offset);
    const unsigned exchanges = settings_.wireless ? 0 : mirror.scanner->bootloader().exchanges();
    if (changed.empty() && exchanges == mirror.baselineRequests)
        return;
    StoreLock lock(*store_);
    store_->updateScanner(
        mirror.number,
        [&](ScannerRecord &record) {
            if (settings_.wireless) {
                record.dataChannel = mirror.wirelessScanner->dataChannel();
            } else {
                const ScannerBootloader &scanner = mirror.scanner->bootloader();
                record.bootVersion = scanner.bootVersion();
                record.finished = record.finished || scanner.finished();
                record.requests += exchanges - mirror.baselineRequests;
            }
        },
        changed, offset);
    mirror.baselineRequests = exchanges;
}

// Stores the mirrored scanner whole and frees the position it left. `mutex_` held.
void ProductionLine::saveScanner(Mirror &mirror) {
    if (mirror.number == 0)
        return;
    StoreLock lock(*store_);
    Bench bench = store_->readBench();
    ScannerRecord record{};
    std::vector<std::uint8_t> flash;
    if (!store_->readScanner(mirror.number, FlashBytes(settings_.wireless), record, flash))
        return;
    bool present = true;
    std::int64_t lastRequest = 0;
    if (settings_.wireless) {
        const WirelessScanner &scanner = *mirror.wirelessScanner;
        flash = scanner.flash();
        record.dataChannel = scanner.dataChannel();
        record.finished = record.finished || scanner.finished();
        present = !scanner.finished();
    } else {
        const ScannerBootloader &scanner = mirror.scanner->bootloader();
        flash = scanner.flash();
        record.bootVersion = scanner.bootVersion();
        record.finished = record.finished || scanner.finished();
        record.requests += scanner.exchanges() - mirror.baselineRequests;
        mirror.baselineRequests = scanner.exchanges();
        present = mirror.scanner->plugged();
        if (const auto at = scanner.lastRequestAt())
            lastRequest = std::chrono::duration_cast<std::chrono::nanoseconds>(at->time_since_epoch()).count();
    }
    record.present = present ? 1 : 0;
    record.lastRequest = lastRequest;
    store_->writeScanner(mirror.number, record, flash);
    const unsigned port = static_cast<unsigned>(&mirror - mirrors_.data());
    BenchPort &position = bench.port[port];
    if (position.scanner == mirror.number) {
        if (!present) {
            position.scanner = 0;
            position.emptySince = NowNanos();
            position.lastRequest = 0;
        } else if (position.lastRequest == 0 && lastRequest != 0) {
            // Left on the bench after a host talked to it: refused. The operator's patience runs
            // from the first refusal, however many instances try it again in the meantime.
            position.lastRequest = NowNanos();
        }
        store_->writeBench(bench);
    }
}

comm::Claim ProductionLine::claim(comm::Handle query, std::u16string_view path) {
    std::lock_guard guard(mutex_);
    const int port = portOf(path);
    if (port < 0)
        return comm::Claim::Taken;
    Mirror &mirror = mirrors_[std::size_t(port)];
    if (mirror.claimed)
        return mirror.claimQuery == query ? comm::Claim::Taken : comm::Claim::Elsewhere;
    StoreLock lock(*store_);
    const PortClaim claimed = store_->claimPort(unsigned(port));
    if (claimed == PortClaim::NoLock)
        return comm::Claim::Taken; // as comm on a node without locks
    if (claimed == PortClaim::Elsewhere)
        return comm::Claim::Elsewhere;
    // The position may have changed since this process last looked: a scanner that has left
    // in the meantime is not there any more.
    const Bench bench = store_->readBench();
    if (!settings_.wireless && bench.port[port].scanner != mirror.number) {
        store_->releasePort(unsigned(port));
        return comm::Claim::Elsewhere;
    }
    mirror.claimed = true;
    mirror.claimQuery = query;
    if (bench.port[port].scanner != mirror.number)
        this->mirror(unsigned(port), bench.port[port].scanner); // a receiver's scanner moved on; loads the new one
    else
        loadScanner(mirror);
    return comm::Claim::Taken;
}

// Stores the scanner held at `mirror`'s position and lets go of the position. `mutex_` held.
void ProductionLine::release(Mirror &mirror) {
    try {
        saveScanner(mirror);
    } catch (const std::exception &error) {
        std::fprintf(stderr, "%s\n", error.what());
    }
    store_->releasePort(static_cast<unsigned>(&mirror - mirrors_.data()));
    mirror.claimed = false;
    mirror.claimQuery = comm::kInvalidHandle;
}

void ProductionLine::closeHandle(comm::Handle handle) {
    {
        std::lock_guard guard(mutex_);
        for (Mirror &mirror : mirrors_)
            if (mirror.claimed && mirror.claimQuery == handle)
                release(mirror);
    }
    bus_.closeHandle(handle);
}

std::string ProductionLine::report() {
    std::lock_guard guard(mutex_);
    StoreLock lock(*store_);
    return reportOf(store_->readBench().arrived);
}

// The store's scanners 1..arrived as the report prints them. The bench lock held.
std::string ProductionLine::reportOf(unsigned arrived) {
    std::string out;
    std::vector<ScannerSummary> wired;
    std::vector<std::unique_ptr<ScannerBootloader>> held;
    for (unsigned number = 1; number <= arrived; ++number) {
        ScannerRecord record{};
        std::vector<std::uint8_t> flash;
        if (!store_->readScanner(number, FlashBytes(settings_.wireless), record, flash))
            continue;
        if (settings_.wireless) {
            WirelessScanner scanner(WirelessLineAddress(number));
            scanner.writeFlash(0, flash);
            out += DescribeWirelessScanner(number, scanner, record.finished != 0);
        } else {
            auto scanner = std::make_unique<ScannerBootloader>();
            scanner->writeFlash(kScannerFlashBase, flash);
            scanner->setBootVersion(record.bootVersion);
            wired.push_back({number, static_cast<ScannerKind>(record.kind), scanner.get(), record.requests,
                             record.finished != 0, record.present != 0});
            held.push_back(std::move(scanner));
        }
    }
    return settings_.wireless ? out : DescribeScanners(wired);
}

void ProductionLine::writeReport() {
    if (settings_.reportPath.empty())
        return;
    // Every process of the line writes the whole line's report as it leaves; the last one to
    // leave has seen every scanner. Under the bench lock, so the reports land in that order.
    std::lock_guard guard(mutex_);
    StoreLock lock(*store_);
    WriteReportFile(settings_.reportPath, reportOf(store_->readBench().arrived), store_->shared());
}

} // namespace kestrel::sim
