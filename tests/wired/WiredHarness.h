// Test fixtures for the wired steps: a Session whose window is a few fields (tests/support), and a link that
// carries each report to a simulated scanner and records what the host asked for.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kestrel/link/Session.h"
#include "kestrel/link/WiredLink.h"
#include "kestrel/sim/InProcessComm.h"
#include "kestrel/sim/InProcessLink.h"
#include "kestrel/sim/ScannerBootloader.h"
#include "kestrel/sim/ScannerDevice.h"
#include "kestrel/testing/ScriptedSession.h"

namespace kestrel::testing {

using TestSession = ScriptedSession;

// A simulated scanner on a simulated bus, reached through the comm linked into the test
// (in-process comm), opened as the job opens it. The link it gives counts sends, can make
// sends fail from a chosen send on, and samples m_status at every send so progress can be
// followed. One at a time per process.
class ScannerWire {
public:
    explicit ScannerWire(std::shared_ptr<sim::ScannerBootloader> scanner, Session *session = nullptr);
    ~ScannerWire();

    LinkFunctions link() const;
    void failSendsFrom(unsigned sendIndex) { failSendsFrom_ = sendIndex; }
    unsigned sends() const { return sends_; }
    const std::vector<std::uint8_t> &statusAtSend() const { return statusAtSend_; }
    const std::vector<std::array<std::uint8_t, 65>> &sent() const { return sent_; }
    bool present() const { return device_->plugged(); }
    // Closes the device and opens it again, plugging the scanner back in if it left: what
    // the job does between two sessions.
    void reopen();

private:
    bool open();
    static std::uint32_t SndData(std::uint8_t *buffer, std::uint32_t length);

    std::shared_ptr<sim::ScannerBootloader> scanner_;
    Session *session_;
    std::unique_ptr<sim::SimBus> bus_;
    std::unique_ptr<sim::InstalledBus> installed_;
    std::shared_ptr<sim::ScannerDevice> device_;
    std::optional<unsigned> failSendsFrom_;
    unsigned sends_ = 0;
    std::vector<std::uint8_t> statusAtSend_;
    std::vector<std::array<std::uint8_t, 65>> sent_;
};

// Runs the steps of one wired session as the job does, stopping at the first failure.
// Returns the name of the failed step, or "" when the device was updated.
std::string runWiredSession(Session &session);

// The deciphered firmware of an image (image offsets 0 .. 0xE3FF), for comparisons only.
std::vector<std::uint8_t> decipheredFirmware(const ImageRecord &image);
// buildConfigPage with the use-defaults box checked.
ConfigPage defaultsPage(std::uint8_t imageIndex);

// Requests of one opcode in the scanner's log.
std::vector<sim::ScannerRequest> requestsOf(const sim::ScannerBootloader &scanner, std::uint8_t opcode);

} // namespace kestrel::testing
