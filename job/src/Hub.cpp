// The hub's handlers, job controller and status poller. Operator texts are UTF-8 literals
// converted once where they reach the window or m_log.
#include "kestrel/job/Hub.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <limits>
#include <system_error>
#include <vector>

#include "kestrel/base/Decimal.h"
#include "kestrel/firmware/ImageKeystream.h"
#include "kestrel/i18n/Translation.h"
#include "kestrel/link/WiredLink.h"
#include "kestrel/link/WirelessLink.h"

namespace kestrel {

namespace {

std::u16string u16(std::string_view utf8) { return Utf16FromUtf8(utf8); }

template <typename... Args>
std::u16string formatted(const char *format, Args... args) {
    char buffer[128];
    const int written = std::snprintf(buffer, sizeof buffer, format, args...);
    if (written < 0)
        return {};
    return u16(std::string_view(buffer, std::min<std::size_t>(std::size_t(written), sizeof buffer - 1)));
}

constexpr std::array<std::string_view, 9> kBaudTexts = {"600",   "1200",  "2400",  "4800",  "9600",
                                                        "19200", "38400", "57600", "115200"};
constexpr int kDefaultBaudSelection = 4; // "9600"

constexpr std::array<std::string_view, 26> kLanguageTexts = {
    trNoop("美国/美式键盘"),  trNoop("加拿大/法语"),   trNoop("荷兰/荷兰语"),     trNoop("西班牙语/国际"),
    trNoop("西班牙语/拉丁"),  trNoop("巴西/葡萄牙语"), trNoop("丹麦/丹麦语"),     trNoop("英格兰/英语"),
    trNoop("意大利"),         trNoop("法国/法语"),     trNoop("德国/德语"),       trNoop("挪威/北萨米语"),
    trNoop("瑞典/芬兰语"),    trNoop("斯洛伐克/标准"), trNoop("葡萄牙/葡萄牙语"), trNoop("捷克/捷克语"),
    trNoop("比利时/荷兰语"),  trNoop("土耳其/F"),      trNoop("土耳其/Q"),        trNoop("波兰/波兰语"),
    trNoop("瑞士/法语,德语"), trNoop("克罗地亚语"),    trNoop("匈牙利语"),        trNoop("日语"),
    trNoop("俄语"),           trNoop("阿拉伯语-埃及")};

constexpr int kDeviceIndexEntries = 9;

// Which flag of SetOptionsEnabled governs a control besides its mask bit.
enum class Gate { Panel, Edit };
struct OptionRule {
    int control;
    std::uint32_t maskBit; // 0: the control follows the panel flag alone
    Gate gate;
};
// The order in which the controls change matters to windows that redraw on each change.
constexpr std::array<OptionRule, 13> kOptionRules = {{
    {IDC_MODEL, 0x001, Gate::Panel},
    {IDC_CHANNEL, 0, Gate::Panel},
    {IDC_FREQ, 0x002, Gate::Edit},
    {IDC_BEEP_LEN, 0x004, Gate::Edit},
    {IDC_DATE, 0x008, Gate::Edit},
    {IDC_VERSION, 0x080, Gate::Edit},
    {IDC_IFACE, 0x010, Gate::Edit},
    {IDC_BAUD, 0x020, Gate::Edit},
    {IDC_LANG, 0x040, Gate::Edit},
    {IDC_FORCE, 0x800, Gate::Edit},
    {IDC_LONG_PRESS, 0x100, Gate::Edit},
    {IDC_CONFIG_ONLY, 0x200, Gate::Panel},
    {IDC_USE_DEFAULTS, 0x400, Gate::Panel},
}};

constexpr long kMinBeepHz = 50;
constexpr long kMaxBeepHz = 65535;
constexpr long kMaxBeepLengthMs = 2550;
constexpr std::size_t kMaxVersionUnits = 30;

constexpr std::uint32_t kWiredTimeOutMs = 500;
constexpr unsigned kPauseBetweenSessionsMs = 200;
constexpr unsigned kPauseAfterReceiverFailureMs = 500;
constexpr unsigned kPauseAfterDeviceFailureMs = 1000;
constexpr unsigned kDoneWaitSlices = 5;
constexpr unsigned kDoneWaitSliceMs = 200;
constexpr auto kPollPeriod = std::chrono::milliseconds(10);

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
constexpr std::array<Reaction, 8> kReactions = {{
    /* CheckReceiver     */ {true, true, false, nullptr, kPauseAfterReceiverFailureMs, Reason::ReceiverFailed},
    /* Handshake         */ {false, false, true, nullptr, 0, Reason::HandshakeFailed},
    /* CheckDeviceAnswer */ {false, false, false, kNoAnswerText, kDevicePause, Reason::NoAnswer},
    /* VersionGate       */ {false, false, false, nullptr, kDevicePause, Reason::GateRefused},
    /* EraseFlash        */ {false, false, false, kNoAnswerText, kDevicePause, Reason::EraseFailed},
    /* WriteImage        */ {false, false, false, kNoAnswerText, kDevicePause, Reason::WriteFailed},
    /* WriteConfigPage   */ {false, false, false, kNoAnswerText, kDevicePause, Reason::PageWriteFailed},
    /* FinishSession     */ {false, false, false, nullptr, 0, std::nullopt}, // its result is not examined
}};

constexpr const char *kStartCaption = trNoop("开始更新");
constexpr const char *kDamagedText = trNoop("本程序已损坏!");
constexpr const char *kStopCaption = trNoop("点击停止");

} // namespace

Hub::Hub(WindowSeam &window)
    : window_(window), models_(modelTable()), modelListAlwaysSelectable_(kestrel::modelListAlwaysSelectable()) {}

Hub::~Hub() {
    m_stop.store(true);
    if (m_worker.joinable())
        WaitForJob();
    if (m_library != nullptr)
        ReleaseLinkLibrary(m_link, m_library);
}

// --- Start-up -------------------------------------------------------------------------------

bool Hub::InitialiseControls(unsigned randomValue) {
    std::vector<std::u16string> names;
    for (const ModelRecord &row : models_)
        names.push_back(u16(tr(row.modelName)));
    window_.setListEntries(IDC_MODEL, names);
    window_.setSelection(IDC_MODEL, 0);

    SetOptionsEnabled(false, true);

    window_.setText(IDC_COUNT, formatted("%u", unsigned(m_count.load())));
    window_.setText(IDC_MSG_VIEW, u16(tr("加载完成\r\n")));

    std::vector<std::u16string> entries;
    for (std::string_view baud : kBaudTexts)
        entries.push_back(u16(baud));
    window_.setListEntries(IDC_BAUD, entries);
    window_.setSelection(IDC_BAUD, kDefaultBaudSelection);

    entries.clear();
    for (std::string_view language : kLanguageTexts)
        entries.push_back(u16(tr(language)));
    window_.setListEntries(IDC_LANG, entries);
    window_.setSelection(IDC_LANG, 0);

    window_.setText(IDC_BEEP_LEN, u16("100"));
    window_.setText(IDC_CHANNEL, formatted("%u", ReduceChannel(randomValue)));

    OnModelChange();

    const bool bound = LinkBound() || BindLinkLibrary();
    if (!bound)
        window_.messageBox(u16(tr("未发现comm.dll")), u"", MessageBoxKind::Ok);

    entries.clear();
    for (int n = 1; n <= kDeviceIndexEntries; ++n)
        entries.push_back(formatted(tr("第 %d 个"), n));
    window_.setListEntries(IDC_INDEX, entries);
    window_.setSelection(IDC_INDEX, 0);
    window_.setEnabled(IDC_INDEX, false);

    window_.setChecked(IDC_FORCE, true);
    window_.setEnabled(IDC_FORCE, false);
    window_.setChecked(IDC_CONFIG_ONLY, false);
    window_.setChecked(IDC_USE_DEFAULTS, true);
    return bound;
}

bool Hub::BindLinkLibrary() { return kestrel::BindLinkLibrary(m_link, m_library); }

bool Hub::BindLinkLibraryFrom(const char *fileName) {
    return kestrel::BindLinkLibraryFrom(fileName, m_link, m_library);
}

void Hub::UseLinkFunctions(const LinkFunctions &link) { m_link = link; }

bool Hub::LinkBound() const {
    const LinkFunctions &l = m_link;
    return l.OpenIndex && l.Close && l.SetSndTimeOut && l.SetRcvTimeOut && l.SndData && l.RcvData && l.SetRep &&
           l.GetRep && l.GetErrorCode;
}

unsigned Hub::ReduceChannel(unsigned randomValue) {
    unsigned n = randomValue % 256;
    if (n > 80)
        n -= 80 * ((n - 81) / 80 + 1);
    return n;
}

// --- Option panel ---------------------------------------------------------------------------

bool Hub::MaskAllows(std::uint32_t optionMask, int control) {
    for (const OptionRule &rule : kOptionRules) {
        if (rule.control == control)
            return rule.maskBit == 0 || (optionMask & rule.maskBit) != 0;
    }
    return true; // not an option control: the mask says nothing about it
}

bool Hub::MaskAllows(int control) {
    return MaskAllows(selectedModelRow().optionMask, control) || (control == IDC_MODEL && modelListAlwaysSelectable_);
}

void Hub::SetOptionsEnabled(bool edit, bool panel) {
    const std::uint32_t mask = selectedModelRow().optionMask;
    for (const OptionRule &rule : kOptionRules) {
        const bool allowed = MaskAllows(mask, rule.control) ||
                             (rule.control == IDC_MODEL && modelListAlwaysSelectable_);
        window_.setEnabled(rule.control, allowed && (rule.gate == Gate::Panel ? panel : edit));
    }
}

void Hub::OnModelChange() {
    const ModelRecord &row = selectedModelRow();
    window_.setText(IDC_VERSION, u16(row.defaultVersionText));

    std::vector<std::u16string> interfaces;
    for (std::string_view name : row.interfaceNames) {
        if (name.empty())
            break;
        interfaces.push_back(u16(tr(name)));
    }
    window_.setListEntries(IDC_IFACE, interfaces);
    window_.setSelection(IDC_IFACE, row.defaultInterface);

    window_.setText(IDC_MSG_VIEW, u16(tr(row.selectPrompt)));
    window_.setText(IDC_DATE, u16(row.defaultDate));

    if (row.linkMode == std::uint32_t(LinkMode::Wireless)) {
        window_.setVisible(IDC_CHANNEL, true);
        if (row.oneDigitChannel) {
            const auto lowByte = static_cast<std::uint8_t>(DecimalValue(window_.text(IDC_CHANNEL)));
            window_.setText(IDC_CHANNEL, formatted("%u", unsigned(lowByte % 10)));
        }
    } else {
        window_.setVisible(IDC_CHANNEL, false);
    }

    window_.setText(IDC_FREQ, formatted("%d", int(row.defaultBeepHz)));
}

void Hub::OnUseDefaults() { SetOptionsEnabled(!window_.checked(IDC_USE_DEFAULTS), true); }

void Hub::OnClearCount() {
    if (!window_.messageBox(u16(tr("确认清零？")), u16(tr("警告!")), MessageBoxKind::YesNo))
        return;
    m_count.store(0);
    window_.setText(IDC_COUNT, u"0");
}

// --- Settings check -------------------------------------------------------------------------

long Hub::DecimalValue(std::u16string_view text) { return readDecimal(text); }

std::uint32_t Hub::ParseHexText(std::u16string_view text) {
    std::uint32_t value = 0;
    for (char16_t c : text) {
        value <<= 4;
        if (c >= u'0' && c <= u'9')
            value += std::uint32_t(c - u'0');
        else if (c >= u'a' && c <= u'f')
            value += std::uint32_t(c - u'a' + 10);
        else if (c >= u'A' && c <= u'F')
            value += std::uint32_t(c - u'A' + 10);
        else
            return 0xFFFFFFFFu;
    }
    return value;
}

bool Hub::CheckAndApplySettings(bool checkOnly, ConfigPage *page, const SetterRow *row) {
    if (!checkOnly && page != nullptr && row != nullptr)
        return CaptureSettings(*page, *row);
    return CheckSettings();
}

bool Hub::CheckSettings() { return acceptSettings(nullptr, nullptr); }

bool Hub::CaptureSettings(ConfigPage &page, const SetterRow &row) { return acceptSettings(&page, &row); }

bool Hub::acceptSettings(ConfigPage *page, const SetterRow *row) {
    const char *refusal = settingsRefusal(page, row);
    if (refusal == nullptr)
        return true;
    window_.messageBox(u16(refusal), u"", MessageBoxKind::Ok);
    return false;
}

const char *Hub::settingsRefusal(ConfigPage *page, const SetterRow *row) {
    const bool apply = page != nullptr && row != nullptr;

    const std::u16string frequencyText = window_.text(IDC_FREQ);
    if (frequencyText.empty())
        return tr("请设置声音频率");
    const long frequency = DecimalValue(frequencyText);
    if (frequency < kMinBeepHz || frequency > kMaxBeepHz)
        return tr("声音频率无效");

    const std::u16string lengthText = window_.text(IDC_BEEP_LEN);
    if (lengthText.empty())
        return tr("请设置声音长度");
    const long lengthMs = DecimalValue(lengthText);
    if (lengthMs > kMaxBeepLengthMs)
        return tr("声音长度不能超过2550");

    if (apply) {
        if (row->setBeep)
            row->setBeep(*page, std::uint16_t(frequency), std::uint8_t(lengthMs / 10));
        const std::uint32_t date = ParseHexText(window_.text(IDC_DATE));
        if (row->setDate)
            row->setDate(*page, date);
        const int interfaceIndex = window_.selection(IDC_IFACE);
        if (row->setInterface)
            row->setInterface(*page, std::uint8_t(interfaceIndex));
        const int baudIndex = window_.selection(IDC_BAUD);
        if (row->setBaud)
            row->setBaud(*page, std::uint8_t(baudIndex));
        const int languageIndex = window_.selection(IDC_LANG);
        if (row->setLanguage)
            row->setLanguage(*page, std::uint8_t(languageIndex));
    }

    const std::u16string version = window_.text(IDC_VERSION);
    if (version.size() > kMaxVersionUnits)
        return tr("此软件最大支持30个字符\r\n特殊需求请与我司联系");
    if (version.empty())
        return tr("版本号空");
    std::array<std::uint8_t, kMaxVersionUnits> versionBytes{};
    for (std::size_t i = 0; i < version.size(); ++i) {
        if (version[i] > 0xFF)
            return tr("版本号中有非法字符");
        versionBytes[i] = std::uint8_t(version[i]);
    }

    if (!apply)
        return nullptr;
    if (row->setVersionText)
        row->setVersionText(*page, versionBytes.data(), std::uint8_t(version.size()));
    const bool longPress = window_.checked(IDC_LONG_PRESS);
    if (row->setLongPress)
        row->setLongPress(*page, longPress ? 1u : 0u);
    return nullptr;
}

// --- Job control ----------------------------------------------------------------------------

bool Hub::JobRunning() const { return jobRunning_.load(); }

StartOutcome Hub::OnStartStop() {
    if (JobRunning()) {
        RequestStop(JobEndReason::Stopped);
        return {StartResult::StopRequested, {}};
    }
    if (!LinkBound()) {
        const std::u16string text = u16(tr("未发现comm.dll"));
        endWith(JobEndReason::NoComm, text);
        return {StartResult::NoComm, text};
    }
    if (const char *refusal = settingsRefusal(nullptr, nullptr)) {
        window_.messageBox(u16(refusal), u"", MessageBoxKind::Ok);
        endWith(JobEndReason::Refused, u16(refusal));
        return {StartResult::Refused, u16(refusal)};
    }
    SetOptionsEnabled(false, false);
    m_stop.store(false);
    if (m_worker.joinable())
        m_worker.join(); // an ended job: only its last return remains
    // The caption changes before the thread exists, so a job that ends at once (no receiver)
    // cannot have its "start" caption overwritten by this one.
    window_.setText(IDC_START, u16(tr(kStopCaption)));
    {
        std::lock_guard lock(outcomeLock_);
        stopReason_ = JobEndReason::None;
        jobEnd_ = {};
    }
    std::future<bool> intact = catalogueChecked_.emplace().get_future();
    jobRunning_.store(true);
    try {
        m_worker = std::thread([this] { JobThread(); });
    } catch (const std::system_error &) {
        catalogueChecked_.reset();
        jobRunning_.store(false);
        window_.setText(IDC_START, u16(tr(kStartCaption)));
        SetOptionsEnabled(!useDefaultsChecked(), true);
        const std::u16string text = u16("the job thread could not be started");
        endWith(JobEndReason::Failure, text);
        return {StartResult::Refused, text};
    }
    if (!intact.get())
        return {StartResult::Damaged, u16(tr(kDamagedText))};
    return {StartResult::Started, {}};
}

void Hub::RequestStop(JobEndReason why) {
    {
        std::lock_guard lock(outcomeLock_);
        if (stopReason_ == JobEndReason::None)
            stopReason_ = why;
    }
    m_stop.store(true);
}

void Hub::stopOnFailure() { RequestStop(JobEndReason::Failure); }

JobEnd Hub::lastJobEnd() {
    std::lock_guard lock(outcomeLock_);
    return jobEnd_;
}

void Hub::endWith(JobEndReason reason, std::u16string text) {
    std::lock_guard lock(outcomeLock_);
    jobEnd_ = {reason, std::move(text)};
}

void Hub::setOutcomeListener(std::function<bool(const DeviceOutcome &)> listener) {
    outcomeListener_ = std::move(listener);
}

bool Hub::RequestClose() {
    RequestStop(JobEndReason::Stopped);
    return !JobRunning();
}

bool Hub::FinishClose() {
    if (JobRunning())
        return false;
    if (m_worker.joinable())
        m_worker.join();
    ReleaseLinkLibrary(m_link, m_library);
    return true;
}

void Hub::WaitForJob() {
    std::unique_lock lock(jobEndLock_);
    jobEndSignal_.wait(lock, [this] { return !jobRunning_.load(); });
    lock.unlock();
    if (m_worker.joinable() && m_worker.get_id() != std::this_thread::get_id())
        m_worker.join();
}

bool Hub::WaitForJobFor(std::chrono::milliseconds timeout) {
    std::unique_lock lock(jobEndLock_);
    if (!jobEndSignal_.wait_for(lock, timeout, [this] { return !jobRunning_.load(); }))
        return false;
    lock.unlock();
    if (m_worker.joinable() && m_worker.get_id() != std::this_thread::get_id())
        m_worker.join();
    return true;
}

void Hub::endJob() {
    {
        std::lock_guard lock(jobEndLock_);
        jobRunning_.store(false);
    }
    jobEndSignal_.notify_all();
    window_.jobEnded();
}

unsigned Hub::JobThread() {
    m_jobOk = true;
    sessionsInJob_ = 0;
    keepFailure_.clear();
    const bool intact = imageCheck_ ? imageCheck_() : verifyImageTable();
    if (catalogueChecked_) {
        catalogueChecked_->set_value(intact);
        catalogueChecked_.reset();
    }
    if (!intact) {
        // The window stays as it is while running: nothing the catalogue holds can be trusted.
        window_.setText(IDC_MSG_VIEW, u16(tr(kDamagedText)));
        endWith(JobEndReason::Damaged, u16(tr(kDamagedText)));
        endJob();
        return 0;
    }

    {
        std::lock_guard lock(m_logLock);
        m_unshownViews.clear(); // left by sessions run without a poller: not this job's
    }
    devicesDone_.store(0); // the poller, not yet started, has shown none of this job's
    m_status.store(StatusCode::JobPromptReq);
    std::thread poller;
    pollerRunning_.store(true);
    try {
        poller = std::thread([this] {
            if (pollerStart_)
                pollerStart_();
            StatusPoller();
        });
    } catch (const std::system_error &) {
        pollerRunning_.store(false);
        stopOnFailure(); // no display, no job
    }
    m_mode = static_cast<std::uint8_t>(selectedModelRow().linkMode);

    while (!m_stop.load()) {
        RunDeviceSession();
        pause(kPauseBetweenSessionsMs);
    }

    m_status.store(StatusCode::EndPoll);
    if (poller.joinable())
        poller.join();
    pollerRunning_.store(false);

    {
        std::lock_guard lock(outcomeLock_);
        if (!keepFailure_.empty()) {
            jobEnd_ = {JobEndReason::Failure, keepFailure_};
        } else if (stopReason_ != JobEndReason::None && stopReason_ != JobEndReason::Failure) {
            jobEnd_ = {stopReason_, {}};
        } else {
            std::lock_guard logLock(m_logLock);
            jobEnd_ = {JobEndReason::Failure, m_log}; // the message the job stopped on
        }
    }

    if (m_jobOk)
        OnModelChange();
    window_.setText(IDC_START, u16(tr(kStartCaption)));
    SetOptionsEnabled(!useDefaultsChecked(), true);
    endJob();
    return 0;
}

void Hub::AppendFoundLine() {
    if (mode() == LinkMode::Wired)
        appendLog(std::string_view(tr("发现设备\r\n")));
}

void Hub::RunDeviceSession() {
    if (!LinkBound())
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
        steps = wiredSteps_ ? wiredSteps_ : &wiredSteps();
    } else if (mode() == LinkMode::Wireless) {
        if (m_link.OpenIndex(kReceiverVendorId, kReceiverProductId, index) == 0) {
            m_link.Close();
            m_jobOk = false;
            replaceLog(std::string_view(tr("请先连接dongle到电脑")));
            stopOnFailure();
            return;
        }
        steps = wirelessSteps_ ? wirelessSteps_ : &wirelessSteps();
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
    AppendFoundLine();

    DeviceOutcome outcome;
    const std::optional<StepFailure> failed = RunSteps(*steps, *this);
    // The session ends with its last step; the job's pauses that follow are not the device's.
    outcome.ended = std::chrono::system_clock::now();
    outcome.duration = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                             startedAt);
    if (failed) {
        StepFailure failure = *failed;
        // A stop during the device search found no device: no record.
        const bool searchStopped = failure.step == SessionStep::CheckReceiver && m_stop.load();
        if (failure.call && outcomeListener_ && !searchStopped) {
            // Asked before Close, which starts a new record.
            outcome.systemError = SystemErrorOf(m_link.GetErrorCode());
        }
        react(failure);
        // The system failed the step's last transfer: the device left the bus (the receiver's
        // own failures keep their reasons).
        if (outcome.systemError && IsSystemCode(outcome.systemError->code) &&
            failure.step != SessionStep::CheckReceiver && failure.reason &&
            ReasonOf(*failure.reason).result == SessionResult::Failed)
            failure.reason = Reason::Unplugged;
        if (!searchStopped) {
            outcome.failure = failure;
            if (!reportOutcome(outcome))
                stopOnFailure();
        }
        return;
    }

