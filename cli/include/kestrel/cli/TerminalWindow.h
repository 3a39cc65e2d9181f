// The main window as kestrel-cli keeps it: every control's text, list, selection, check state
// and enabled/visible flags held in memory, as the hub sets and reads them, with the changes
// an operator would watch (message view, count box) handed to an EventPrinter once output is
// switched on, and message boxes printed on standard error. Every member is safe from any
// thread; output keeps the order of the hub's requests.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kestrel/cli/EventPrinter.h"
#include "kestrel/job/WindowSeam.h"

namespace kestrel::cli {

class TerminalWindow : public WindowSeam {
public:
    // `printer` receives the view and count changes while output is on; `messages` takes the
    // message boxes (standard error in the program).
    TerminalWindow(EventPrinter &printer, std::FILE *messages);

    // Output starts off, so the start-up filling of the controls is not shown.
    void setOutputEnabled(bool enabled);

    bool enabled(int control);
    bool visible(int control);
    std::vector<std::u16string> listEntries(int control);
    // The last value shown in the count box, while output was on; 0 before any.
    std::uint32_t shownCount();
    // How many times the start button's caption was set to `caption`.
    unsigned captionChanges(const std::u16string &caption);
    bool jobHasEnded();
    // Waits up to `milliseconds` for a job end or a count change; returns at once if either
    // happened since the last call.
    void waitForEvent(unsigned milliseconds);
    // The last event of a run, printed in order after everything the job showed.
    void end(std::uint32_t count, std::string_view reason);

    // WindowSeam.
    std::u16string text(int control) override;
    int selection(int control) override;
    bool checked(int control) override;
    void setText(int control, const std::u16string &text) override;
    void setEnabled(int control, bool enabled) override;
    void setVisible(int control, bool visible) override;
    void setChecked(int control, bool checked) override;
    void setListEntries(int control, const std::vector<std::u16string> &entries) override;
    void setSelection(int control, int index) override;
    void scrollToLastLine(int control) override;
    bool messageBox(const std::u16string &text, const std::u16string &caption, MessageBoxKind kind) override;
    void jobEnded() override;

private:
    struct Control {
        std::u16string text;
        std::vector<std::u16string> entries;
        int selection = -1;
        bool checked = false;
        bool enabled = true;   // a window's child controls start enabled and visible
        bool visible = true;
    };

    Control &at(int control) { return controls_[control]; }

    // Control states. Held only for a moment, never while output is written, so the job's reads
    // of the controls never wait for a slow reader of standard output.
    std::mutex lock_;
    // Order of output: taken before `lock_` is released, then held while writing.
    std::mutex outputLock_;
    std::condition_variable changed_;
    bool eventPending_ = false;
    EventPrinter &printer_;
    std::FILE *messages_;
    bool outputOn_ = false;
    std::map<int, Control> controls_;
    std::map<std::u16string, unsigned> captions_;
    std::uint32_t shownCount_ = 0;
    bool jobEnded_ = false;
};

} // namespace kestrel::cli
