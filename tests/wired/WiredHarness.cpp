#include "WiredHarness.h"

#include <algorithm>
#include <stdexcept>

#include "kestrel/firmware/ImageKeystream.h"

namespace kestrel::testing {

namespace {
ScannerWire *activeWire = nullptr; // the steps call plain function pointers
}

ScannerWire::ScannerWire(std::shared_ptr<sim::ScannerBootloader> scanner, Session *session)
    : scanner_(std::move(scanner)), session_(session) {
    if (activeWire != nullptr)
        throw std::logic_error("one ScannerWire at a time");
    activeWire = this;
}

ScannerWire::~ScannerWire() { activeWire = nullptr; }

LinkFunctions ScannerWire::link() const {
    LinkFunctions functions;
    functions.SndData = &ScannerWire::SndData;
    functions.RcvData = &ScannerWire::RcvData;
    return functions;
}

std::uint32_t ScannerWire::SndData(std::uint8_t *buffer, std::uint32_t length) {
    ScannerWire &wire = *activeWire;
    const unsigned index = wire.sends_++;
    if (wire.session_ != nullptr)
        wire.statusAtSend_.push_back(wire.session_->m_status.load());
    wire.pending_.reset();
    if (length != 65 || !wire.present_ || (wire.failSendsFrom_ && index >= *wire.failSendsFrom_))
        return 0;
    std::array<std::uint8_t, 65> report;
    std::copy_n(buffer, 65, report.begin());
    wire.sent_.push_back(report);
    const sim::ScannerAction action = wire.scanner_->handle(report);
    if (action.reply && !action.late)
        wire.pending_ = action.reply;
    if (action.leaveBus)
        wire.present_ = false;
    return 1;
}

std::uint32_t ScannerWire::RcvData(std::uint8_t *buffer, std::uint32_t length) {
    ScannerWire &wire = *activeWire;
    if (length != 65 || !wire.pending_)
        return 0;
    std::copy(wire.pending_->begin(), wire.pending_->end(), buffer);
    wire.pending_.reset();
    return 1;
}

std::string runWiredSession(Session &session) {
    using namespace wired;
    if (!Handshake(session)) return "Handshake";
    if (!CheckDeviceAnswer(session)) return "CheckDeviceAnswer";
    if (!VersionGate(session)) return "VersionGate";
    if (!EraseFlash(session)) return "EraseFlash";
    session.storeStatus(0);
    if (!WriteImage(session)) return "WriteImage";
    if (!WriteConfigPage(session)) return "WriteConfigPage";
    session.storeStatus(100);
    FinishSession(session);
    return "";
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
