// One device session: the open, the steps, the reactions to a failed step and the record.
#include "kestrel/job/DeviceSession.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <thread>

#include "OperatorText.h"
#include "kestrel/firmware/ImageKeystream.h"
#include "kestrel/i18n/Translation.h"
#include "kestrel/job/Settings.h"
#include "kestrel/job/StatusPoller.h"
#include "kestrel/link/WiredLink.h"
#include "kestrel/link/WirelessLink.h"

namespace kestrel {

namespace {

using jobtext::U16;

constexpr std::uint32_t kWiredTimeOutMs = 500;
constexpr unsigned kPauseAfterReceiverFailureMs = 500;
constexpr unsigned kPauseAfterDeviceFailureMs = 1000;
constexpr unsigned kDoneWaitSlices = 5;
constexpr unsigned kDoneWaitSliceMs = 200;
constexpr auto kPollPeriod = std::chrono::milliseconds(10); // the poller's

constexpr std::uint8_t kRxAbortCommand = 0x07;

// What the job does when a step of a session fails; every failure closes the device.
struct Reaction {
    bool abortReceiver; // Wireless: send RxAbort to the receiver first
    bool stopJob;
    bool clearJobOk;
    const char *text; // replaces m_log; null: the step's own messages stay
    unsigned pauseMs;
    std::optional<Reason> reason; // the reason when the step named none
};
constexpr const char *kNoAnswerText = ReasonText::NoAnswer;
constexpr unsigned kDevicePause = kPauseAfterDeviceFailureMs;
constexpr std::array<Reaction, 10> kReactions = {{
    /* CheckReceiver     */ {true, true, false, nullptr, kPauseAfterReceiverFailureMs, Reason::ReceiverFailed},
    /* Handshake         */ {false, false, true, nullptr, 0, Reason::HandshakeFailed},
    /* CheckDeviceAnswer */ {false, false, false, kNoAnswerText, kDevicePause, Reason::NoAnswer},
    /* VersionGate       */ {false, false, false, nullptr, kDevicePause, Reason::GateRefused},
    /* EraseFlash        */ {false, false, false, kNoAnswerText, kDevicePause, Reason::EraseFailed},
    /* WriteImage        */ {false, false, false, kNoAnswerText, kDevicePause, Reason::WriteFailed},
    /* WriteConfigPage   */ {false, false, false, kNoAnswerText, kDevicePause, Reason::PageWriteFailed},
    /* FinishSession     */ {false, false, false, nullptr, 0, std::nullopt}, // its result is not examined
    /* VerifyWritten     */ {false, false, false, nullptr, kDevicePause, Reason::VerifyReadFailed},
    /* Inspect           */ {false, false, false, kNoAnswerText, kDevicePause, Reason::InspectReadFailed},
}};

} // namespace

DeviceSession::DeviceSession(WindowSeam &window) : window_(window), models_(ModelTable()) {}

void DeviceSession::setModelTable(std::span<const ModelRecord> rows) {
    if (!rows.empty())
        models_ = rows;
}
void DeviceSession::setLinkSteps(const LinkSteps *wired, const LinkSteps *wireless) {
    wiredSteps_ = wired;
    wirelessSteps_ = wireless;
}
void DeviceSession::setPauseFunction(std::function<void(unsigned)> pauseFunction) { pause_ = std::move(pauseFunction); }
void DeviceSession::setOutcomeListener(std::function<bool(const DeviceOutcome &)> listener) {
    outcomeListener_ = std::move(listener);
}
void DeviceSession::setFailureStop(std::function<void()> stop) { failureStop_ = std::move(stop); }

bool DeviceSession::linkBound() const {
    const LinkFunctions &l = m_link;
    return l.OpenIndex && l.Close && l.SetSndTimeOut && l.SetRcvTimeOut && l.SndData && l.RcvData && l.SetRep &&
           l.GetRep && l.GetErrorCode;
}

void DeviceSession::beginJob() {
    m_jobOk = true;
    inspected_.store(0);
    sessionsInJob_ = 0;
    recordLost_ = false;
}

void DeviceSession::stopOnFailure() {
    if (failureStop_)
        failureStop_();
    else
        m_stop.store(true);
}

void DeviceSession::appendFoundLine() {
    if (mode() == LinkMode::Wired)
        appendLog(std::string_view(tr("发现设备\r\n")));
}

void DeviceSession::run() {
    if (!linkBound())
        return;
    const LinkSteps *steps = nullptr;
    const auto index = std::uint32_t(1 + std::max(0, deviceIndexSelection()));
    if (mode() == LinkMode::Wired) {
        if (m_link.OpenIndex(kWiredVendorId, kWiredProductId, index) == 0) {
            m_link.Close();
            return;
        }
        m_link.SetSndTimeOut(kWiredTimeOutMs);
        m_link.SetRcvTimeOut(kWiredTimeOutMs);
        steps = wiredSteps_ ? wiredSteps_ : &WiredSteps();
    } else if (mode() == LinkMode::Wireless) {
        if (m_link.OpenIndex(kReceiverVendorId, kReceiverProductId, index) == 0) {
            m_link.Close();
            m_jobOk = false;
            replaceLog(std::string_view(tr("请先连接dongle到电脑")));
            stopOnFailure();
            return;
        }
        steps = wirelessSteps_ ? wirelessSteps_ : &WirelessSteps();
    } else {
        return;
    }

    const auto startedAt = std::chrono::steady_clock::now();
    {
        std::lock_guard lock(m_logLock);
        m_texts.clear();
    }
    m_report = {};
    replaceLog(std::u16string_view());
    appendFoundLine();

    DeviceOutcome outcome;
    std::optional<StepFailure> failed;
    if (inspect_)
        failed = RunInspection(*steps, *this, [this](Session &session) {
            return mode() == LinkMode::Wireless ? wireless::Inspect(session) : wired::Inspect(session);
        });
    else if (verify_)
        failed = RunSteps(*steps, *this, [this](Session &session) { return verifyWritten(session); });
    else
        failed = RunSteps(*steps, *this);
    // The session ends with its last step; the job's pauses that follow are not the device's.
    outcome.ended = std::chrono::system_clock::now();
    outcome.duration = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                             startedAt);
    if (failed) {
        StepFailure failure = *failed;
        // A stop during the device search found no device: no record.
        const bool searchStopped = failure.step == SessionStep::CheckReceiver && m_stop.load();
        if (failure.call && outcomeListener_ && !searchStopped) {
            // Asked before Close, which starts a new record (or by the runner, before a finish).
            outcome.systemError = SystemErrorOf(failure.errorCode ? *failure.errorCode : m_link.GetErrorCode());
        }
        react(failure);
        // The system failed the step's last transfer: the device left the bus (the receiver's
        // own failures keep their reasons, and a failed read-back its own, whose address the
        // operator was shown).
        if (outcome.systemError && IsSystemCode(outcome.systemError->code) &&
            failure.step != SessionStep::CheckReceiver && failure.step != SessionStep::VerifyWritten &&
            failure.reason && ReasonOf(*failure.reason).result == SessionResult::Failed)
            failure.reason = Reason::Unplugged;
        if (!searchStopped) {
            outcome.failure = failure;
            if (!reportOutcome(outcome))
                stopOnFailure();
        }
        return;
    }

