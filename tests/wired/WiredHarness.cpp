/*
 * Puts a host session on top of a simulated scanner. The wire builds a bus, installs it beneath
 * the comm functions, attaches the device and opens it, and its link swaps in a send function that
 * records before it forwards. That function is a plain pointer with no object of its own, so it
 * finds its wire through one file-level pointer. The free functions run the wired steps over that
 * link and work out the firmware and page that tests compare with.
 */
#include "WiredHarness.h"

#include <algorithm>
#include <stdexcept>

#include "kestrel/firmware/ImageKeystream.h"
#include "kestrel/link/StepRunner.h"

namespace kestrel::testing {

namespace {
ScannerWire *activeWire = nullptr; // the steps call plain function pointers
}

ScannerWire::ScannerWire(std::shared_ptr<sim::ScannerBootloader> scanner, Session *session)
    : scanner_(std::move(scanner)), session_(session) {
    // A second wire would take over the pointer and record the first one's sends as its own, so
    // the earlier wire must be destroyed before another is built.
    if (activeWire != nullptr)
        throw std::logic_error("one ScannerWire at a time");
    activeWire = this;
    bus_ = std::make_unique<sim::SimBus>(sim::TimingProfile::instant());
    installed_ = std::make_unique<sim::InstalledBus>(*bus_);
    device_ = std::make_shared<sim::ScannerDevice>(scanner_);
    bus_->attach(device_);
    if (!open())
        throw std::runtime_error("the simulated scanner did not open");
}

ScannerWire::~ScannerWire() {
    installed_.reset(); // closes comm's device before the bus goes
    activeWire = nullptr;
}

bool ScannerWire::open() {
    if (::OpenIndex(sim::kScannerVendorId, sim::kScannerProductId, 1) == 0)
        return false;
    ::SetSndTimeOut(500);
    ::SetRcvTimeOut(500);
    return true;
}

void ScannerWire::reopen() {
    ::Close();
    if (!device_->plugged())
        bus_->attach(device_);
    if (!open())
        throw std::runtime_error("the simulated scanner did not open again");
}

LinkFunctions ScannerWire::link() const {
    LinkFunctions functions = sim::InProcessLink();
    functions.SndData = &ScannerWire::SndData;
    return functions;
}

std::uint32_t ScannerWire::SndData(std::uint8_t *buffer, std::uint32_t length) {
    ScannerWire &wire = *activeWire;
    // The index is taken before the increment and failed sends count too, so failSendsFrom(2) lets
    // sends 0 and 1 through and fails the third and later ones.
    const unsigned index = wire.sends_++;
    // Sampled ahead of the failure check, so statusAtSend() has an entry even for a send that is
    // made to fail, while sent() has none.
    if (wire.session_ != nullptr)
        wire.statusAtSend_.push_back(wire.session_->m_status.load());
    if (wire.failSendsFrom_ && index >= *wire.failSendsFrom_)
        return 0;
    if (length == 65) {
        std::array<std::uint8_t, 65> report;
        std::copy_n(buffer, 65, report.begin());
        wire.sent_.push_back(report);
    }
    return ::SndData(buffer, length);
}

std::string runWiredSession(Session &session) {
    const std::optional<StepFailure> failed = RunSteps(WiredSteps(), session);
    return failed ? std::string(StepName(failed->step)) : std::string();
}

std::vector<std::uint8_t> decipheredFirmware(const ImageRecord &image) {
    ImageStream stream(image, LinkMode::Wired);
    std::vector<std::uint8_t> bytes(stream.firmwareEnd());
    stream.nextBytes(bytes.data(), bytes.size());
    return bytes;
}

ConfigPage defaultsPage(std::uint8_t imageIndex) {
    ConfigPageRequest request;
    request.imageIndex = imageIndex;
    request.useDefaults = true;
    ConfigPage page;
    buildConfigPage(request, page);
    return page;
}

std::vector<sim::ScannerRequest> requestsOf(const sim::ScannerBootloader &scanner, std::uint8_t opcode) {
    std::vector<sim::ScannerRequest> matching;
    for (const auto &request : scanner.requests())
        if (request.opcode == opcode)
            matching.push_back(request);
    return matching;
}

} // namespace kestrel::testing
