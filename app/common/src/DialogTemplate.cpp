/*
 * Holds the controls of both dialogs as two compile-time tables and hands them out as read-only
 * views. Each row describes one control completely, so a builder can walk a span from front to
 * back. Texts wrapped in trNoop stay in the source language here and are only marked for the
 * catalogue; the lookup is left to the code that shows them. Nothing changes at run time, so no
 * order of calls matters.
 */
#include "kestrel/app/DialogTemplate.h"

#include "kestrel/job/WindowSeam.h"

namespace kestrel::app {
namespace {

using K = ControlKind;
// For the number fields the operator types into. The date field takes kRightAligned alone, so it
// is not limited to digits.
constexpr std::uint32_t kDigitEdit = kDigitsOnly | kRightAligned;
constexpr std::uint32_t kList = kSorted | kVerticalScroll;

// Nothing ties a control to its group box but the coordinates. The first box spans x 6 to 132, and
// the channel field at x 111 with width 17 ends at 128, inside it. Check a moved or widened
// control against its frame.
constexpr ControlTemplate kMain[] = {
    {IDC_MSG_VIEW, K::Edit, {149, 18, 119, 69}, kMultiLine | kReadOnly | kVerticalScroll | kNoBorder, ""},
    {IDC_FREQ, K::Edit, {48, 42, 60, 12}, kDigitEdit, ""},
    {IDC_BEEP_LEN, K::Edit, {48, 60, 60, 12}, kDigitEdit, ""},
    {IDC_DATE, K::Edit, {48, 78, 60, 12}, kRightAligned, ""},
    {IDC_IFACE, K::DropList, {48, 96, 60, 12}, kList, ""},
    {IDC_BAUD, K::DropList, {48, 114, 60, 30}, kList, ""},
    {IDC_VERSION, K::Edit, {48, 150, 78, 13}, kStyleNone, ""},
    {IDC_LANG, K::DropList, {48, 132, 60, 12}, kList, ""},
    {IDC_START, K::PushButton, {12, 192, 72, 20}, kStyleNone, trNoop("开始更新")},
    {IDC_CLEAR_COUNT, K::PushButton, {192, 192, 72, 20}, kStyleNone, trNoop("计数清零")},
    {IDC_FORCE, K::CheckBox, {150, 114, 97, 10}, kStyleNone, trNoop("强制升级(不检测目标版本)")},
    {IDC_MODEL, K::DropList, {48, 24, 60, 18}, kList, ""},
    {kNoId, K::GroupBox, {6, 6, 126, 180}, kStyleNone, trNoop("配置选项")},
    {IDC_COUNT, K::Edit, {150, 198, 38, 12}, kDigitsOnly | kReadOnly | kNoBorder | kRightAligned, ""},
    {kNoId, K::Label, {112, 44, 8, 8}, kStyleNone, "Hz"},
    {kNoId, K::GroupBox, {144, 6, 126, 84}, kStyleNone, trNoop("消息指示")},
    {kNoId, K::Label, {112, 61, 10, 8}, kStyleNone, "ms"},
    {kNoId, K::Label, {12, 44, 28, 8}, kStyleNone, trNoop("声音频率")},
    {kNoId, K::Label, {12, 62, 28, 8}, kStyleNone, trNoop("声音长度")},
    {kNoId, K::Label, {12, 80, 28, 8}, kStyleNone, trNoop("生产日期")},
    {kNoId, K::Label, {12, 152, 28, 8}, kStyleNone, trNoop("显示版本")},
    {kNoId, K::Label, {12, 116, 28, 8}, kStyleNone, trNoop("串口速率")},
    {kNoId, K::Label, {12, 134, 28, 8}, kStyleNone, trNoop("默认语言")},
    {kNoId, K::Label, {112, 116, 12, 8}, kStyleNone, "bps"},
    {kNoId, K::Label, {12, 98, 28, 8}, kStyleNone, trNoop("默认接口")},
    {kNoId, K::Label, {12, 26, 28, 8}, kStyleNone, trNoop("选择型号")},
    {IDC_LONG_PRESS, K::CheckBox, {150, 132, 85, 10}, kStyleNone, trNoop("开启长按切换扫描模式")},
    {kNoId, K::GroupBox, {144, 96, 126, 90}, kStyleNone, trNoop("特殊配置")},
    {IDC_CONFIG_ONLY, K::CheckBox, {150, 150, 112, 10}, kStyleNone, trNoop("只更新配置信息（不更新固件）")},
    {IDC_CHANNEL, K::Edit, {111, 24, 17, 12}, kStyleNone, ""},
    {IDC_USE_DEFAULTS, K::CheckBox, {150, 168, 119, 10}, kStyleNone, trNoop("使用默认信息（不设置本页内容）")},
    {IDC_INDEX, K::DropList, {96, 198, 36, 12}, kList, ""},
};

constexpr int kOkId = 1; // the framework's OK command
constexpr ControlTemplate kAbout[] = {
    {kNoId, K::Icon, {14, 14, 20, 20}, kStyleNone, ""},
    {kNoId, K::Label, {42, 14, 81, 8}, kNoPrefix, "Kestrel Tool  V:1601261320"},
    {kNoId, K::Label, {42, 26, 79, 8}, kNoPrefix, "Copyright (C) 2016"},
    {kOkId, K::PushButton, {46, 41, 50, 14}, kDefaultButton, trNoop("确定")},
};

} // namespace

// The span views a static array, so it stays valid for the whole run and its length follows the
// table.
std::span<const ControlTemplate> MainDialogTemplate() { return kMain; }
std::span<const ControlTemplate> AboutDialogTemplate() { return kAbout; }

} // namespace kestrel::app