    // A record that could not be kept: the job stops and the device goes without its wait.
    const auto endUnkept = [this] {
        stopOnFailure();
        m_status.store(StatusCode::JobPromptReq);
        m_link.Close();
    };
    if (inspect_) {
        // Reported, never counted; then the wait after a success, so the unit can go.
        outcome.inspected = true;
        if (!reportOutcome(outcome))
            return endUnkept();
        inspected_.fetch_add(1);
        for (unsigned slice = 0; slice < kDoneWaitSlices && !m_stop.load(); ++slice)
            pause(kDoneWaitSliceMs);
        m_status.store(StatusCode::JobPromptReq);
        m_link.Close();
        return;
    }

    outcome.counted = true;
    outcome.count = m_count.load() + 1;
    if (!reportOutcome(outcome))
        return endUnkept(); // never a counted device without its record
    m_count.fetch_add(1);
    if (poller_ != nullptr)
        poller_->deviceCounted();
    m_status.store(StatusCode::DeviceDone);
    unsigned slice = 0;
    for (; slice < kDoneWaitSlices && !m_stop.load(); ++slice)
        pause(kDoneWaitSliceMs);
    if (slice == 0)
        awaitTaking(StatusCode::DeviceDone);
    m_status.store(StatusCode::JobPromptReq);
    m_link.Close();
}

void DeviceSession::react(StepFailure &failure) {
    const Reaction &reaction = kReactions[static_cast<std::size_t>(failure.step)];
    if (!failure.reason)
        failure.reason = reaction.reason;
    if (reaction.abortReceiver && mode() == LinkMode::Wireless) {
        std::array<std::uint8_t, kFeatureReportBytes> abort{0x00, kRxAbortCommand};
        m_link.SetRep(abort.data(), std::uint32_t(abort.size()));
    }
    if (reaction.stopJob)
        stopOnFailure();
    if (reaction.clearJobOk)
        m_jobOk = false;
    if (reaction.text != nullptr)
        replaceLog(std::string_view(tr(reaction.text)));
    m_link.Close();
    if (reaction.pauseMs != 0)
        pause(reaction.pauseMs);
}

