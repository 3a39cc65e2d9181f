// An in-memory main window for the hub's tests: it keeps every control's state, records the
// message view's texts in order and answers message boxes from a script. Thread-safe: the job
// and poller threads call it while the test thread reads it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "kestrel/job/WindowSeam.h"
#include "kestrel/link/Session.h"

namespace kestrel::test {

// One entry is stored for each messageBox call, whether its answer came from the script or from
// the default.
struct MessageBoxCall {
    std::u16string text;
    std::u16string caption;
    MessageBoxKind kind;
};

class FakeWindow : public WindowSeam {
public:
    // operator[] adds an empty text for a control that was never set, so the call changes the map
    // even though it only reads. It therefore needs the lock and can't be const.
    std::u16string text(int control) override {
        std::lock_guard lock(mutex_);
        return texts_[control];
    }
    int selection(int control) override {
        std::lock_guard lock(mutex_);
        // Looked up with find, because operator[] would create a 0 here, and 0 is a valid
        // selection. An unset control must give -1.
        auto it = selections_.find(control);
        return it == selections_.end() ? -1 : it->second;
    }
    bool checked(int control) override {
        std::lock_guard lock(mutex_);
        return checks_[control];
    }
    void setText(int control, const std::u16string &value) override {
        // The hook is copied under the lock and called after it is released. mutex_ isn't
        // recursive, so a hook that calls back into the window, to read a text for example, would
        // otherwise deadlock.
        std::function<void(int, const std::u16string &)> hook;
        {
            std::lock_guard lock(mutex_);
            texts_[control] = value;
            // The message view alone keeps a history. For other controls a new text replaces the
            // old one and just the last can be read back.
            if (control == IDC_MSG_VIEW)
                messages_.push_back(value);
            hook = onSetText;
        }
        if (hook)
            hook(control, value);
    }
    void setEnabled(int control, bool enabled) override {
        std::lock_guard lock(mutex_);
        enabled_[control] = enabled;
        // Each call is added, repeats and disabling included, so an empty list proves that no
        // control's enabled state was touched.
        enableOrder_.push_back(control);
    }
    void setVisible(int control, bool visible) override {
        std::lock_guard lock(mutex_);
        visible_[control] = visible;
    }
    void setChecked(int control, bool value) override {
        std::lock_guard lock(mutex_);
        checks_[control] = value;
    }
    void setListEntries(int control, const std::vector<std::u16string> &entries) override {
        std::lock_guard lock(mutex_);
        lists_[control] = entries;
        // New entries drop the old selection, so a caller must fill the list first and select
        // afterwards.
        selections_[control] = -1;
    }
    void setSelection(int control, int index) override {
        std::lock_guard lock(mutex_);
        const auto &list = lists_[control];
        // An index outside the list becomes -1. With two entries, 1 is kept, while 2 and -1 both
        // give -1. A control without a list gets an empty one, so there every index gives -1.
        selections_[control] = index >= 0 && std::size_t(index) < list.size() ? index : -1;
    }
    void scrollToLastLine(int control) override {
        std::lock_guard lock(mutex_);
        if (control == IDC_MSG_VIEW)
            ++scrolls_;
    }
    bool messageBox(const std::u16string &value, const std::u16string &caption, MessageBoxKind kind) override {
        std::lock_guard lock(mutex_);
        boxes_.push_back({value, caption, kind});
        // Without a scripted answer a box returns true. Scripted answers are used up in the order
        // they were added, one per box of whatever kind.
        if (answers_.empty())
            return true;
        const bool answer = answers_.front();
        answers_.pop_front();
        return answer;
    }
    void jobEnded() override {
        {
            std::lock_guard lock(mutex_);
            ++jobsEnded_;
        }
        // Notified after the lock is released, so a woken waiter can take the mutex at once. The
        // count was raised under the mutex, so a waiter can't miss it.
        jobEndedSignal_.notify_all();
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
    // Returns a copy, so a test can walk through it while other threads go on adding messages.
    std::vector<std::u16string> messages() {
        std::lock_guard lock(mutex_);
        return messages_;
    }
    void clearMessages() {
        std::lock_guard lock(mutex_);
        messages_.clear();
    }
    std::vector<MessageBoxCall> boxes() {
        std::lock_guard lock(mutex_);
        return boxes_;
    }
    std::vector<std::u16string> list(int control) {
        std::lock_guard lock(mutex_);
        return lists_[control];
    }
    // -1 when the control's enabled state was never set.
    int enabled(int control) {
        std::lock_guard lock(mutex_);
        auto it = enabled_.find(control);
        return it == enabled_.end() ? -1 : int(it->second);
    }
    // Has three results, like enabled: -1 when never set, otherwise 0 or 1.
    int visible(int control) {
        std::lock_guard lock(mutex_);
        auto it = visible_.find(control);
        return it == visible_.end() ? -1 : int(it->second);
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
    int jobsEnded() {
        std::lock_guard lock(mutex_);
        return jobsEnded_;
    }
    // The count runs over the window's whole life: waiting for a second job takes 2, not 1. Jobs
    // that ended before the call count too, so it may return at once. False means the timeout
    // passed first.
    bool waitForJobsEnded(int count, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        std::unique_lock lock(mutex_);
        return jobEndedSignal_.wait_for(lock, timeout, [&] { return jobsEnded_ >= count; });
    }

    // Called after every setText, outside the window's lock, on the caller's thread.
    std::function<void(int, const std::u16string &)> onSetText;

private:
    // Guards every container and counter below, and the copying of onSetText in setText.
    std::mutex mutex_;
    std::condition_variable jobEndedSignal_;
    std::map<int, std::u16string> texts_;
    std::map<int, int> selections_;
    std::map<int, bool> checks_;
    std::map<int, bool> enabled_;
    std::map<int, bool> visible_;
    std::map<int, std::vector<std::u16string>> lists_;
    std::vector<int> enableOrder_;
    std::vector<std::u16string> messages_;
    std::vector<MessageBoxCall> boxes_;
    std::deque<bool> answers_;
    int scrolls_ = 0;
    int jobsEnded_ = 0;
};

// Lets tests write expected window texts as ordinary UTF-8 literals and compare them with the
// window's UTF-16 strings.
inline std::u16string U(std::string_view utf8) { return Utf16FromUtf8(utf8); }

} // namespace kestrel::test
