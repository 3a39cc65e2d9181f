// The option panel's rules: which option controls the selected model's option mask lets the
// operator use, and what a model change refills. Works on the window only through WindowSeam.
//
// Threads: the UI thread, and the job thread (SetOptionsEnabled while a job starts and ends,
// OnModelChange at its end). The model table is set before a job starts.
#pragma once

#include <cstdint>
#include <span>

#include "kestrel/firmware/Catalogue.h"
#include "kestrel/job/WindowSeam.h"

namespace kestrel {

class OptionPanel {
public:
    // The rows of ModelTable(), and its model-list rule.
    explicit OptionPanel(WindowSeam &window);

    // The rows the model list, the option mask and the prompts come from, and whether the
    // model list stays selectable whatever the selected row's mask says; an empty span is
    // ignored.
    void setModelTable(std::span<const ModelRecord> rows, bool modelListAlwaysSelectable);
    std::span<const ModelRecord> rows() const { return rows_; }
    // The row of the model list's selection (row 0 when out of range).
    const ModelRecord &selectedRow();

    // Whether the option mask lets `control` be used at all (the use-defaults box and a
    // running job aside): its mask bit, or no bit of its own. Pure.
    static bool maskAllows(std::uint32_t optionMask, int control);
    // The same for the selected model, with the table's model-list rule.
    bool maskAllows(int control);

    // Enables each option control its mask allows when its flag is set: `panel` governs the
    // model list, the channel and the two panel boxes, `edit` the value fields. The controls
    // change in one fixed order.
    void SetOptionsEnabled(bool edit, bool panel);
    // Refills the selected model's defaults (version, interfaces, prompt, date, beep) and
    // shows or hides the channel; enabling is left as it is.
    void OnModelChange();
    // The use-defaults box changed: the value fields follow it.
    void OnUseDefaults();

private:
    WindowSeam &window_;
    std::span<const ModelRecord> rows_;
    bool modelListAlwaysSelectable_ = false;
};

} // namespace kestrel
