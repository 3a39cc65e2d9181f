/*
 * Turns a window's text changes, message boxes and job end into terminal output and wake-ups for a
 * waiting thread. Printer and message writes happen under outputLock_, so lines from different
 * threads do not mix. The shown count, the end flag and the pending flag are kept under
 * eventLock_, and changed_ announces them.
 */
#include "kestrel/cli/TerminalWindow.h"

#include <chrono>
#include <optional>

#include "kestrel/link/Session.h"

namespace kestrel::cli {

TerminalWindow::TerminalWindow(EventPrinter &printer, std::FILE *messages) : printer_(printer), messages_(messages) {}

void TerminalWindow::setOutputEnabled(bool enabled) {
    std::lock_guard output(outputLock_);
    outputOn_ = enabled;
}

std::uint32_t TerminalWindow::shownCount() {
    std::lock_guard guard(eventLock_);
    return shownCount_;
}

bool TerminalWindow::jobHasEnded() {
    std::lock_guard guard(eventLock_);
    return jobEnded_;
}

void TerminalWindow::waitForEvent(unsigned milliseconds) {
    std::unique_lock guard(eventLock_);
    // The predicate catches an event that came before the wait began, so it returns at once.
    // Several events before one wait collapse into a single wake-up, and a time-out returns just
    // the same, so callers must read the state again.
    changed_.wait_for(guard, std::chrono::milliseconds(milliseconds), [this] { return eventPending_; });
    eventPending_ = false;
}

void TerminalWindow::print(const std::function<void(EventPrinter &)> &write) {
    std::lock_guard output(outputLock_);
    write(printer_);
}

void TerminalWindow::end(std::uint32_t count, std::string_view reason) {
    std::lock_guard output(outputLock_);
    printer_.end(count, reason);
}

void TerminalWindow::endInspected(std::uint32_t count, std::uint32_t inspected, std::string_view reason) {
    std::lock_guard output(outputLock_);
    printer_.endInspected(count, inspected, reason);
}

// Runs in the order of the changes (MemoryWindow serialises the hook).
void TerminalWindow::textChanged(int control, const std::u16string &text) {
    if (control != IDC_MSG_VIEW && control != IDC_COUNT)
        return;
    std::optional<std::uint32_t> count;
    if (control == IDC_COUNT) {
        // The box shows m_count formatted "%u"; anything else is not a count.
        std::uint32_t value = 0;
        // Builds the number digit by digit: "37" gives 3, then 3 * 10 + 7 = 37. Empty text gives
        // 0.
        for (char16_t c : text) {
            if (c < u'0' || c > u'9')
                return;
            value = value * 10 + std::uint32_t(c - u'0');
        }
        count = value;
    }
    {
        std::lock_guard output(outputLock_);
        // With output off, a count is neither printed nor recorded, and no waiter is woken.
        if (!outputOn_)
            return;
        if (!count) {
            printer_.viewText(text);
            return;
        }
        printer_.count(*count);
    }
    // The count counts as shown once it is printed.
    std::lock_guard guard(eventLock_);
    shownCount_ = *count;
    eventPending_ = true;
    changed_.notify_all();
}

bool TerminalWindow::messageBox(const std::u16string &text, const std::u16string &caption, MessageBoxKind kind) {
    std::lock_guard output(outputLock_);
    std::string line = caption.empty() ? std::string() : Utf8FromUtf16(caption) + ": ";
    line += Utf8FromUtf16(text);
    if (line.empty() || line.back() != '\n')
        line += '\n';
    std::fwrite(line.data(), 1, line.size(), messages_);
    std::fflush(messages_);
    // Nobody is there to answer a question: only a plain notice counts as confirmed.
    return kind == MessageBoxKind::Ok;
}

void TerminalWindow::jobEnded() {
    // The base call finishes before the flag is set, and runs without eventLock_ held here.
    MemoryWindow::jobEnded();
    std::lock_guard guard(eventLock_);
    jobEnded_ = true;
    eventPending_ = true;
    changed_.notify_all();
}

} // namespace kestrel::cli
