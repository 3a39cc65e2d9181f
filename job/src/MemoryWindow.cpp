/*
 * Keeps a window's controls in memory, so that the code driving a window can run and be inspected
 * without a display. Setters and getters meet in one map of control states guarded by one lock,
 * which lets a job thread write while another thread reads. Text changes are also passed on to a
 * hook, and ended jobs are counted so that a caller can wait for them.
 */
#include "kestrel/job/MemoryWindow.h"

namespace kestrel {

std::u16string MemoryWindow::text(int control) {
    std::lock_guard guard(lock_);
    return controls_[control].text;
}

int MemoryWindow::selection(int control) {
    std::lock_guard guard(lock_);
    return controls_[control].selection;
}

bool MemoryWindow::checked(int control) {
    std::lock_guard guard(lock_);
    return controls_[control].checked;
}

void MemoryWindow::setText(int control, const std::u16string &text) {
    std::unique_lock guard(lock_);
    controls_[control].text = text;
    // Hooks see the changes in the order they were made: the order lock is taken before the
    // state lock is let go, and the state lock is never taken while waiting for it.
    std::lock_guard order(changeOrder_);
    guard.unlock();
    // The state lock is free by now, so a hook can read controls back.
    textChanged(control, text);
}

void MemoryWindow::setEnabled(int control, bool enabled) {
    std::lock_guard guard(lock_);
    controls_[control].enabled = enabled;
}

void MemoryWindow::setVisible(int control, bool visible) {
    std::lock_guard guard(lock_);
    controls_[control].visible = visible;
}

void MemoryWindow::setChecked(int control, bool checked) {
    std::lock_guard guard(lock_);
    controls_[control].checked = checked;
}

void MemoryWindow::setListEntries(int control, const std::vector<std::u16string> &entries) {
    std::lock_guard guard(lock_);
    Control &list = controls_[control];
    list.entries = entries;
    // New entries make the old index meaningless, so nothing is selected until setSelection is
    // called.
    list.selection = -1;
}

void MemoryWindow::setSelection(int control, int index) {
    std::lock_guard guard(lock_);
    Control &list = controls_[control];
    // With three entries, 0 to 2 are accepted, and 3 or -1 leaves nothing selected.
    list.selection = index >= 0 && std::size_t(index) < list.entries.size() ? index : -1;
}

void MemoryWindow::jobEnded() {
    {
        std::lock_guard guard(lock_);
        ++jobsEnded_;
    }
    jobEndSignal_.notify_all();
}

std::optional<bool> MemoryWindow::enabledState(int control) {
    std::lock_guard guard(lock_);
    // Uses find because the subscript would create the control. An empty result means its state
    // was never set.
    const auto found = controls_.find(control);
    return found == controls_.end() ? std::nullopt : found->second.enabled;
}

std::optional<bool> MemoryWindow::visibleState(int control) {
    std::lock_guard guard(lock_);
    const auto found = controls_.find(control);
    return found == controls_.end() ? std::nullopt : found->second.visible;
}

std::vector<std::u16string> MemoryWindow::listEntries(int control) {
    std::lock_guard guard(lock_);
    return controls_[control].entries;
}

int MemoryWindow::jobsEnded() {
    std::lock_guard guard(lock_);
    return jobsEnded_;
}

// The count is the total since the window was made, not the number of further jobs to wait for.
bool MemoryWindow::waitForJobsEnded(int count, std::chrono::milliseconds timeout) {
    std::unique_lock guard(lock_);
    return jobEndSignal_.wait_for(guard, timeout, [&] { return jobsEnded_ >= count; });
}

} // namespace kestrel