bool DeviceSession::reportOutcome(DeviceOutcome &outcome) {
    ++sessionsInJob_;
    if (!outcomeListener_)
        return true;
    const ModelRecord &model = selectedModelRecord();
    outcome.session = sessionsInJob_;
    outcome.modelRow = selectedModel();
    outcome.modelName = model.modelName;
    outcome.link = mode();
    outcome.configOnly = configOnlyChecked();
    outcome.reported = m_report;
    if (mode() == LinkMode::Wireless && m_report.identityRead)
        outcome.identity = m_devId;
    if (outcome.inspected && m_report.inspection) {
        const std::size_t row = selectedModelRecord().imageIndex;
        if (row < SetterTable().size())
            outcome.pageFields = DecodePageFields(SetterTable()[row], mode(), m_report.inspection->page);
    }
    // The firmware written, counted or not: a read-back that found a fault follows a whole write.
    const bool wroteAll = outcome.counted || (outcome.failure && outcome.failure->step == SessionStep::VerifyWritten);
    if (wroteAll && !outcome.configOnly) {
        const ImageRecord &image = selectedImage();
        outcome.firmwareBytes = ImageStream(image, mode()).firmwareEnd();
        outcome.firmwareCrc = firmwareCrc(image, mode());
    }
    if (poller_ != nullptr)
        poller_->awaitPass();
    {
        std::lock_guard lock(m_logLock);
        outcome.texts = m_texts;
    }
    if (!outcome.counted)
        outcome.count = m_count.load();
    if (outcomeListener_(outcome))
        return true;
    recordLost_ = true;
    return false;
}

// The CRC of the deciphered firmware range, once per image and link mode: the stream is
// deciphered piece by piece, never into a buffer of the whole image.
std::uint32_t DeviceSession::firmwareCrc(const ImageRecord &image, LinkMode link) {
    const auto key = std::make_pair(&image, link);
    if (const auto found = firmwareCrcs_.find(key); found != firmwareCrcs_.end())
        return found->second;
    ImageStream stream(image, link);
    std::array<std::uint8_t, 256> piece{};
    std::uint32_t crc = 0;
    for (std::uint32_t left = stream.firmwareEnd(); left > 0;) {
        const std::uint32_t n = std::min<std::uint32_t>(left, std::uint32_t(piece.size()));
        stream.nextBytes(piece.data(), n);
        crc = ImageCrc(piece.data(), n, crc);
        left -= n;
    }
    piece.fill(0);
    firmwareCrcs_.emplace(key, crc);
    return crc;
}

// A stop request cuts the wait after a device short, and the job prompt stored next would
// replace the device-done request before the poller showed the count of a counted device.
// Gives the poller a few of its periods to take the request; bounded, as the poller may have
// failed to start.
void DeviceSession::awaitTaking(std::uint8_t request) {
    const auto deadline = std::chrono::steady_clock::now() + 50 * kPollPeriod;
    while (m_status.load() == request && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(kPollPeriod / 4);
}

// The write's 100 is shown before the read-back's own progress line replaces it in the slot.
bool DeviceSession::verifyWritten(Session &session) {
    if (poller_ != nullptr)
        poller_->awaitPass();
    return mode() == LinkMode::Wireless ? wireless::VerifyWritten(session) : wired::VerifyWritten(session);
}

int DeviceSession::selectedModel() { return window_.selection(IDC_MODEL); }
bool DeviceSession::forceUpgradeChecked() { return window_.checked(IDC_FORCE); }
bool DeviceSession::configOnlyChecked() { return window_.checked(IDC_CONFIG_ONLY); }
bool DeviceSession::useDefaultsChecked() { return window_.checked(IDC_USE_DEFAULTS); }
std::u16string DeviceSession::channelText() { return window_.text(IDC_CHANNEL); }
int DeviceSession::deviceIndexSelection() { return window_.selection(IDC_INDEX); }

void DeviceSession::applySettings(ConfigPage &page, const SetterRow &row) { CaptureWindowSettings(window_, page, row); }

void DeviceSession::pause(unsigned milliseconds) {
    if (pause_)
        pause_(milliseconds);
    else
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

} // namespace kestrel
