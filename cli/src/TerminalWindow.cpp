#include "kestrel/cli/TerminalWindow.h"

#include <chrono>
#include <optional>

#include "kestrel/link/Session.h"

namespace kestrel::cli {

TerminalWindow::TerminalWindow(EventPrinter &printer, std::FILE *messages) : printer_(printer), messages_(messages) {}

void TerminalWindow::setOutputEnabled(bool enabled) {
    std::lock_guard guard(lock_);
    outputOn_ = enabled;
}

bool TerminalWindow::enabled(int control) {
    std::lock_guard guard(lock_);
    return at(control).enabled;
}

bool TerminalWindow::visible(int control) {
    std::lock_guard guard(lock_);
    return at(control).visible;
}

std::vector<std::u16string> TerminalWindow::listEntries(int control) {
    std::lock_guard guard(lock_);
    return at(control).entries;
}

std::uint32_t TerminalWindow::shownCount() {
    std::lock_guard guard(lock_);
    return shownCount_;
}

unsigned TerminalWindow::captionChanges(const std::u16string &caption) {
    std::lock_guard guard(lock_);
    auto found = captions_.find(caption);
    return found == captions_.end() ? 0 : found->second;
}

bool TerminalWindow::jobHasEnded() {
    std::lock_guard guard(lock_);
    return jobEnded_;
}

void TerminalWindow::waitForEvent(unsigned milliseconds) {
    std::unique_lock guard(lock_);
    changed_.wait_for(guard, std::chrono::milliseconds(milliseconds), [this] { return eventPending_; });
    eventPending_ = false;
}

void TerminalWindow::end(std::uint32_t count, std::string_view reason) {
    std::lock_guard output(outputLock_);
    printer_.end(count, reason);
}

std::u16string TerminalWindow::text(int control) {
    std::lock_guard guard(lock_);
    return at(control).text;
}

int TerminalWindow::selection(int control) {
    std::lock_guard guard(lock_);
    return at(control).selection;
}

bool TerminalWindow::checked(int control) {
    std::lock_guard guard(lock_);
    return at(control).checked;
}

void TerminalWindow::setText(int control, const std::u16string &text) {
    std::unique_lock guard(lock_);
    at(control).text = text;
    if (control == IDC_START) ++captions_[text];
    if (!outputOn_ || (control != IDC_MSG_VIEW && control != IDC_COUNT)) return;
    std::optional<std::uint32_t> count;
    if (control == IDC_COUNT) {
        // The box shows m_count formatted "%u"; anything else is not a count.
        std::uint32_t value = 0;
        for (char16_t c : text) {
            if (c < u'0' || c > u'9') return;
            value = value * 10 + std::uint32_t(c - u'0');
        }
        count = value;
    }
    // Output keeps the order of the changes: its lock is taken before the state lock is let go.
    // The state lock is never taken while the output lock is held (the one nesting is state,
    // then output), so a slow reader never holds up the job's reads of the controls.
    std::unique_lock output(outputLock_);
    guard.unlock();
    if (!count) {
        printer_.viewText(text);
        return;
    }
    printer_.count(*count);
    output.unlock();
    // The count counts as shown once it is printed.
    std::lock_guard state(lock_);
    shownCount_ = *count;
    eventPending_ = true;
    changed_.notify_all();
}

void TerminalWindow::setEnabled(int control, bool enabled) {
    std::lock_guard guard(lock_);
    at(control).enabled = enabled;
}

void TerminalWindow::setVisible(int control, bool visible) {
    std::lock_guard guard(lock_);
    at(control).visible = visible;
}

void TerminalWindow::setChecked(int control, bool checked) {
    std::lock_guard guard(lock_);
    at(control).checked = checked;
}

void TerminalWindow::setListEntries(int control, const std::vector<std::u16string> &entries) {
    std::lock_guard guard(lock_);
    Control &list = at(control);
    list.entries = entries;
    list.selection = -1;
}

void TerminalWindow::setSelection(int control, int index) {
    std::lock_guard guard(lock_);
    Control &list = at(control);
    list.selection = (index >= 0 && std::size_t(index) < list.entries.size()) ? index : -1;
}

void TerminalWindow::scrollToLastLine(int) {}

bool TerminalWindow::messageBox(const std::u16string &text, const std::u16string &caption, MessageBoxKind kind) {
    std::lock_guard output(outputLock_);
    std::string line = caption.empty() ? std::string() : Utf8FromUtf16(caption) + ": ";
    line += Utf8FromUtf16(text);
    if (line.empty() || line.back() != '\n') line += '\n';
    std::fwrite(line.data(), 1, line.size(), messages_);
    std::fflush(messages_);
    // Nobody is there to answer a question: only a plain notice counts as confirmed.
    return kind == MessageBoxKind::Ok;
}

void TerminalWindow::jobEnded() {
    std::lock_guard guard(lock_);
    jobEnded_ = true;
    eventPending_ = true;
    changed_.notify_all();
}

} // namespace kestrel::cli
