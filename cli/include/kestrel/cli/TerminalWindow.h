// The main window as kestrel-cli keeps it: the in-memory window, with the changes an operator
// would watch (message view, count box) handed to an EventPrinter once output is switched on,
// and message boxes printed on standard error. Every member is safe from any thread; output
// keeps the order of the hub's requests.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "kestrel/cli/EventPrinter.h"
#include "kestrel/job/MemoryWindow.h"

namespace kestrel::cli {

class TerminalWindow : public MemoryWindow {
public:
    // `printer` receives the view and count changes while output is on; `messages` takes the
    // message boxes (standard error in the program).
    TerminalWindow(EventPrinter &printer, std::FILE *messages);

    // Output starts off, so the start-up filling of the controls is not shown.
    void setOutputEnabled(bool enabled);

    // A window's child controls start enabled and visible.
    bool enabled(int control) { return enabledState(control).value_or(true); }
    bool visible(int control) { return visibleState(control).value_or(true); }
    // The last value shown in the count box, while output was on; 0 before any.
    std::uint32_t shownCount();
    bool jobHasEnded();
    // Waits up to `milliseconds` for a job end or a count change; returns at once if either
    // happened since the last call.
    void waitForEvent(unsigned milliseconds);
    // Output of the front end's own, in order with everything the job showed so far.
    void print(const std::function<void(EventPrinter &)> &write);
    // The last event of a run, printed in order after everything the job showed.
    void end(std::uint32_t count, std::string_view reason);
    void endInspected(std::uint32_t count, std::uint32_t inspected, std::string_view reason); // --inspect

    bool messageBox(const std::u16string &text, const std::u16string &caption, MessageBoxKind kind) override;
    void jobEnded() override;

protected:
    void textChanged(int control, const std::u16string &text) override;

private:
    // Held while output is written; the control states are never locked meanwhile, so the
    // job's reads of the controls never wait for a slow reader of standard output.
    std::mutex outputLock_;
    std::mutex eventLock_;
    std::condition_variable changed_;
    bool eventPending_ = false;
    EventPrinter &printer_;
    std::FILE *messages_;
    bool outputOn_ = false;
    std::uint32_t shownCount_ = 0;
    bool jobEnded_ = false;
};

} // namespace kestrel::cli
