// Why a device session ended as it did, as its record says: one table of reasons, each with
// its code (the record's `reason`, never translated), the session's result, its cause in
// words and the operator texts that go with it. The steps and the job's reactions log these
// texts and name the reason where they know it (Session::fail), so a reason and its text are
// written once and nothing learns a reason from a text. Pure; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "kestrel/i18n/Translation.h"

namespace kestrel {

// The result of a device session.
enum class SessionResult : std::uint8_t { Updated, ConfigOnly, UpToDate, Refused, Failed };
// "updated", "config-only", "up-to-date", "refused", "failed".
std::string_view ResultName(SessionResult result);

enum class Reason : std::uint8_t {
    ReceiverNoVersion,
    ReceiverIncompatible,
    ReceiverInfoFailed,
    ReceiverFailed,
    ReceiverUnplugged,
    ReceiverTimeout,
    ReceiverChannelFailed,
    ResyncFailed,
    HandshakeFailed,
    NoAnswer,
    InfoSendFailed,
    NoReply,
    BootTooOld,
    BootTooNew,
    ChipUnsupported,
    InfoReadFailed,
    WrongModel,
    ConfigIncompatible,
    PageReadFailed,
    UpToDate,
    IdentityReadFailed,
    GateRefused,
    EraseFailed,
    WriteFailed,
    PageWriteFailed,
    VerifyMismatch,
    VerifyReadFailed,
    InspectReadFailed,
    Unplugged,
    ConfigOnly,
};

// The operator texts of the reasons, as message ids (shown through tr()); two of them are
// printf formats.
namespace ReasonText {
inline constexpr const char *ReceiverNoVersion = trNoop("读取版本号失败\r\n");
inline constexpr const char *ReceiverIncompatible = trNoop("接收器版本不兼容\r\n");
inline constexpr const char *ReceiverInfoFailed = trNoop("获取接收器信息失败\r\n");
inline constexpr const char *ReceiverFailed = trNoop("配置接收器失败\r\n");
inline constexpr const char *ReceiverUnplugged = trNoop("dongle已断开\r\n");
inline constexpr const char *ReceiverTimeout = trNoop("配置接收器超时失败\r\n");
inline constexpr const char *ReceiverChannelFailed = trNoop("配置接收器信道失败\r\n");
inline constexpr const char *ResyncFailed = trNoop("重同步失败\r\n");
inline constexpr const char *NoAnswer = trNoop("设备无应答");
inline constexpr const char *InfoSendFailed = trNoop("验证信息失败[1]\r\n");
inline constexpr const char *NoReply = trNoop("验证信息失败[2]\r\n");
inline constexpr const char *BootTooOld = trNoop("目标版本过旧, 请与我司联系\r\n");
inline constexpr const char *BootTooOldForce = trNoop("或者您勾选强制升级！！\r\n");
inline constexpr const char *BootTooNew = trNoop("请升级本软件后使用\r\n");
inline constexpr const char *ChipUnsupported = trNoop("此芯片不支持升级此版本\r\n");
inline constexpr const char *WiredInfoReadFailed = trNoop("目标不合法, 请与我司联系[2]");
inline constexpr const char *WirelessReadFailed = trNoop("升级失败，请重试"); // the block or the identity
inline constexpr const char *WiredWrongModel = trNoop("型号不匹配，无法升级[2]\r\n");
inline constexpr const char *WrongModelCode = trNoop("错误码：%04X\r\n"); // low 16 bits of the device's tag
inline constexpr const char *WirelessWrongModel = trNoop("型号不匹配，无法升级\r\n");
inline constexpr const char *ConfigIncompatible = trNoop("本Kestrel与目标配置不兼容%08X\r\n"); // the device's stamp
inline constexpr const char *WiredPageReadFailed = trNoop("目标不合法, 请与我司联系[3]");
inline constexpr const char *WirelessPageReadFailed = trNoop("读信息失败，请重试");
inline constexpr const char *UpToDate = trNoop("目标已是最新固件\r\n");
inline constexpr const char *UpToDateVersion = trNoop("版本是: \r\n"); // then the model's name and "\r\n"
// The read-back (--verify): the first address that differs or could not be read.
inline constexpr const char *VerifyFailed = trNoop("校验失败 0x%08X\r\n");
} // namespace ReasonText

struct ReasonRow {
    Reason reason;
    std::string_view code;
    SessionResult result;
    std::string_view cause; // English, as the manual gives it
    // The texts a session of each link mode logs for the reason, in order (null: no more).
    // Both empty: the operator sees no text of the reason's own.
    std::array<const char *, 2> wired;
    std::array<const char *, 2> wireless;
};

// Every reason once, in the order the manual lists them.
std::span<const ReasonRow> ReasonTable();
const ReasonRow &ReasonOf(Reason reason);

} // namespace kestrel
