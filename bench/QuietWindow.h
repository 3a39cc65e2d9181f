// The window as a benchmark needs it: it remembers what a session reads back (texts,
// selections, check states) and shows nothing, so only the job's own work is measured.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "kestrel/job/WindowSeam.h"

namespace kestrel {

class QuietWindow final : public WindowSeam {
public:
    std::u16string text(int control) override { return texts_[control]; }
    int selection(int control) override { return selections_.count(control) ? selections_[control] : -1; }
    bool checked(int control) override { return checks_[control]; }
    void setText(int control, const std::u16string &value) override { texts_[control] = value; }
    void setEnabled(int, bool) override {}
    void setVisible(int, bool) override {}
    void setChecked(int control, bool value) override { checks_[control] = value; }
    void setListEntries(int control, const std::vector<std::u16string> &) override { selections_[control] = -1; }
    void setSelection(int control, int index) override { selections_[control] = index; }
    void scrollToLastLine(int) override {}
    bool messageBox(const std::u16string &, const std::u16string &, MessageBoxKind) override { return true; }

private:
    std::map<int, std::u16string> texts_;
    std::map<int, int> selections_;
    std::map<int, bool> checks_;
};

} // namespace kestrel
