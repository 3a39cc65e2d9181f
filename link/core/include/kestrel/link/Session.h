// The state every step of a device session shares, and what the steps read from the window.
// The job's device session (job/) derives from Session and runs the steps; tests derive their own.
// Fields keep the names the protocol documents give them (m_status, m_log, m_lfsr, ...).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestrel/base/Utf.h"
#include "kestrel/firmware/Catalogue.h"
#include "kestrel/firmware/ConfigPage.h"
#include "kestrel/link/FailureReasons.h"
#include "kestrel/link/LinkFunctions.h"

namespace kestrel {

// Values of m_status: a request to the status poller. 0..100 is a progress percentage.
namespace StatusCode {
inline constexpr std::uint8_t Idle = 101;
inline constexpr std::uint8_t DeviceDone = 105;
inline constexpr std::uint8_t JobPromptReq = 106;
inline constexpr std::uint8_t LogReady = 107;
// The read-back of a verified session is under way: the poller shows m_verifyPercent as its
// own progress line. Like a progress value, it stays in the slot until the next request.
inline constexpr std::uint8_t VerifyProgress = 110;
inline constexpr std::uint8_t EndPoll = 200;
} // namespace StatusCode

// Device identifiers of the two link modes.
inline constexpr std::uint32_t kWiredVendorId = 0x0483;
inline constexpr std::uint32_t kWiredProductId = 0x5761;
inline constexpr std::uint32_t kReceiverVendorId = 0x0145;
inline constexpr std::uint32_t kReceiverProductId = 0x0012;

inline constexpr std::size_t kBootReportBytes = 65;   // report number 0, then 8 payload words
inline constexpr std::size_t kFeatureReportBytes = 9; // report number 0, then 8 bytes

// The message view keeps the last this many UTF-16 units of m_log.
inline constexpr std::size_t kMaxLogUnits = 500;

// A comm call that failed, and what it returned.
struct CommFailure {
    CommCall call = CommCall::SndData;
    std::uint32_t result = 0;
};

// What an inspection (--inspect) read from a device, compared with what an update with the
// selected model and options would write (the firmware deciphered again piece by piece).
struct InspectionReport {
    std::uint32_t firmwareAddress = 0;   // device address of the firmware area
    std::uint32_t firmwareBytes = 0;     // the selected model's firmware length, as an update writes it
    std::uint32_t firmwareCrc = 0;       // ImageCrc of those bytes as read
    std::uint32_t firmwareAreaBytes = 0; // the whole firmware area
    std::uint32_t firmwareAreaCrc = 0;
    bool firmwareMatches = false; // the firmwareBytes equal the catalogue image's
    std::uint32_t pageAddress = 0;
    std::vector<std::uint8_t> page; // as read: the bytes an update writes (1024 wired, 512 wireless)
    std::uint32_t pageCrc = 0;
    bool pageMatches = false; // equal to the page the selected options build for this device
};

// What a device said about itself and what was written to it in one session, as the steps
// saw it (for the job's record of the session; nothing decides on it). Reset by the job at
// the start of each session.
struct DeviceReport {
    bool bootVersionRead = false;
    std::uint8_t bootVersion = 0; // wired bootloaders only
    bool infoBlockRead = false;   // the firmware information block's four words
    std::uint32_t buildDate = 0;
    std::uint32_t tag = 0; // family tag; 0xFFFFFFFF: blank firmware area
    std::uint32_t variant = 0;
    std::uint32_t configStamp = 0;
    bool identityRead = false;   // wireless: m_devId holds the identity the page carries
    std::uint32_t pageBytes = 0; // configuration page bytes written, 0 when none
    std::uint32_t pageCrc = 0;   // ImageCrc of those bytes
    // The read-back of what was written (--verify): none when not asked for or not reached;
    // false with the first address that differs or could not be read, and for a difference
    // the byte written and the byte read there.
    std::optional<bool> verified;
    std::uint32_t verifyMs = 0;
    std::uint32_t verifyAddress = 0;
    std::optional<std::uint8_t> verifyExpected;
    std::optional<std::uint8_t> verifyRead;
    // --inspect: what the device holds; none when not inspected (or not reached).
    std::optional<InspectionReport> inspection;
};

class Session {
public:
    virtual ~Session() = default;

