// The status poller's loop and the job thread's waits on it.
#include "kestrel/job/StatusPoller.h"

#include <chrono>
#include <mutex>
#include <system_error>

#include "OperatorText.h"
#include "kestrel/i18n/Translation.h"

namespace kestrel {

namespace {

using jobtext::Formatted;
using jobtext::U16;

constexpr auto kPollPeriod = std::chrono::milliseconds(10);

} // namespace

StatusPoller::StatusPoller(Session &session, WindowSeam &window) : session_(session), window_(window) {}

StatusPoller::~StatusPoller() {
    if (thread_.joinable())
        end();
}

void StatusPoller::setSleepFunction(std::function<void()> sleep) { sleep_ = std::move(sleep); }
void StatusPoller::setStartFunction(std::function<void()> start) { start_ = std::move(start); }

bool StatusPoller::start() {
    running_.store(true);
    try {
        thread_ = std::thread([this] {
            if (start_)
                start_();
            run();
        });
    } catch (const std::system_error &) {
        running_.store(false);
        return false;
    }
    return true;
}

void StatusPoller::end() {
    session_.m_status.store(StatusCode::EndPoll);
    if (thread_.joinable())
        thread_.join();
    running_.store(false);
}

// The poller shows what a session left pending within one of its periods; a record that
// follows the session's texts waits for that (bounded: the poller may have failed to start).
void StatusPoller::awaitPass() {
    if (!running_.load())
        return;
    const unsigned start = passes_.load();
    const auto deadline = std::chrono::steady_clock::now() + 50 * kPollPeriod;
    while (passes_.load() - start < 2 && running_.load() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(kPollPeriod / 10);
}

// Takes the message view's unshown texts and the request in the slot together: every text
// taken was then stored before the value read (Session stores LogReady under the same lock).
std::uint8_t StatusPoller::takeUnshownViews(std::deque<std::u16string> &views) {
    std::lock_guard lock(session_.m_logLock);
    views.swap(session_.m_unshownViews);
    if (!views.empty() && session_.m_log.size() > kMaxLogUnits)
        session_.m_log.erase(0, session_.m_log.size() - kMaxLogUnits); // shown cut: kept cut
    return session_.m_status.load();
}

void StatusPoller::showViews(const std::deque<std::u16string> &views) {
    for (const std::u16string &view : views) {
        window_.setText(IDC_MSG_VIEW, view);
        window_.scrollToLastLine(IDC_MSG_VIEW);
    }
}

void StatusPoller::showDeviceDone() {
    window_.setText(IDC_COUNT, Formatted("%u", unsigned(session_.m_count.load())));
    window_.setText(IDC_MSG_VIEW, Formatted(tr("共更新%u个设备\r\n"), unsigned(session_.m_count.load())));
}

unsigned StatusPoller::run() {
    std::uint8_t lastProgressShown = StatusCode::Idle; // no progress value: the first 0 shows
    // The read-back's own line; any other request in between shows its 0 again.
    std::uint8_t lastVerifyShown = StatusCode::Idle;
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
        if (value == StatusCode::VerifyProgress) {
            // Kept in the slot, as a progress value is.
            const std::uint8_t percent = session_.m_verifyPercent.load();
            if (percent != lastVerifyShown) {
                lastVerifyShown = percent;
                window_.setText(IDC_MSG_VIEW, Formatted(tr("校验进度 %u%%"), unsigned(percent)));
            }
        } else if (value <= 100) {
            lastVerifyShown = StatusCode::Idle;
            if (value != lastProgressShown) {
                lastProgressShown = value;
                window_.setText(IDC_MSG_VIEW, Formatted(tr("当前进度 %u%%"), unsigned(value)));
            }
        } else {
            lastVerifyShown = StatusCode::Idle;
            switch (value) {
            case StatusCode::DeviceDone:
                devicesShown = devicesDone_.load();
                showDeviceDone();
                break;
            case StatusCode::JobPromptReq:
                window_.setText(IDC_MSG_VIEW, U16(tr(session_.selectedModelRecord().jobPrompt)));
                break;
            default: // LogReady: its texts were shown above
                break;
            }
            // A request stored while this one was handled must survive for the next pass (a
            // text stored meanwhile waits in the queue whatever the slot then holds).
            std::uint8_t handled = value;
            session_.m_status.compare_exchange_strong(handled, StatusCode::Idle);
        }
        passes_.fetch_add(1);
        if (sleep_)
            sleep_();
        else
            std::this_thread::sleep_for(kPollPeriod);
    }
    return 0;
}

} // namespace kestrel
