/*
 * Makes scanners in the state each kind calls for, and later works out from their flash alone what
 * they hold. Installing and reporting build their firmware and pages with the same helpers, so a
 * scanner filled from one table row is recognised as that row if nothing has changed it since.
 * Writing the report is a separate step, which tells of a failure on standard error and does not
 * throw.
 */
#include "kestrel/sim/line/LineScanners.h"

#include <cstdio>
#include <optional>
#include <sstream>
#include <string>

#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif

#include "kestrel/firmware/Catalogue.h"
#include "kestrel/firmware/ConfigPage.h"
#include "kestrel/firmware/ImageKeystream.h"

namespace kestrel::sim {

namespace {

constexpr std::uint8_t kShippedImage = 7;       // the row the shipped model streams
constexpr std::uint8_t kOtherFamilyImage = 0;   // MVA1: a scanner of another model
constexpr std::uint8_t kOlderReleaseImage = 10; // MVAN of the year before
// The application area ends where the configuration page begins, so firmware comparisons never
// include the page.
constexpr std::uint32_t kFirmwareBytes = kScannerConfigAddress - kScannerAppStart;
bool IsWiredRow(const ImageRecord &image) {
    // Rows with their page elsewhere, or with too few bytes to fill the application area, are left
    // out of the comparison in DescribeScanners.
    return image.configBase == kScannerConfigAddress && image.length >= kFirmwareBytes;
}

std::vector<std::uint8_t> FirmwareOf(const ImageRecord &image) {
    // A new stream for each call starts at the image's beginning, so every call for a row gives
    // the same bytes.
    ImageStream stream(image, LinkMode::Wired);
    std::vector<std::uint8_t> bytes(kFirmwareBytes);
    stream.nextBytes(bytes.data(), bytes.size());
    return bytes;
}

ConfigPage DefaultsPageOf(std::uint8_t row) {
    ConfigPageRequest request;
    request.imageIndex = row;
    request.useDefaults = true;
    ConfigPage page;
    buildConfigPage(request, page);
    return page;
}

void InstallImage(ScannerBootloader &scanner, std::uint8_t row, bool withPage) {
    const ImageRecord &image = ImageTable()[row];
    scanner.writeFlash(kScannerAppStart, FirmwareOf(image));
    if (withPage)
        scanner.setPage(DefaultsPageOf(row));
}

// An exchange in the middle of a blank scanner's firmware write (writes are 64..1070).
constexpr unsigned kMidFirmwareExchange = 567;

} // namespace

std::shared_ptr<ScannerDevice> MakeScanner(ScannerKind kind) {
    auto scanner = std::make_shared<ScannerDevice>();
    ScannerBootloader &bootloader = scanner->bootloader();
    switch (kind) {
    case ScannerKind::Fresh:
        // Stays as constructed, with nothing installed.
        break;
    case ScannerKind::UpToDate:
        InstallImage(bootloader, kShippedImage, true);
        break;
    case ScannerKind::WrongModel:
        InstallImage(bootloader, kOtherFamilyImage, true);
        break;
    case ScannerKind::OldBootloader:
        bootloader.setBootVersion(0x10);
        break;
    case ScannerKind::OlderRelease:
        InstallImage(bootloader, kOlderReleaseImage, true);
        break;
    case ScannerKind::PulledOut:
        // Only schedules the fault; the scanner arrives like a fresh one. Exchange 567 is the
        // midpoint of the firmware writes, (64 + 1070) / 2.
        bootloader.addFault({ScannerFault::Unplug, kMidFirmwareExchange});
        break;
    }
    return scanner;
}

std::string DescribeScanners(const std::vector<ScannerSummary> &scanners) {
    std::vector<std::vector<std::uint8_t>> firmware(kImageCount);
    std::vector<std::optional<ConfigPage>> pages(kImageCount);
    // The reference images are built once, ahead of the loop over scanners. An empty vector or
    // optional marks a row that is not compared. The 8-bit counter needs kImageCount to be at most
    // 255, or the loop would not end.
    for (std::uint8_t row = 0; row < kImageCount; ++row)
        if (IsWiredRow(ImageTable()[row])) {
            firmware[row] = FirmwareOf(ImageTable()[row]);
            pages[row] = DefaultsPageOf(row);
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
        // The lowest matching row wins if two rows hold the same firmware.
        for (std::uint8_t row = 0; row < kImageCount; ++row)
            if (!firmware[row].empty() && held == firmware[row]) {
                firmwareRow = row;
                firmwareText = std::to_string(row);
                break;
            }
        std::string pageText = page == blankPage ? "blank" : "other";
        std::optional<std::uint8_t> pageRow;
        // The page is matched on its own, so it may name a different row from the firmware, as
        // after an update that stopped between the two.
        for (std::uint8_t row = 0; row < kImageCount; ++row)
            if (pages[row] && page == *pages[row]) {
                pageRow = row;
                pageText = "defaults:" + std::to_string(row);
                break;
            }
        char crc[16];
        // Printed for every page, so that two pages both reported as "other" can still be told
        // apart.
        std::snprintf(crc, sizeof crc, "%08X", static_cast<unsigned>(ImageCrc(page.data(), page.size())));
        char boot[8];
        std::snprintf(boot, sizeof boot, "0x%02X", static_cast<unsigned>(scanner.bootVersion()));
        // Needs both parts from the same row: firmware 7 with page defaults:7 gives yes, while
        // firmware 7 with defaults:0, a blank page or a page with other settings gives no.
        const bool verified = firmwareRow && pageRow && *firmwareRow == *pageRow;
        out << "scanner " << entry.number << " kind=" << KindName(entry.kind) << " boot=" << boot
            << " requests=" << entry.requests << " finished=" << (entry.finished ? "yes" : "no")
            << " present=" << (entry.present ? "yes" : "no") << " firmware=" << firmwareText << " page=" << pageText
            << " page-crc=" << crc << " verified=" << (verified ? "yes" : "no") << "\n";
    }
    return out.str();
}

void WriteReportFile(const std::string &path, const std::string &text, bool aside) {
    bool ok = false;
    std::string written = path;
    if (aside) {
#ifdef _WIN32
        // The process id keeps processes from writing into each other's file: process 4321 writes
        // report.txt.4321 for report.txt. The file stays in the same folder, so the rename does
        // not cross file systems.
        written += "." + std::to_string(::_getpid());
#else
        written += "." + std::to_string(::getpid());
#endif
    }
    if (std::FILE *file = std::fopen(written.c_str(), "w")) {
        // A short write must not skip the close, so fclose stands first in the condition that
        // follows.
        ok = std::fwrite(text.data(), 1, text.size(), file) == text.size();
        // The bytes reach the file at the close: a full disk shows only then.
        ok = std::fclose(file) == 0 && ok;
    }
    // Renamed only after a complete write and close, so a failure leaves the previous report in
    // place.
    if (ok && aside && std::rename(written.c_str(), path.c_str()) != 0)
        ok = false;
    // Only the process's own side file is removed; without `aside`, a partly written report stays
    // at `path`.
    if (!ok) {
        std::fprintf(stderr, "simulated comm: could not write %s\n", path.c_str());
        if (aside)
            std::remove(written.c_str());
    }
}

} // namespace kestrel::sim
