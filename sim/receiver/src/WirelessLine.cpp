/*
 * Feeds one simulated receiver a line of wireless scanners, one at a time, and describes in text
 * what they ended up holding. The line moves when advance is called: it takes away a scanner that
 * has finished and, once the place has been empty for the arrival delay, puts the next one there.
 * Entries stay in the list after their scanner leaves, which is how report can still read their
 * flash. The mutex covers that list, so advance and report may run on different threads.
 */
#include "kestrel/sim/WirelessLine.h"

#include <algorithm>
#include <sstream>

#include "kestrel/firmware/Catalogue.h"
#include "kestrel/firmware/ConfigPage.h"
#include "kestrel/firmware/ImageKeystream.h"

namespace kestrel::sim {

namespace {

constexpr std::uint16_t kFirstScannerAddress = 0x1000;

// Rows whose page sits where a wireless scanner keeps it.
bool IsWirelessRow(const ImageRecord &image) {
    return image.configBase == kWirelessConfigAddress && image.length >= kWirelessConfigAddress;
}

std::vector<std::uint8_t> FirmwareOf(const ImageRecord &image) {
    ImageStream stream(image, LinkMode::Wireless);
    std::vector<std::uint8_t> bytes(stream.firmwareEnd());
    stream.nextBytes(bytes.data(), bytes.size());
    return bytes;
}

} // namespace

WirelessLine::WirelessLine(SimBus &bus, bool usbFs, unsigned devices, std::chrono::milliseconds arrivalDelay)
    : receiver_(
          std::make_shared<RadioReceiver>(0x5A3C, 0x03, usbFs ? ReceiverTiming::usbFs() : ReceiverTiming::instant())),
      devices_(devices), arrivalDelay_(arrivalDelay), emptySince_(std::chrono::steady_clock::now()) {
    bus.attach(std::make_shared<ReceiverDevice>(receiver_));
}

void WirelessLine::advance() {
    std::lock_guard lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    for (Entry &entry : entries_) {
        // At most one entry has not left yet, because a new scanner is added only after this loop
        // has passed all the earlier ones.
        if (entry.left)
            continue;
        if (!entry.scanner->finished())
            return; // still on the bench
        // Restarting the empty period here makes the next arrival wait the full delay after this
        // departure. With a zero delay the next scanner arrives in this same call.
        entry.left = true;
        receiver_->placeScanner(nullptr);
        emptySince_ = now;
    }
    // A device count of 0 means the line has no end.
    if (devices_ != 0 && entries_.size() >= devices_)
        return;
    if (now - emptySince_ < arrivalDelay_)
        return;
    const auto number = static_cast<unsigned>(entries_.size()) + 1;
    auto scanner = std::make_shared<WirelessScanner>(WirelessLineAddress(number));
    receiver_->placeScanner(scanner);
    entries_.push_back({number, std::move(scanner), false});
}

// Numbers start at 1, so the first scanner gets 0x1002 and the second 0x1004. The cast keeps 16
// bits: number 30720 would wrap to 0.
std::uint16_t WirelessLineAddress(unsigned number) {
    // Even addresses, one per scanner, as a batch of devices would have.
    return static_cast<std::uint16_t>(kFirstScannerAddress + 2 * number);
}

std::string DescribeWirelessScanner(unsigned number, const WirelessScanner &scanner, bool finished) {
    // Built once, on the first call, and shared by later ones. Rows that are not wireless stay
    // empty, which the search below uses to skip them.
    static const std::vector<std::vector<std::uint8_t>> firmware = [] {
        std::vector<std::vector<std::uint8_t>> rows(kImageCount);
        for (std::uint8_t row = 0; row < kImageCount; ++row)
            if (IsWirelessRow(ImageTable()[row]))
                rows[row] = FirmwareOf(ImageTable()[row]);
        return rows;
    }();
    const std::vector<std::uint8_t> blank(kWirelessConfigAddress, 0xFF);

    const auto held = scanner.read(0, kWirelessConfigAddress);
    std::string firmwareText = held == blank ? "blank" : "other";
    std::optional<std::uint8_t> firmwareRow;
    // The lowest matching row wins, and the page is then judged against that row alone.
    for (std::uint8_t row = 0; row < kImageCount && !firmwareRow; ++row)
        if (!firmware[row].empty() && held == firmware[row]) {
            firmwareRow = row;
            firmwareText = std::to_string(row);
        }
    // The page holds the scanner's own identity, so it is compared with the page built for it.
    std::string pageText = "other";
    if (firmwareRow) {
        const auto identity = scanner.identity();
        ConfigPageRequest request;
        request.imageIndex = *firmwareRow;
        request.linkMode = LinkMode::Wireless;
        request.deviceIdentity = identity.data();
        ConfigPage expected;
        buildConfigPage(request, expected);
        const auto page = scanner.page();
        if (std::equal(page.begin(), page.end(), expected.begin()))
            pageText = "defaults:" + std::to_string(*firmwareRow);
    }
    const bool verified = firmwareRow && pageText != "other";
    std::ostringstream out;
    out << "wireless-scanner " << number << " finished=" << (finished ? "yes" : "no") << " firmware=" << firmwareText
        << " page=" << pageText << " verified=" << (verified ? "yes" : "no") << "\n";
    return out.str();
}

std::string WirelessLine::report() const {
    std::string out;
    std::lock_guard lock(mutex_);
    for (const Entry &entry : entries_)
        out += DescribeWirelessScanner(entry.number, *entry.scanner, entry.scanner->finished());
    return out;
}

} // namespace kestrel::sim
