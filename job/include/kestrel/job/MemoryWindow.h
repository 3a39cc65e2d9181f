// The main window kept in memory: every control's text, list entries, selection, check state
// and enabled/visible flags, set and read through WindowSeam as the hub does. Front ends and
// test rigs without a display derive from it and add only what they print or record, through
// the hooks below. Every member is safe from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kestrel/job/WindowSeam.h"

namespace kestrel {

class MemoryWindow : public WindowSeam {
public:
    // WindowSeam. A list starts empty with nothing selected; a selection out of range selects
    // nothing, as a list box does.
    std::u16string text(int control) override;
    int selection(int control) override;
    bool checked(int control) override;
    void setText(int control, const std::u16string &text) override;
    void setEnabled(int control, bool enabled) override;
    void setVisible(int control, bool visible) override;
    void setChecked(int control, bool checked) override;
    void setListEntries(int control, const std::vector<std::u16string> &entries) override;
    void setSelection(int control, int index) override;
    void scrollToLastLine(int) override {}
    // Nobody answers: OK / Yes.
    bool messageBox(const std::u16string &, const std::u16string &, MessageBoxKind) override { return true; }
    // Counts the ended jobs and wakes waitForJobsEnded. A derived window that overrides it
    // calls this one.
    void jobEnded() override;

    // Reads the seam has no call for. Empty when the state was never set.
    std::optional<bool> enabledState(int control);
    std::optional<bool> visibleState(int control);
    std::vector<std::u16string> listEntries(int control);

    int jobsEnded();
    // False when fewer than `count` jobs have ended within `timeout`.
    bool waitForJobsEnded(int count, std::chrono::milliseconds timeout);

protected:
    // Called after every setText, in the order of the changes, on the caller's thread and
    // without the state lock: it may read the window. Changes made from inside it are
    // reported (nested) before it returns.
    virtual void textChanged(int /*control*/, const std::u16string & /*text*/) {}

private:
    struct Control {
        std::u16string text;
        std::vector<std::u16string> entries;
        int selection = -1;
        bool checked = false;
        std::optional<bool> enabled;
        std::optional<bool> visible;
    };

    std::mutex lock_;                  // the control states; never held across a hook
    std::recursive_mutex changeOrder_; // taken before lock_ is released, held during the hook
    std::condition_variable jobEndSignal_;
    std::map<int, Control> controls_;
    int jobsEnded_ = 0;
};

} // namespace kestrel