    // --- What the steps read from the window (any implementation may marshal to its UI
    //     thread). Called on the job thread while the panel is locked.
    virtual int selectedModel() = 0;                 // model-list selection (row of ModelTable())
    virtual bool forceUpgradeChecked() = 0;          // box 1017
    virtual bool configOnlyChecked() = 0;            // box 1019
    virtual bool useDefaultsChecked() = 0;           // box 1022
    virtual std::u16string channelText() = 0;        // m_channelEdit (1021)
    virtual int deviceIndexSelection() { return 0; } // m_indexCombo; OpenIndex uses 1 + this
    // The settings capture in apply form (the operator's values through the row's setters).
    virtual void applySettings(ConfigPage &page, const SetterRow &row) = 0;
    // A plain sleep, in ms. Tests and benchmarks replace it to record or skip pauses.
    virtual void pause(unsigned milliseconds) = 0;

    // --- Producer protocol of the status channel (job thread). An append or replacement of
    //     m_log queues what the message view must then show and stores LogReady; it never
    //     waits for the poller.
    void appendLog(std::u16string_view text);
    void appendLog(std::string_view utf8);
    void replaceLog(std::u16string_view text);
    void replaceLog(std::string_view utf8);
    void storeStatus(std::uint8_t value) { m_status.store(value); }

    // --- What a failing step says (job thread). A step names why it fails where it knows:
    //     `return session.fail(Reason::WrongModel);`. The steps' transfers go through the
    //     four calls below (m_link's), which keep m_failedCall: the last call, when it failed.
    bool fail(Reason reason);
    std::uint32_t sndData(std::uint8_t *buffer, std::uint32_t length);
    std::uint32_t rcvData(std::uint8_t *buffer, std::uint32_t length);
    std::uint32_t setRep(std::uint8_t *buffer, std::uint32_t length);
    std::uint32_t getRep(std::uint8_t *buffer, std::uint32_t length);

    // The model rows the selection indexes: ModelTable() unless a test substitutes its own
    // table (never empty). Any thread.
    virtual std::span<const ModelRecord> modelRows();
    const ModelRecord &selectedModelRecord(); // modelRows()[selectedModel()], row 0 if out of range
    const ImageRecord &selectedImage();       // ImageTable()[selectedModelRecord().imageIndex]
    LinkMode mode() const { return static_cast<LinkMode>(m_mode); }

    // --- Session fields, in the documented order.
    std::array<std::uint8_t, 12> m_devId{};
    LinkFunctions m_link{};
    std::atomic<std::uint8_t> m_status{StatusCode::Idle};
    LibraryHandle m_library = nullptr;
    std::u16string m_log;
    std::mutex m_logLock; // guards m_log; never held across a window call
    std::uint8_t m_channel = 0;
    bool m_jobOk = false; // job thread only
    std::uint8_t m_seq = 0;
    std::uint16_t m_rxAddr = 0;
    std::uint16_t m_devAddr = 0;
    std::uint8_t m_mode = 0;
    std::atomic<std::uint32_t> m_count{0};
    // m_worker: the job thread lives in the job's hub.
    std::atomic<bool> m_stop{false};
    std::uint64_t m_lfsr = 0;

    // Every text put into m_log since the job last emptied this list (replacements included,
    // an empty replacement left out), in order; guarded by m_logLock.
    std::vector<std::u16string> m_texts;
    // What the message view must show and has not yet shown: m_log's last kMaxLogUnits after
    // each append or replacement, oldest first. The one-slot m_status alone would lose a text
    // whose LogReady a later value replaces before the poller takes it; the poller shows these
    // before the request it takes, and at EndPoll. Bounded (Session.cpp); guarded by m_logLock.
    std::deque<std::u16string> m_unshownViews;
    DeviceReport m_report; // job thread only
    // The read-back's percentage for StatusCode::VerifyProgress; stored before the request.
    std::atomic<std::uint8_t> m_verifyPercent{0};
    // Set by the step under way (RunSteps clears both before each step); job thread only.
    std::optional<Reason> m_reason;          // as the step named it
    std::optional<CommFailure> m_failedCall; // the step's last comm call, when it failed
};

} // namespace kestrel
