// The in-memory window for tests of whole jobs: it records the message view's texts in order,
// the order in which controls were enabled or disabled, the scrolls and the message boxes, and
// answers message boxes from a script. Thread-safe: the job and poller threads call it while
// the test thread reads it.
#pragma once

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "kestrel/base/Utf.h"
#include "kestrel/job/MemoryWindow.h"
#include "kestrel/link/Session.h"

namespace kestrel::testing {

struct MessageBoxCall {
    std::u16string text;
    std::u16string caption;
    MessageBoxKind kind;
};

class RecordingWindow : public MemoryWindow {
public:
    void setEnabled(int control, bool enabled) override {
        MemoryWindow::setEnabled(control, enabled);
        std::lock_guard lock(mutex_);
        enableOrder_.push_back(control);
    }
    void scrollToLastLine(int control) override {
        std::lock_guard lock(mutex_);
        if (control == IDC_MSG_VIEW)
            ++scrolls_;
    }
    bool messageBox(const std::u16string &value, const std::u16string &caption, MessageBoxKind kind) override {
        std::lock_guard lock(mutex_);
        boxes_.push_back({value, caption, kind});
        if (answers_.empty())
            return true;
        const bool answer = answers_.front();
        answers_.pop_front();
        return answer;
    }

    // --- Test side.
    // Fills a list and selects an entry as the operator would see it.
    void setListForTest(int control, std::vector<std::u16string> entries, int index) {
        setListEntries(control, entries);
        setSelection(control, index);
    }
    void answerNextBox(bool yes) {
        std::lock_guard lock(mutex_);
        answers_.push_back(yes);
    }
    std::vector<std::u16string> messages() {
        std::lock_guard lock(mutex_);
        return messages_;
    }
    void clearMessages() {
        std::lock_guard lock(mutex_);
        messages_.clear();
    }
    // True when the message view showed a text containing `part`.
    bool showed(const std::u16string &part) {
        std::lock_guard lock(mutex_);
        return std::any_of(messages_.begin(), messages_.end(),
                           [&](const std::u16string &m) { return m.find(part) != std::u16string::npos; });
    }
    // The distinct texts shown, in order (for failure messages).
    std::string shownTexts() {
        std::lock_guard lock(mutex_);
        std::string out;
        const std::u16string *last = nullptr;
        for (const auto &m : messages_) {
            if (last && *last == m)
                continue;
            last = &m;
            out += "[" + Utf8FromUtf16(m) + "] ";
        }
        return out;
    }
    std::vector<MessageBoxCall> boxes() {
        std::lock_guard lock(mutex_);
        return boxes_;
    }
    std::vector<std::u16string> list(int control) { return listEntries(control); }
    // -1 when the control's state was never set.
    int enabled(int control) {
        const auto state = enabledState(control);
        return state ? int(*state) : -1;
    }
    int visible(int control) {
        const auto state = visibleState(control);
        return state ? int(*state) : -1;
    }
    std::vector<int> enableOrder() {
        std::lock_guard lock(mutex_);
        return enableOrder_;
    }
    void clearEnableOrder() {
        std::lock_guard lock(mutex_);
        enableOrder_.clear();
    }
    int scrolls() {
        std::lock_guard lock(mutex_);
        return scrolls_;
    }
    bool waitForJobsEnded(int count, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        return MemoryWindow::waitForJobsEnded(count, timeout);
    }

    // Called after every setText, outside the window's state lock, on the caller's thread.
    std::function<void(int, const std::u16string &)> onSetText;

protected:
    void textChanged(int control, const std::u16string &value) override {
        std::function<void(int, const std::u16string &)> hook;
        {
            std::lock_guard lock(mutex_);
            if (control == IDC_MSG_VIEW)
                messages_.push_back(value);
            hook = onSetText;
        }
        if (hook)
            hook(control, value);
    }

private:
    std::mutex mutex_;
    std::vector<int> enableOrder_;
    std::vector<std::u16string> messages_;
    std::vector<MessageBoxCall> boxes_;
    std::deque<bool> answers_;
    int scrolls_ = 0;
};

inline std::u16string U(std::string_view utf8) { return Utf16FromUtf8(utf8); }

} // namespace kestrel::testing
