// The option mask's table and the model change's refill.
#include "kestrel/job/OptionPanel.h"

#include <array>
#include <string>
#include <vector>

#include "OperatorText.h"
#include "kestrel/i18n/Translation.h"
#include "kestrel/job/Settings.h"

namespace kestrel {

namespace {

using jobtext::Formatted;
using jobtext::U16;

// Which flag of SetOptionsEnabled governs a control besides its mask bit.
enum class Gate { Panel, Edit };
// A control is enabled when its mask bit is set in the model's row and the flag named by its gate
// is true.
struct OptionRule {
    int control;
    std::uint32_t maskBit; // 0: the control follows the panel flag alone
    Gate gate;
};
// The order in which the controls change matters to windows that redraw on each change.
constexpr std::array<OptionRule, 13> kOptionRules = {{
    {IDC_MODEL, 0x001, Gate::Panel},
    {IDC_CHANNEL, 0, Gate::Panel},
    {IDC_FREQ, 0x002, Gate::Edit},
    {IDC_BEEP_LEN, 0x004, Gate::Edit},
    {IDC_DATE, 0x008, Gate::Edit},
    {IDC_VERSION, 0x080, Gate::Edit},
    {IDC_IFACE, 0x010, Gate::Edit},
    {IDC_BAUD, 0x020, Gate::Edit},
    {IDC_LANG, 0x040, Gate::Edit},
    {IDC_FORCE, 0x800, Gate::Edit},
    {IDC_LONG_PRESS, 0x100, Gate::Edit},
    {IDC_CONFIG_ONLY, 0x200, Gate::Panel},
    {IDC_USE_DEFAULTS, 0x400, Gate::Panel},
}};

} // namespace

OptionPanel::OptionPanel(WindowSeam &window)
    : window_(window), rows_(ModelTable()), modelListAlwaysSelectable_(kestrel::ModelListAlwaysSelectable()) {}

// An empty table is ignored and the current one kept, because selectedRow falls back on row 0 and
// needs at least one.
void OptionPanel::setModelTable(std::span<const ModelRecord> rows, bool modelListAlwaysSelectable) {
    if (rows.empty())
        return;
    rows_ = rows;
    modelListAlwaysSelectable_ = modelListAlwaysSelectable;
}

// With nothing selected, or an index beyond the table, the first row stands in, so callers always
// get a row.
const ModelRecord &OptionPanel::selectedRow() {
    const int selection = window_.selection(IDC_MODEL);
    if (selection >= 0 && static_cast<std::size_t>(selection) < rows_.size())
        return rows_[static_cast<std::size_t>(selection)];
    return rows_[0];
}

// For example, mask 0x022 allows IDC_FREQ and IDC_BAUD but not IDC_LANG, while IDC_CHANNEL, having
// no bit, is allowed under any mask.
bool OptionPanel::maskAllows(std::uint32_t optionMask, int control) {
    for (const OptionRule &rule : kOptionRules) {
        if (rule.control == control)
            return rule.maskBit == 0 || (optionMask & rule.maskBit) != 0;
    }
    return true; // not an option control: the mask says nothing about it
}

// The model list may be exempt from the mask; otherwise a row lacking bit 0x001 would leave the
// operator unable to choose another model.
bool OptionPanel::maskAllows(int control) {
    return maskAllows(selectedRow().optionMask, control) || (control == IDC_MODEL && modelListAlwaysSelectable_);
}

// With edit false and panel true, IDC_FREQ is disabled whatever the mask says, while IDC_CHANNEL
// is enabled.
void OptionPanel::SetOptionsEnabled(bool edit, bool panel) {
    const std::uint32_t mask = selectedRow().optionMask;
    for (const OptionRule &rule : kOptionRules) {
        const bool allowed = maskAllows(mask, rule.control) ||
                             (rule.control == IDC_MODEL && modelListAlwaysSelectable_);
        window_.setEnabled(rule.control, allowed && (rule.gate == Gate::Panel ? panel : edit));
    }
}

// Overwrites the operator's version, interface, date and frequency with the row's defaults. The
// beep length, baud rate and language are left as they are.
void OptionPanel::OnModelChange() {
    const ModelRecord &row = selectedRow();
    window_.setText(IDC_VERSION, U16(row.defaultVersionText));

    std::vector<std::u16string> interfaces;
    // The names end at the first empty one; anything behind it is not listed.
    for (std::string_view name : row.interfaceNames) {
        if (name.empty())
            break;
        interfaces.push_back(U16(tr(name)));
    }
    window_.setListEntries(IDC_IFACE, interfaces);
    // Must follow the entries, since the default is an index into the new list.
    window_.setSelection(IDC_IFACE, row.defaultInterface);

    window_.setText(IDC_MSG_VIEW, U16(tr(row.selectPrompt)));
    window_.setText(IDC_DATE, U16(row.defaultDate));

    if (row.linkMode == std::uint32_t(LinkMode::Wireless)) {
        window_.setVisible(IDC_CHANNEL, true);
        if (row.oneDigitChannel) {
            // The number is cut to a byte before its last digit is taken: 80 gives 0, and 300
            // becomes 44 and gives 4.
            const auto lowByte = static_cast<std::uint8_t>(DecimalValue(window_.text(IDC_CHANNEL)));
            window_.setText(IDC_CHANNEL, Formatted("%u", unsigned(lowByte % 10)));
        }
    } else {
        window_.setVisible(IDC_CHANNEL, false);
    }

    window_.setText(IDC_FREQ, Formatted("%d", int(row.defaultBeepHz)));
}

// Ticking the defaults box locks the edit controls; the panel controls stay under the mask alone.
void OptionPanel::OnUseDefaults() { SetOptionsEnabled(!window_.checked(IDC_USE_DEFAULTS), true); }

} // namespace kestrel
