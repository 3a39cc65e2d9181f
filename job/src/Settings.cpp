// The settings check and capture over the operator's values.
#include "kestrel/job/Settings.h"

#include <array>

#include "OperatorText.h"
#include "kestrel/base/Decimal.h"
#include "kestrel/i18n/Translation.h"

namespace kestrel {

namespace {

using jobtext::U16;

constexpr long kMinBeepHz = 50;
constexpr long kMaxBeepHz = 65535;
// Stored divided by ten in one byte, so 2550 is the largest length that fits, as 255.
constexpr long kMaxBeepLengthMs = 2550;
constexpr std::size_t kMaxVersionUnits = 30;

// The beep's two values, read once they are acceptable.
struct Beep {
    long frequency = 0;
    long lengthMs = 0;
};

// Returns the first objection, or nullopt once both values are in beep. Each text is tested for
// being empty before it is converted, so a missing value gets its own message.
std::optional<std::string_view> BeepRefusal(const SettingsValues &values, Beep &beep) {
    if (values.frequency.empty())
        return trNoop("请设置声音频率");
    beep.frequency = DecimalValue(values.frequency);
    if (beep.frequency < kMinBeepHz || beep.frequency > kMaxBeepHz)
        return trNoop("声音频率无效");
    if (values.beepLength.empty())
        return trNoop("请设置声音长度");
    beep.lengthMs = DecimalValue(values.beepLength);
    if (beep.lengthMs > kMaxBeepLengthMs)
        return trNoop("声音长度不能超过2550");
    return std::nullopt;
}

// The version text as the page holds it: one byte per code unit.
std::optional<std::string_view> VersionRefusal(const SettingsValues &values,
                                               std::array<std::uint8_t, kMaxVersionUnits> &bytes) {
    const std::u16string &version = values.version;
    if (version.size() > kMaxVersionUnits)
        return trNoop("此软件最大支持30个字符\r\n特殊需求请与我司联系");
    if (version.empty())
        return trNoop("版本号空");
    for (std::size_t i = 0; i < version.size(); ++i) {
        // Each character is stored as one byte, so code units above 0xFF cannot be represented and
        // are refused.
        if (version[i] > 0xFF)
            return trNoop("版本号中有非法字符");
        bytes[i] = std::uint8_t(version[i]);
    }
    return std::nullopt;
}

// Returns true when there was nothing to refuse, so callers can pass the result on as their own
// success.
bool ShowRefusal(WindowSeam &window, std::optional<std::string_view> refusal) {
    if (!refusal)
        return true;
    window.messageBox(U16(tr(*refusal)), u"", MessageBoxKind::Ok);
    return false;
}

} // namespace

// Without forCapture only the texts that the checks look at are read; the other members keep their
// defaults and must not be used.
SettingsValues ReadSettings(WindowSeam &window, bool forCapture) {
    SettingsValues values;
    values.frequency = window.text(IDC_FREQ);
    values.beepLength = window.text(IDC_BEEP_LEN);
    if (forCapture) {
        values.date = window.text(IDC_DATE);
        values.interfaceIndex = window.selection(IDC_IFACE);
        values.baudIndex = window.selection(IDC_BAUD);
        values.languageIndex = window.selection(IDC_LANG);
    }
    values.version = window.text(IDC_VERSION);
    if (forCapture)
        values.longPress = window.checked(IDC_LONG_PRESS);
    return values;
}

// Runs the same two checks as CaptureSettings in the same order, but without a page, so settings
// can be refused before a job starts. The converted values are thrown away.
std::optional<std::string_view> SettingsRefusal(const SettingsValues &values) {
    Beep beep;
    if (const auto refusal = BeepRefusal(values, beep))
        return refusal;
    std::array<std::uint8_t, kMaxVersionUnits> versionBytes{};
    return VersionRefusal(values, versionBytes);
}

// Writes the values through the row's setters, passing over those the row lacks. The version is
// checked after the earlier fields have been written, so the page counts as filled only when
// nullopt comes back.
std::optional<std::string_view> CaptureSettings(const SettingsValues &values, ConfigPage &page, const SetterRow &row) {
    Beep beep;
    if (const auto refusal = BeepRefusal(values, beep))
        return refusal;
    // Both casts rely on BeepRefusal's upper limits. The division drops the remainder, so 105 ms
    // is stored as 10, meaning 100 ms.
    if (row.setBeep)
        row.setBeep(page, std::uint16_t(beep.frequency), std::uint8_t(beep.lengthMs / 10));
    if (row.setDate)
        row.setDate(page, ParseHexText(values.date));
    if (row.setInterface)
        row.setInterface(page, std::uint8_t(values.interfaceIndex));
    if (row.setBaud)
        row.setBaud(page, std::uint8_t(values.baudIndex));
    if (row.setLanguage)
        row.setLanguage(page, std::uint8_t(values.languageIndex));

    std::array<std::uint8_t, kMaxVersionUnits> versionBytes{};
    if (const auto refusal = VersionRefusal(values, versionBytes))
        return refusal;
    // The length fits a byte because VersionRefusal allows 30 units at most.
    if (row.setVersionText)
        row.setVersionText(page, versionBytes.data(), std::uint8_t(values.version.size()));
    if (row.setLongPress)
        row.setLongPress(page, values.longPress ? 1u : 0u);
    return std::nullopt;
}

bool CheckWindowSettings(WindowSeam &window) {
    return ShowRefusal(window, SettingsRefusal(ReadSettings(window, false)));
}

bool CaptureWindowSettings(WindowSeam &window, ConfigPage &page, const SetterRow &row) {
    return ShowRefusal(window, CaptureSettings(ReadSettings(window, true), page, row));
}

long DecimalValue(std::u16string_view text) { return ReadDecimal(text); }

// Reads the digits as hexadecimal, so a date typed as 20240131 becomes 0x20240131 and stays
// readable in a dump. Empty text gives 0, and any other character gives 0xFFFFFFFF, the same value
// as eight Fs.
std::uint32_t ParseHexText(std::u16string_view text) {
    std::uint32_t value = 0;
    for (char16_t c : text) {
        // Each digit moves the earlier ones up four bits; beyond eight digits the first ones drop
        // out at the top.
        value <<= 4;
        if (c >= u'0' && c <= u'9')
            value += std::uint32_t(c - u'0');
        else if (c >= u'a' && c <= u'f')
            value += std::uint32_t(c - u'a' + 10);
        else if (c >= u'A' && c <= u'F')
            value += std::uint32_t(c - u'A' + 10);
        else
            return 0xFFFFFFFFu;
    }
    return value;
}

} // namespace kestrel
