// The hub's start-up and job controller. Operator texts are UTF-8 literals converted once
// where they reach the window.
#include "kestrel/job/Hub.h"

#include <array>
#include <string_view>
#include <system_error>
#include <vector>

#include "OperatorText.h"
#include "kestrel/i18n/Translation.h"
#include "kestrel/job/Settings.h"

namespace kestrel {

namespace {

using jobtext::Formatted;
using jobtext::U16;

// The list position, not the rate, is what a capture later hands to setBaud as one byte, so
// reordering or inserting entries changes what is written to the page.
constexpr std::array<std::string_view, 9> kBaudTexts = {"600",   "1200",  "2400",  "4800",  "9600",
                                                        "19200", "38400", "57600", "115200"};
constexpr int kDefaultBaudSelection = 4; // "9600"

// As with the baud list, the position is the value that reaches setLanguage. The texts are only
// marked here; tr() translates them when the list is filled.
constexpr std::array<std::string_view, 26> kLanguageTexts = {
    trNoop("美国/美式键盘"),  trNoop("加拿大/法语"),   trNoop("荷兰/荷兰语"),     trNoop("西班牙语/国际"),
    trNoop("西班牙语/拉丁"),  trNoop("巴西/葡萄牙语"), trNoop("丹麦/丹麦语"),     trNoop("英格兰/英语"),
    trNoop("意大利"),         trNoop("法国/法语"),     trNoop("德国/德语"),       trNoop("挪威/北萨米语"),
    trNoop("瑞典/芬兰语"),    trNoop("斯洛伐克/标准"), trNoop("葡萄牙/葡萄牙语"), trNoop("捷克/捷克语"),
    trNoop("比利时/荷兰语"),  trNoop("土耳其/F"),      trNoop("土耳其/Q"),        trNoop("波兰/波兰语"),
    trNoop("瑞士/法语,德语"), trNoop("克罗地亚语"),    trNoop("匈牙利语"),        trNoop("日语"),
    trNoop("俄语"),           trNoop("阿拉伯语-埃及")};

constexpr int kDeviceIndexEntries = 9;

constexpr unsigned kPauseBetweenSessionsMs = 200;

constexpr const char *kStartCaption = trNoop("开始更新");
constexpr const char *kDamagedText = trNoop("本程序已损坏!");
constexpr const char *kStopCaption = trNoop("点击停止");

} // namespace

// poller_ is built on session_, so the session can be told of its poller only once both exist. The
// failure callback captures this and lets a session stop the job without knowing the hub.
Hub::Hub(WindowSeam &window) : window_(window), panel_(window), session_(window), poller_(session_, window) {
    session_.attachPoller(&poller_);
    session_.setFailureStop([this] { stopOnFailure(); });
}

// The order matters: the stop flag lets the job loop finish, the wait joins the thread, and only
// then is the library released, because the job may still be calling into it.
Hub::~Hub() {
    session_.m_stop.store(true);
    if (worker_.joinable())
        waitForJob();
    // useLinkFunctions sets the link without loading a library, so there may be nothing to
    // release.
    if (session_.m_library != nullptr)
        ReleaseLinkLibrary(session_.m_link, session_.m_library);
}

// --- Start-up -------------------------------------------------------------------------------

bool Hub::initialiseControls(unsigned randomValue) {
    // Names are listed in row order, because the panel uses the list selection directly as the row
    // index.
    std::vector<std::u16string> names;
    for (const ModelRecord &row : panel_.rows())
        names.push_back(U16(tr(row.modelName)));
    window_.setListEntries(IDC_MODEL, names);
    // A selection has to follow the filling of its list: MemoryWindow, for one, drops the
    // selection when entries are set and checks an index against them.
    window_.setSelection(IDC_MODEL, 0);

    // Edit controls start disabled, which agrees with IDC_USE_DEFAULTS being ticked further down.
    SetOptionsEnabled(false, true);

    window_.setText(IDC_COUNT, Formatted("%u", unsigned(count())));
    window_.setText(IDC_MSG_VIEW, U16(tr("加载完成\r\n")));

    std::vector<std::u16string> entries;
    for (std::string_view baud : kBaudTexts)
        entries.push_back(U16(baud));
    window_.setListEntries(IDC_BAUD, entries);
    window_.setSelection(IDC_BAUD, kDefaultBaudSelection);

    entries.clear();
    for (std::string_view language : kLanguageTexts)
        entries.push_back(U16(tr(language)));
    window_.setListEntries(IDC_LANG, entries);
    window_.setSelection(IDC_LANG, 0);

    window_.setText(IDC_BEEP_LEN, U16("100"));
    // The channel is written before the model change below, because a wireless one-digit model
    // reads this text back and keeps its last digit.
    window_.setText(IDC_CHANNEL, Formatted("%u", reduceChannel(randomValue)));

    OnModelChange();

    // Link functions supplied beforehand make loading unnecessary. A failed binding does not cut
    // the set-up short: the remaining controls are still filled, and the result tells the caller.
    const bool bound = linkBound() || BindLinkLibrary();
    if (!bound)
        window_.messageBox(U16(tr("未发现comm.dll")), u"", MessageBoxKind::Ok);

    entries.clear();
    // Labels count from 1 while selections count from 0, so selection 0 shows number 1.
    for (int n = 1; n <= kDeviceIndexEntries; ++n)
        entries.push_back(Formatted(tr("第 %d 个"), n));
    window_.setListEntries(IDC_INDEX, entries);
    window_.setSelection(IDC_INDEX, 0);
    window_.setEnabled(IDC_INDEX, false);

    window_.setChecked(IDC_FORCE, true);
    window_.setEnabled(IDC_FORCE, false);
    window_.setChecked(IDC_CONFIG_ONLY, false);
    window_.setChecked(IDC_USE_DEFAULTS, true);
    return bound;
}

// The namespace qualifier is needed: inside the class the bare name finds this member, which takes
// no arguments, and hides the free function.
bool Hub::BindLinkLibrary() { return kestrel::BindLinkLibrary(session_.m_link, session_.m_library); }

bool Hub::bindLinkLibraryFrom(const char *fileName) {
    return kestrel::BindLinkLibraryFrom(fileName, session_.m_link, session_.m_library);
}

void Hub::useLinkFunctions(const LinkFunctions &link) { session_.m_link = link; }

bool Hub::linkBound() const { return session_.linkBound(); }

bool Hub::libraryLoaded() const { return session_.m_library != nullptr; }

// Folds any number into 0 to 80. The low eight bits are kept, then enough eighties are taken off
// to land in 1 to 80: 81 gives 1, 160 gives 80, and 255 loses 240 and gives 15. Zero comes out
// only for multiples of 256.
unsigned Hub::reduceChannel(unsigned randomValue) {
    unsigned n = randomValue % 256;
    if (n > 80)
        n -= 80 * ((n - 81) / 80 + 1);
    return n;
}

void Hub::OnClearCount() {
    if (!window_.messageBox(U16(tr("确认清零？")), U16(tr("警告!")), MessageBoxKind::YesNo))
        return;
    session_.m_count.store(0);
    window_.setText(IDC_COUNT, u"0");
}

bool Hub::checkSettings() { return CheckWindowSettings(window_); }

// Returns a copy made under the log's lock, so the caller can use it while a job goes on writing.
std::u16string Hub::logText() {
    std::lock_guard lock(session_.m_logLock);
    return session_.m_log;
}

// --- Job control ----------------------------------------------------------------------------

bool Hub::jobRunning() const { return jobRunning_.load(); }

// One button serves both ways: with a job running it asks for a stop and returns without waiting,
// otherwise it checks the link and settings and starts the thread. A start returns only after the
// job thread has reported on the image table.
StartOutcome Hub::OnStartStop() {
    if (jobRunning()) {
        requestStop(JobEndReason::Stopped);
        return {StartResult::StopRequested, {}};
    }
    if (!linkBound()) {
        const std::u16string text = U16(tr("未发现comm.dll"));
        endWith(JobEndReason::NoComm, text);
        return {StartResult::NoComm, text};
    }
    if (const auto refusal = SettingsRefusal(ReadSettings(window_, false))) {
        const std::u16string text = U16(tr(*refusal));
        window_.messageBox(text, u"", MessageBoxKind::Ok);
        endWith(JobEndReason::Refused, text);
        return {StartResult::Refused, text};
    }
    SetOptionsEnabled(false, false);
    // The flag is still set from the previous job or from a stop request made while idle; left so,
    // the new job's loop would not run once.
    session_.m_stop.store(false);
    // Assigning to a std::thread that is still joinable terminates the program, so the old one has
    // to be joined first.
    if (worker_.joinable())
        worker_.join(); // an ended job: only its last return remains
    // The caption changes before the thread exists, so a job that ends at once (no receiver)
    // cannot have its "start" caption overwritten by this one.
    window_.setText(IDC_START, U16(tr(kStopCaption)));
    {
        std::lock_guard lock(outcomeLock_);
        // requestStop keeps the first reason it is given, so the last job's reason must be cleared
        // or it would be reported for this one.
        stopReason_ = JobEndReason::None;
        jobEnd_ = {};
    }
    // The promise must exist before the thread does, since the thread fulfils and then discards
    // it.
    std::future<bool> intact = catalogueChecked_.emplace().get_future();
    // Set before the thread is created; set afterwards, it could overwrite the false of a job that
    // had already ended.
    jobRunning_.store(true);
    try {
        worker_ = std::thread([this] { JobThread(); });
    } catch (const std::system_error &) {
        // No thread exists to undo the preparations, so the promise, running flag, caption and
        // controls are put back here.
        catalogueChecked_.reset();
        jobRunning_.store(false);
        window_.setText(IDC_START, U16(tr(kStartCaption)));
        SetOptionsEnabled(!useDefaultsChecked(), true);
        const std::u16string text = U16("the job thread could not be started");
        endWith(JobEndReason::Failure, text);
        return {StartResult::Refused, text};
    }
    // Blocks until JobThread delivers the check's result. On false the thread winds itself up and
    // records the end.
    if (!intact.get())
        return {StartResult::Damaged, U16(tr(kDamagedText))};
    return {StartResult::Started, {}};
}

// The first reason wins: if the operator stops the job and a failure follows, the end is still
// reported as Stopped. The reason is stored before the flag, so a loop that leaves because of this
// flag finds it in place.
void Hub::requestStop(JobEndReason why) {
    {
        std::lock_guard lock(outcomeLock_);
        if (stopReason_ == JobEndReason::None)
            stopReason_ = why;
    }
    session_.m_stop.store(true);
}

void Hub::stopOnFailure() { requestStop(JobEndReason::Failure); }

JobEnd Hub::lastJobEnd() {
    std::lock_guard lock(outcomeLock_);
    return jobEnd_;
}

void Hub::endWith(JobEndReason reason, std::u16string text) {
    std::lock_guard lock(outcomeLock_);
    jobEnd_ = {reason, std::move(text)};
}

void Hub::setOutcomeListener(std::function<bool(const DeviceOutcome &)> listener) {
    session_.setOutcomeListener(std::move(listener));
}

// Asks without waiting. On false the job is still running, and finishClose will refuse until it
// has ended.
bool Hub::requestClose() {
    requestStop(JobEndReason::Stopped);
    return !jobRunning();
}

bool Hub::finishClose() {
    if (jobRunning())
        return false;
    if (worker_.joinable())
        worker_.join();
    ReleaseLinkLibrary(session_.m_link, session_.m_library);
    return true;
}

// Waits for the running flag to drop, then joins. The thread id test matters when the call comes
// from the job thread itself, which cannot join itself.
void Hub::waitForJob() {
    std::unique_lock lock(jobEndLock_);
    jobEndSignal_.wait(lock, [this] { return !jobRunning_.load(); });
    lock.unlock();
    if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id())
        worker_.join();
}

