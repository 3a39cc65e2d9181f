#include "kestrel/link/Session.h"

namespace kestrel {

void Session::appendLog(std::u16string_view text) {
    {
        std::lock_guard<std::mutex> lock(m_logLock);
        m_log.append(text);
        if (!text.empty())
            m_texts.emplace_back(text);
    }
    storeStatus(StatusCode::LogReady);
}

void Session::appendLog(std::string_view utf8) { appendLog(std::u16string_view(Utf16FromUtf8(utf8))); }

void Session::replaceLog(std::u16string_view text) {
    {
        std::lock_guard<std::mutex> lock(m_logLock);
        m_log.assign(text);
        if (!text.empty())
            m_texts.emplace_back(text);
    }
    storeStatus(StatusCode::LogReady);
}

void Session::replaceLog(std::string_view utf8) { replaceLog(std::u16string_view(Utf16FromUtf8(utf8))); }

bool Session::fail(Reason reason) {
    m_reason = reason;
    return false;
}

namespace {

std::uint32_t noted(std::optional<CommFailure> &failedCall, CommCall call, std::uint32_t result) {
    if (result == 0)
        failedCall = CommFailure{call, result};
    else
        failedCall.reset();
    return result;
}

} // namespace

std::uint32_t Session::sndData(std::uint8_t *buffer, std::uint32_t length) {
    return noted(m_failedCall, CommCall::SndData, m_link.SndData(buffer, length));
}
std::uint32_t Session::rcvData(std::uint8_t *buffer, std::uint32_t length) {
    return noted(m_failedCall, CommCall::RcvData, m_link.RcvData(buffer, length));
}
std::uint32_t Session::setRep(std::uint8_t *buffer, std::uint32_t length) {
    return noted(m_failedCall, CommCall::SetRep, m_link.SetRep(buffer, length));
}
std::uint32_t Session::getRep(std::uint8_t *buffer, std::uint32_t length) {
    return noted(m_failedCall, CommCall::GetRep, m_link.GetRep(buffer, length));
}

std::span<const ModelRecord> Session::modelRows() { return modelTable(); }

const ModelRecord &Session::selectedModelRecord() {
    const std::span<const ModelRecord> rows = modelRows();
    const int selection = selectedModel();
    if (selection >= 0 && static_cast<std::size_t>(selection) < rows.size())
        return rows[static_cast<std::size_t>(selection)];
    return rows[0];
}

const ImageRecord &Session::selectedImage() {
    const auto images = imageTable();
    const std::size_t index = selectedModelRecord().imageIndex;
    return images[index < images.size() ? index : 0];
}

} // namespace kestrel
