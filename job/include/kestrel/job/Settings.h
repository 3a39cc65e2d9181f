// The settings check and capture: whether the operator's values may go to a device, and what
// a model's page setters receive from them. The check and the capture are pure over the
// values; only ReadSettings and the two window forms touch the window (from whichever thread
// holds it: the UI thread before a job starts, the job thread while its steps build a page).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kestrel/firmware/ConfigPage.h"
#include "kestrel/job/WindowSeam.h"

namespace kestrel {

// The operator's values, as the window's controls hold them.
struct SettingsValues {
    std::u16string frequency;  // m_freqEdit (1004)
    std::u16string beepLength; // m_beepLenEdit (1011)
    std::u16string version;    // m_versionEdit (1007)
    // Read for the capture only.
    std::u16string date;     // m_dateEdit (1009), hexadecimal
    int interfaceIndex = -1; // m_ifaceCombo
    int baudIndex = -1;      // m_baudCombo
    int languageIndex = -1;  // m_langCombo
    bool longPress = false;  // long-press box
};

// Reads what the check needs; `forCapture`: every value the capture hands on.
SettingsValues ReadSettings(WindowSeam &window, bool forCapture);

// The refusal's message id (untranslated: show tr() of it), or none when the values may go to
// a device. Only the first failing check speaks.
std::optional<std::string_view> SettingsRefusal(const SettingsValues &values);

// The check, handing the values to the row's setters on `page` as it goes: the beep, date,
// interface, baud and language setters run once the two beep checks pass, the version and
// long-press setters once every check has. A missing setter is skipped. The refusal, or none.
std::optional<std::string_view> CaptureSettings(const SettingsValues &values, ConfigPage &page, const SetterRow &row);

// The window forms: read, check (and capture), show a refusal in an OK box with the
// application's caption. True when the values were accepted.
bool CheckWindowSettings(WindowSeam &window);
bool CaptureWindowSettings(WindowSeam &window, ConfigPage &page, const SetterRow &row);

// 0xFFFFFFFF when a code unit is not a hexadecimal digit; only the last 8 digits count.
std::uint32_t ParseHexText(std::u16string_view text);
// Decimal conversion in the C library's manner (blanks, sign, digits; 0 when none),
// saturated to the 32-bit signed range so every platform gives the same value.
long DecimalValue(std::u16string_view text);

} // namespace kestrel