// The timeout bounds the wait for the flag, not the join after it. On false the thread is left as
// it was, and the call can be repeated.
bool Hub::waitForJobFor(std::chrono::milliseconds timeout) {
    std::unique_lock lock(jobEndLock_);
    if (!jobEndSignal_.wait_for(lock, timeout, [this] { return !jobRunning_.load(); }))
        return false;
    lock.unlock();
    if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id())
        worker_.join();
    return true;
}

// The flag changes under jobEndLock_ so that a waiter between testing it and going to sleep cannot
// miss the signal.
void Hub::endJob() {
    {
        std::lock_guard lock(jobEndLock_);
        jobRunning_.store(false);
    }
    jobEndSignal_.notify_all();
    window_.jobEnded();
}

// The job from start to end: check the image table, start the poller, run sessions until m_stop is
// set, then record why it ended and restore the window. Each way out goes through endJob, which
// releases those waiting.
void Hub::JobThread() {
    session_.beginJob();
    const bool intact = imageCheck_ ? imageCheck_() : verifyImageTable();
    // OnStartStop is blocked on this value, so it is delivered before this method's own window
    // calls.
    if (catalogueChecked_) {
        catalogueChecked_->set_value(intact);
        catalogueChecked_.reset();
    }
    if (!intact) {
        // The window stays as it is while running: nothing the catalogue holds can be trusted.
        window_.setText(IDC_MSG_VIEW, U16(tr(kDamagedText)));
        endWith(JobEndReason::Damaged, U16(tr(kDamagedText)));
        endJob();
        return;
    }

    {
        std::lock_guard lock(session_.m_logLock);
        session_.m_unshownViews.clear(); // left by sessions run without a poller: not this job's
    }
    poller_.beginJob(); // the poller, not yet started, has shown none of this job's
    session_.m_status.store(StatusCode::JobPromptReq);
    // A failed start sets m_stop, so the loop below is skipped and the normal ending still runs.
    if (!poller_.start())
        stopOnFailure(); // no display, no job
    session_.m_mode = static_cast<std::uint8_t>(selectedModelRow().linkMode);

    while (!session_.m_stop.load()) {
        session_.run();
        session_.pause(kPauseBetweenSessionsMs);
    }

    poller_.end();

    {
        std::lock_guard lock(outcomeLock_);
        // A lost record outranks every other reason, even an operator's stop. A recorded failure,
        // or no reason at all, takes its text from the log.
        if (session_.recordLost()) {
            jobEnd_ = {JobEndReason::Failure, U16("the record of a device session could not be kept")};
        } else if (stopReason_ != JobEndReason::None && stopReason_ != JobEndReason::Failure) {
            jobEnd_ = {stopReason_, {}};
        } else {
            // Taken while outcomeLock_ is held; code needing both locks must keep this order or
            // risk a deadlock.
            std::lock_guard logLock(session_.m_logLock);
            jobEnd_ = {JobEndReason::Failure, session_.m_log}; // the message the job stopped on
        }
    }

    if (session_.m_jobOk)
        OnModelChange();
    window_.setText(IDC_START, U16(tr(kStartCaption)));
    SetOptionsEnabled(!useDefaultsChecked(), true);
    // Comes last, so that whoever sees the job as ended finds the caption and controls already
    // restored.
    endJob();
}

// --- Seams ----------------------------------------------------------------------------------

void Hub::setPauseFunction(std::function<void(unsigned)> pauseFunction) {
    session_.setPauseFunction(std::move(pauseFunction));
}
void Hub::setPollSleepFunction(std::function<void()> pollSleep) { poller_.setSleepFunction(std::move(pollSleep)); }
void Hub::setPollerStartFunction(std::function<void()> pollerStart) {
    poller_.setStartFunction(std::move(pollerStart));
}
// Both sides must work from the same rows. The panel keeps a view, not a copy, so the table has to
// outlive its use.
void Hub::setModelTable(std::span<const ModelRecord> rows, bool modelListAlwaysSelectable) {
    panel_.setModelTable(rows, modelListAlwaysSelectable);
    session_.setModelTable(rows);
}
void Hub::setLinkSteps(const LinkSteps *wired, const LinkSteps *wireless) { session_.setLinkSteps(wired, wireless); }
// Replaces verifyImageTable. The job thread reads it, so set it while no job runs.
void Hub::setImageTableCheck(std::function<bool()> check) { imageCheck_ = std::move(check); }

} // namespace kestrel
