// Test fixtures for the wired steps: a Session whose window is a few fields, and a link that
// carries each report to a simulated scanner and records what the host asked for.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kestrel/link/Session.h"
#include "kestrel/link/WiredLink.h"
#include "kestrel/sim/ScannerBootloader.h"

namespace kestrel::testing {

class TestSession : public Session {
public:
    int selection = 0;
    bool force = false;
    bool configOnly = false;
    bool useDefaults = true;
    std::span<const ModelRecord> rows = modelTable();
    std::vector<unsigned> pauses;
    unsigned settingsApplied = 0;

    int selectedModel() override { return selection; }
    bool forceUpgradeChecked() override { return force; }
    bool configOnlyChecked() override { return configOnly; }
    bool useDefaultsChecked() override { return useDefaults; }
    std::u16string channelText() override { return u"0"; }
    void applySettings(ConfigPage &, const SetterRow &) override { ++settingsApplied; }
    void pause(unsigned milliseconds) override { pauses.push_back(milliseconds); }
    std::span<const ModelRecord> modelRows() override { return rows; }

    std::string log() {
        std::lock_guard lock(m_logLock);
        return Utf8FromUtf16(m_log);
    }
};

// The link as the steps see it: SndData hands the report to the scanner, RcvData returns its
// reply (or fails when none came). Sends can be made to fail from a chosen send on, and
// m_status is sampled at every send so progress can be followed.
class ScannerWire {
public:
    explicit ScannerWire(std::shared_ptr<sim::ScannerBootloader> scanner, Session *session = nullptr);
    ~ScannerWire();

    LinkFunctions link() const;
    void failSendsFrom(unsigned sendIndex) { failSendsFrom_ = sendIndex; }
    unsigned sends() const { return sends_; }
    const std::vector<std::uint8_t> &statusAtSend() const { return statusAtSend_; }
    const std::vector<std::array<std::uint8_t, 65>> &sent() const { return sent_; }
    bool present() const { return present_; }
    void plugIn() { present_ = true; }

private:
    static std::uint32_t SndData(std::uint8_t *buffer, std::uint32_t length);
    static std::uint32_t RcvData(std::uint8_t *buffer, std::uint32_t length);

    std::shared_ptr<sim::ScannerBootloader> scanner_;
    Session *session_;
    std::optional<std::array<std::uint8_t, 65>> pending_;
    std::optional<unsigned> failSendsFrom_;
    unsigned sends_ = 0;
    bool present_ = true;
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
