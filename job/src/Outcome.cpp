#include "kestrel/job/Outcome.h"

#include <algorithm>

#include "kestrel/i18n/Translation.h"

namespace kestrel {
namespace {

constexpr std::string_view kUpdated = "updated";
constexpr std::string_view kConfigOnly = "config-only";
constexpr std::string_view kUpToDate = "up-to-date";
constexpr std::string_view kRefused = "refused";
constexpr std::string_view kFailed = "failed";

constexpr std::string_view kUnplugged = "unplugged";
constexpr std::string_view kIdentityReadFailed = "identity-read-failed";
constexpr std::string_view kWirelessReadFailedText = "升级失败，请重试";
constexpr std::string_view kUpdateLine = "当前版本是: ";

struct Row {
    std::optional<SessionStep> step; // none: not a step's failure
    std::string_view textPrefix;     // empty: the step's fallback (or a row without text)
    ReasonRow row;
};

// One row per way a session ends short of an update, then the two ways it ends updated.
// Texts are matched as prefixes of one text the step put into the log.
constexpr Row kRows[] = {
    {SessionStep::CheckReceiver,
     "读取版本号失败\r\n",
     {"receiver-no-version", kFailed, "读取版本号失败", "the receiver did not answer the version query"}},
    {SessionStep::CheckReceiver,
     "接收器版本不兼容\r\n",
     {"receiver-incompatible", kFailed, "接收器版本不兼容", "the receiver's version is not supported"}},
    {SessionStep::CheckReceiver,
     "获取接收器信息失败\r\n",
     {"receiver-info-failed", kFailed, "获取接收器信息失败", "the receiver's address registers could not be read"}},
    {SessionStep::CheckReceiver,
     "配置接收器失败\r\n",
     {"receiver-failed", kFailed, "配置接收器失败", "a receiver register could not be set"}},
    {SessionStep::CheckReceiver,
     "dongle已断开\r\n",
     {"receiver-unplugged", kFailed, "dongle已断开", "the receiver stopped answering during the device search"}},
    {SessionStep::CheckReceiver,
     "配置接收器超时失败\r\n",
     {"receiver-timeout", kFailed, "配置接收器超时失败", "the receiver did not take the found device's settings"}},
    {SessionStep::CheckReceiver,
     "配置接收器信道失败\r\n",
     {"receiver-channel-failed", kFailed, "配置接收器信道失败", "the receiver did not move to the job's channel"}},
    {SessionStep::CheckReceiver,
     "重同步失败\r\n",
     {"resync-failed", kFailed, "重同步失败", "ten hand-overs to the job's channel failed"}},
    {SessionStep::CheckReceiver, "", {"receiver-failed", kFailed, "", "any other failure of the receiver preparation"}},
    {SessionStep::Handshake, "", {"handshake-failed", kFailed, "", "the session handshake failed (no message)"}},
    {SessionStep::CheckDeviceAnswer, "", {"no-answer", kFailed, "设备无应答", "the device did not answer the probe"}},
    {SessionStep::VersionGate,
     "验证信息失败[1]\r\n",
     {"info-send-failed", kFailed, "验证信息失败[1]", "the information request could not be sent"}},
    {SessionStep::VersionGate,
     "验证信息失败[2]\r\n",
     {"no-reply", kFailed, "验证信息失败[2]", "no reply to the information request"}},
    {SessionStep::VersionGate,
     "目标版本过旧",
     {"boot-too-old", kRefused, "目标版本过旧, 请与我司联系 / 或者您勾选强制升级！！",
      "bootloader version 0x10 or less, force-upgrade box clear"}},
    {SessionStep::VersionGate,
     "请升级本软件后使用",
     {"boot-too-new", kRefused, "请升级本软件后使用", "bootloader version 0x20 or more"}},
    {SessionStep::VersionGate,
     "此芯片不支持升级此版本",
     {"chip-unsupported", kRefused, "此芯片不支持升级此版本", "an MVE1 image and a bootloader below 0x13"}},
    {SessionStep::VersionGate,
     "目标不合法, 请与我司联系[2]",
     {"info-read-failed", kFailed, "目标不合法, 请与我司联系[2]", "the firmware information block could not be read"}},
    {SessionStep::VersionGate,
     kWirelessReadFailedText,
     {"info-read-failed", kFailed, "升级失败，请重试", "wireless: the information block could not be read"}},
    {SessionStep::VersionGate,
     "型号不匹配，无法升级",
     {"wrong-model", kRefused, "型号不匹配，无法升级", "the device's family tag is not the image's"}},
    {SessionStep::VersionGate,
     "本Kestrel与目标配置不兼容",
     {"config-incompatible", kRefused, "本Kestrel与目标配置不兼容", "config-only: the configuration stamps differ"}},
    {SessionStep::VersionGate,
     "目标不合法, 请与我司联系[3]",
     {"page-read-failed", kFailed, "目标不合法, 请与我司联系[3]", "the configuration page could not be read"}},
    {SessionStep::VersionGate,
     "读信息失败，请重试",
     {"page-read-failed", kFailed, "读信息失败，请重试", "wireless: the configuration page could not be read"}},
    {SessionStep::VersionGate,
     "目标已是最新固件",
     {"up-to-date", kUpToDate, "目标已是最新固件", "same firmware and a page present, force-upgrade box clear"}},
    {std::nullopt,
     "",
     {kIdentityReadFailed, kFailed, "升级失败，请重试", "wireless: the device identity could not be read"}},
    {SessionStep::VersionGate, "", {"gate-refused", kRefused, "", "any other refusal of the version gate"}},
    {SessionStep::EraseFlash, "", {"erase-failed", kFailed, "设备无应答", "an erase failed or was not confirmed"}},
    {SessionStep::WriteImage,
     "",
     {"write-failed", kFailed, "设备无应答", "a firmware write failed or was not confirmed"}},
    {SessionStep::WriteConfigPage,
     "",
     {"page-write-failed", kFailed, "设备无应答", "a page write failed or was not confirmed"}},
    {std::nullopt,
     "",
     {kUnplugged, kFailed, "设备无应答", "the system failed a transfer of the failing step: the device left the bus"}},
    {std::nullopt, "", {kConfigOnly, kConfigOnly, "", "config-only: the page was written, the firmware kept"}},
};

constexpr auto kReasonRows = [] {
    std::array<ReasonRow, std::size(kRows)> rows{};
    for (std::size_t i = 0; i < rows.size(); ++i)
        rows[i] = kRows[i].row;
    return rows;
}();

// The texts are matched in the program's own language whatever the language they were shown
// in, so the reasons stay the same in every language.
bool startsWith(std::u16string_view text, std::string_view utf8Prefix) {
    return StartsWithText(Utf8FromUtf16(text), utf8Prefix);
}

} // namespace

std::string_view JobEndName(JobEndReason reason) {
    switch (reason) {
    case JobEndReason::None:
        return "";
    case JobEndReason::Devices:
        return "devices";
    case JobEndReason::Stopped:
        return "stopped";
    case JobEndReason::TimeOut:
        return "timeout";
    case JobEndReason::Failure:
        return "failure";
    case JobEndReason::Damaged:
        return "damaged";
    case JobEndReason::Refused:
        return "refused";
    case JobEndReason::NoComm:
        return "no-comm";
    }
    return "";
}

std::span<const ReasonRow> ReasonTable() { return kReasonRows; }

OutcomeClass ClassifyOutcome(const DeviceOutcome &outcome) {
    if (!outcome.failedStep) {
        if (outcome.configOnly)
            return {kConfigOnly, kConfigOnly};
        return {kUpdated, ""};
    }
    const SessionStep step = *outcome.failedStep;
    const Row *found = nullptr;
    // The latest text of the failed step that names its cause.
    for (auto text = outcome.texts.rbegin(); text != outcome.texts.rend() && found == nullptr; ++text) {
        for (const Row &row : kRows) {
            if (row.step == step && !row.textPrefix.empty() && startsWith(*text, row.textPrefix)) {
                found = &row;
                break;
            }
        }
        if (found != nullptr && found->textPrefix == kWirelessReadFailedText &&
            std::any_of(outcome.texts.begin(), text.base() - 1,
                        [](const std::u16string &t) { return startsWith(t, kUpdateLine); })) {
            // The same text after the gate passed: the identity read failed.
            return {kFailed, kIdentityReadFailed};
        }
    }
    if (found == nullptr) {
        for (const Row &row : kRows) {
            if (row.step == step && row.textPrefix.empty()) {
                found = &row;
                break;
            }
        }
    }
    if (found == nullptr)
        return {kFailed, "failed"};
    if (found->row.result == kFailed && outcome.deviceLeft)
        return {kFailed, kUnplugged};
    return {found->row.result, found->row.reason};
}

} // namespace kestrel
