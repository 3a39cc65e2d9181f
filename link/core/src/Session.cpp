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
