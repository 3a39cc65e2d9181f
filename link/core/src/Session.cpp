#include "kestrel/link/Session.h"

#include <algorithm>

namespace kestrel {

namespace {

// Replacements a poller far behind has not shown (the job pauses between sessions, so this
// takes a poller stalled for many of them); beyond it the queue merges rather than grows.
constexpr std::size_t kMaxUnshownViews = 64;

// Queues m_log's state for the message view; the caller holds m_logLock. An append extends the
// newest unshown view (showing the longer text shows every appended text); a replacement
// queues a view of its own. LogReady is stored under the same lock, so a poller that takes the
// queue and reads m_status together knows every text it took was stored before the value.
void QueueView(Session &session, bool appended) {
    std::deque<std::u16string> &views = session.m_unshownViews;
    const std::u16string &log = session.m_log;
    std::u16string view = log.size() > kMaxLogUnits ? log.substr(log.size() - kMaxLogUnits) : log;
    if (appended && !views.empty()) {
        views.back() = std::move(view);
    } else {
        if (views.size() >= kMaxUnshownViews) {
            // The oldest view that the next one extends loses nothing when dropped; failing
            // that, the oldest goes.
            const auto extended = std::adjacent_find(
                views.begin(), views.end(),
                [](const std::u16string &older, const std::u16string &newer) { return newer.starts_with(older); });
            views.erase(extended != views.end() ? extended : views.begin());
        }
        views.push_back(std::move(view));
    }
    session.storeStatus(StatusCode::LogReady);
}

// The message view's text extended by `text` or replaced with it; a text that is not empty is
// kept for the session's record, and the view is queued for the poller.
void ChangeLog(Session &session, std::u16string_view text, bool append) {
    std::lock_guard<std::mutex> lock(session.m_logLock);
    if (append)
        session.m_log.append(text);
    else
        session.m_log.assign(text);
    if (!text.empty())
        session.m_texts.emplace_back(text);
    QueueView(session, append);
}

} // namespace

void Session::appendLog(std::u16string_view text) { ChangeLog(*this, text, true); }

void Session::appendLog(std::string_view utf8) { appendLog(std::u16string_view(Utf16FromUtf8(utf8))); }

void Session::replaceLog(std::u16string_view text) { ChangeLog(*this, text, false); }

void Session::replaceLog(std::string_view utf8) { replaceLog(std::u16string_view(Utf16FromUtf8(utf8))); }

bool Session::fail(Reason reason) {
    m_reason = reason;
    return false;
}

namespace {

std::uint32_t Noted(std::optional<CommFailure> &failedCall, CommCall call, std::uint32_t result) {
    if (result == 0)
        failedCall = CommFailure{call, result};
    else
        failedCall.reset();
    return result;
}

} // namespace

std::uint32_t Session::sndData(std::uint8_t *buffer, std::uint32_t length) {
    return Noted(m_failedCall, CommCall::SndData, m_link.SndData(buffer, length));
}
std::uint32_t Session::rcvData(std::uint8_t *buffer, std::uint32_t length) {
    return Noted(m_failedCall, CommCall::RcvData, m_link.RcvData(buffer, length));
}
std::uint32_t Session::setRep(std::uint8_t *buffer, std::uint32_t length) {
    return Noted(m_failedCall, CommCall::SetRep, m_link.SetRep(buffer, length));
}
std::uint32_t Session::getRep(std::uint8_t *buffer, std::uint32_t length) {
    return Noted(m_failedCall, CommCall::GetRep, m_link.GetRep(buffer, length));
}

std::span<const ModelRecord> Session::modelRows() { return ModelTable(); }

const ModelRecord &Session::selectedModelRecord() {
    const std::span<const ModelRecord> rows = modelRows();
    const int selection = selectedModel();
    if (selection >= 0 && static_cast<std::size_t>(selection) < rows.size())
        return rows[static_cast<std::size_t>(selection)];
    return rows[0];
}

const ImageRecord &Session::selectedImage() {
    const auto images = ImageTable();
    const std::size_t index = selectedModelRecord().imageIndex;
    return images[index < images.size() ? index : 0];
}

} // namespace kestrel