    outcome.counted = true;
    outcome.count = m_count.load() + 1;
    if (!reportOutcome(outcome)) {
        // Never a counted device without its record.
        stopOnFailure();
        m_status.store(StatusCode::JobPromptReq);
        m_link.Close();
        return;
    }
    m_count.fetch_add(1);
    devicesDone_.fetch_add(1);
    m_status.store(StatusCode::DeviceDone);
    unsigned slice = 0;
    for (; slice < kDoneWaitSlices && !m_stop.load(); ++slice)
        pause(kDoneWaitSliceMs);
    if (slice == 0)
        awaitPollerTaking(StatusCode::DeviceDone);
    m_status.store(StatusCode::JobPromptReq);
    m_link.Close();
}

void Hub::react(StepFailure &failure) {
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

bool Hub::reportOutcome(DeviceOutcome &outcome) {
    ++sessionsInJob_;
    if (!outcomeListener_)
        return true;
    const ModelRecord &model = selectedModelRow();
    outcome.session = sessionsInJob_;
    outcome.modelRow = selectedModel();
    outcome.modelName = model.modelName;
    outcome.link = mode();
    outcome.configOnly = configOnlyChecked();
    outcome.reported = m_report;
    if (mode() == LinkMode::Wireless && m_report.identityRead)
        outcome.identity = m_devId;
    if (outcome.counted && !outcome.configOnly) {
        const ImageRecord &image = selectedImage();
        outcome.firmwareBytes = ImageStream(image, mode()).firmwareEnd();
        outcome.firmwareCrc = firmwareCrc(image, mode());
    }
    awaitPollerPass();
    {
        std::lock_guard lock(m_logLock);
        outcome.texts = m_texts;
    }
    if (!outcome.counted)
        outcome.count = m_count.load();
    if (outcomeListener_(outcome))
        return true;
    std::lock_guard lock(outcomeLock_);
    keepFailure_ = u16("the record of a device session could not be kept");
    return false;
}

// The poller shows what a session left pending within one of its periods; a record that
// follows the session's texts waits for that (bounded: the poller may have failed to start).
void Hub::awaitPollerPass() {
    if (!pollerRunning_.load())
        return;
    const unsigned start = pollerPasses_.load();
    const auto deadline = std::chrono::steady_clock::now() + 50 * kPollPeriod;
    while (pollerPasses_.load() - start < 2 && pollerRunning_.load() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(kPollPeriod / 10);
}

// The CRC of the deciphered firmware range, once per image and link mode: the stream is
// deciphered piece by piece, never into a buffer of the whole image.
std::uint32_t Hub::firmwareCrc(const ImageRecord &image, LinkMode link) {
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

// --- Status poller --------------------------------------------------------------------------

// A stop request cuts the wait after a device short, and the job prompt stored next would
// replace the device-done request before the poller showed the count of a counted device.
// Gives the poller a few of its periods to take the request; bounded, as the poller may have
// failed to start.
void Hub::awaitPollerTaking(std::uint8_t request) {
    const auto deadline = std::chrono::steady_clock::now() + 50 * kPollPeriod;
    while (m_status.load() == request && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(kPollPeriod / 4);
}

// Takes the message view's unshown texts and the request in the slot together: every text
// taken was then stored before the value read (Session stores LogReady under the same lock).
std::uint8_t Hub::takeUnshownViews(std::deque<std::u16string> &views) {
    std::lock_guard lock(m_logLock);
    views.swap(m_unshownViews);
    if (!views.empty() && m_log.size() > kMaxLogUnits)
        m_log.erase(0, m_log.size() - kMaxLogUnits); // shown cut: kept cut
    return m_status.load();
}

void Hub::showViews(const std::deque<std::u16string> &views) {
    for (const std::u16string &view : views) {
        window_.setText(IDC_MSG_VIEW, view);
        window_.scrollToLastLine(IDC_MSG_VIEW);
    }
}

void Hub::showDeviceDone() {
    window_.setText(IDC_COUNT, formatted("%u", unsigned(m_count.load())));
    window_.setText(IDC_MSG_VIEW, formatted(tr("共更新%u个设备\r\n"), unsigned(m_count.load())));
}

unsigned Hub::StatusPoller() {
    std::uint8_t lastProgressShown = StatusCode::Idle; // no progress value: the first 0 shows
    unsigned devicesShown = 0; // of this job's done requests (the job may be ahead of a late start)
    std::deque<std::u16string> views;
    for (;;) {
        views.clear();
        const std::uint8_t value = takeUnshownViews(views);
        // The texts first: they were stored before the value (a late pass shows them all).
        showViews(views);
        // The prompt and the end come after a device's done request: one they replaced before
        // it was taken is shown now, so the count box is never left behind.
        if ((value == StatusCode::JobPromptReq || value >= StatusCode::EndPoll) &&
            devicesDone_.load() != devicesShown) {
            devicesShown = devicesDone_.load();
            showDeviceDone();
        }
        if (value >= StatusCode::EndPoll)
            break;
        if (value <= 100) {
            if (value != lastProgressShown) {
                lastProgressShown = value;
                window_.setText(IDC_MSG_VIEW, formatted(tr("当前进度 %u%%"), unsigned(value)));
            }
        } else {
            switch (value) {
            case StatusCode::DeviceDone:
                devicesShown = devicesDone_.load();
                showDeviceDone();
                break;
            case StatusCode::JobPromptReq:
                window_.setText(IDC_MSG_VIEW, u16(tr(selectedModelRow().jobPrompt)));
                break;
            default: // LogReady: its texts were shown above
                break;
            }
            // A request stored while this one was handled must survive for the next pass (a
            // text stored meanwhile waits in the queue whatever the slot then holds).
            std::uint8_t handled = value;
            m_status.compare_exchange_strong(handled, StatusCode::Idle);
        }
        pollerPasses_.fetch_add(1);
        if (pollSleep_)
            pollSleep_();
        else
            std::this_thread::sleep_for(kPollPeriod);
    }
    return 0;
}

// --- Seams and Session reads ----------------------------------------------------------------

void Hub::setPauseFunction(std::function<void(unsigned)> pauseFunction) { pause_ = std::move(pauseFunction); }
void Hub::setPollSleepFunction(std::function<void()> pollSleep) { pollSleep_ = std::move(pollSleep); }
void Hub::setPollerStartFunction(std::function<void()> pollerStart) { pollerStart_ = std::move(pollerStart); }
void Hub::setModelTable(std::span<const ModelRecord> rows, bool modelListAlwaysSelectable) {
    if (rows.empty())
        return;
    models_ = rows;
    modelListAlwaysSelectable_ = modelListAlwaysSelectable;
}
void Hub::setLinkSteps(const LinkSteps *wired, const LinkSteps *wireless) {
    wiredSteps_ = wired;
    wirelessSteps_ = wireless;
}
void Hub::setImageTableCheck(std::function<bool()> check) { imageCheck_ = std::move(check); }

int Hub::selectedModel() { return window_.selection(IDC_MODEL); }
bool Hub::forceUpgradeChecked() { return window_.checked(IDC_FORCE); }
bool Hub::configOnlyChecked() { return window_.checked(IDC_CONFIG_ONLY); }
bool Hub::useDefaultsChecked() { return window_.checked(IDC_USE_DEFAULTS); }
std::u16string Hub::channelText() { return window_.text(IDC_CHANNEL); }
int Hub::deviceIndexSelection() { return window_.selection(IDC_INDEX); }

void Hub::applySettings(ConfigPage &page, const SetterRow &row) { CaptureSettings(page, row); }

void Hub::pause(unsigned milliseconds) {
    if (pause_)
        pause_(milliseconds);
    else
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

} // namespace kestrel
