// The result and reason code of a device session from its failed step and the texts the step
// logged: one case per way the gate and the receiver preparation say no, and the few where
// the same text means two things.
#include <gtest/gtest.h>

#include <algorithm>

#include "FakeWindow.h"
#include "kestrel/job/Outcome.h"

namespace kestrel::test {
namespace {

struct Case {
    std::optional<SessionStep> step;
    std::vector<const char *> texts;
    bool deviceLeft;
    bool configOnly;
    const char *result;
    const char *reason;
};

TEST(OutcomeClass, EachFailureTextGivesItsResultAndReason) {
    using S = SessionStep;
    const Case cases[] = {
        {std::nullopt, {"发现设备\r\n", "当前版本是: ", "MVAN", "\r\n"}, false, false, "updated", ""},
        {std::nullopt, {}, false, true, "config-only", "config-only"},
        {S::CheckReceiver, {"读取版本号失败\r\n"}, false, false, "failed", "receiver-no-version"},
        {S::CheckReceiver, {"接收器版本不兼容\r\n"}, false, false, "failed", "receiver-incompatible"},
        {S::CheckReceiver, {"获取接收器信息失败\r\n"}, false, false, "failed", "receiver-info-failed"},
        {S::CheckReceiver,
         {"正在搜索设备...\r\n", "发现设备\r\n", "配置接收器失败\r\n"},
         false,
         false,
         "failed",
         "receiver-failed"},
        {S::CheckReceiver, {"dongle已断开\r\n"}, false, false, "failed", "receiver-unplugged"},
        {S::CheckReceiver, {"配置接收器超时失败\r\n"}, false, false, "failed", "receiver-timeout"},
        {S::CheckReceiver, {"配置接收器信道失败\r\n"}, false, false, "failed", "receiver-channel-failed"},
        {S::CheckReceiver, {"设备地址无效,重新搜索\r\n", "重同步失败\r\n"}, false, false, "failed", "resync-failed"},
        {S::Handshake, {"发现设备\r\n"}, false, false, "failed", "handshake-failed"},
        {S::CheckDeviceAnswer, {"发现设备\r\n", "设备无应答"}, false, false, "failed", "no-answer"},
        {S::VersionGate, {"验证信息失败[1]\r\n"}, false, false, "failed", "info-send-failed"},
        {S::VersionGate, {"验证信息失败[2]\r\n"}, false, false, "failed", "no-reply"},
        {S::VersionGate,
         {"目标版本过旧, 请与我司联系\r\n", "或者您勾选强制升级！！\r\n"},
         false,
         false,
         "refused",
         "boot-too-old"},
        {S::VersionGate, {"请升级本软件后使用\r\n"}, false, false, "refused", "boot-too-new"},
        {S::VersionGate, {"此芯片不支持升级此版本\r\n"}, false, false, "refused", "chip-unsupported"},
        {S::VersionGate, {"目标不合法, 请与我司联系[2]"}, false, false, "failed", "info-read-failed"},
        {S::VersionGate, {"型号不匹配，无法升级[2]\r\n", "错误码：4631\r\n"}, false, false, "refused", "wrong-model"},
        {S::VersionGate, {"型号不匹配，无法升级\r\n"}, false, false, "refused", "wrong-model"},
        {S::VersionGate, {"本Kestrel与目标配置不兼容FFFFFFFF\r\n"}, false, false, "refused", "config-incompatible"},
        {S::VersionGate, {"目标不合法, 请与我司联系[3]"}, false, false, "failed", "page-read-failed"},
        {S::VersionGate, {"读信息失败，请重试"}, false, false, "failed", "page-read-failed"},
        {S::VersionGate,
         {"目标已是最新固件\r\n", "版本是: \r\n", "MVAN", "\r\n"},
         false,
         false,
         "up-to-date",
         "up-to-date"},
        // The wireless gate's one text for two reads: after the gate passed it is the identity's.
        {S::VersionGate, {"升级失败，请重试"}, false, false, "failed", "info-read-failed"},
        {S::VersionGate,
         {"当前版本是: ", "HPF1", "\r\n", "升级失败，请重试"},
         false,
         false,
         "failed",
         "identity-read-failed"},
        {S::EraseFlash, {"设备无应答"}, false, false, "failed", "erase-failed"},
        {S::WriteImage, {"设备无应答"}, false, false, "failed", "write-failed"},
        {S::WriteConfigPage, {"设备无应答"}, false, false, "failed", "page-write-failed"},
        // A device that went away during a failed exchange; a refusal stays what it is.
        {S::WriteImage, {"设备无应答"}, true, false, "failed", "unplugged"},
        {S::VersionGate, {"型号不匹配，无法升级\r\n"}, true, false, "refused", "wrong-model"},
    };
    for (const Case &c : cases) {
        DeviceOutcome outcome;
        outcome.failedStep = c.step;
        outcome.deviceLeft = c.deviceLeft;
        outcome.configOnly = c.configOnly;
        for (const char *text : c.texts)
            outcome.texts.push_back(U(text));
        SCOPED_TRACE(std::string(c.reason) + " from " + (c.texts.empty() ? "" : c.texts.back()));
        const OutcomeClass kind = ClassifyOutcome(outcome);
        EXPECT_EQ(kind.result, c.result);
        EXPECT_EQ(kind.reason, c.reason);
        if (*c.reason != '\0') {
            // The manual's list names every code with the same result.
            const auto rows = ReasonTable();
            EXPECT_TRUE(std::any_of(rows.begin(), rows.end(), [&](const ReasonRow &row) {
                return row.reason == c.reason && row.result == c.result;
            }));
        }
    }
}

} // namespace
} // namespace kestrel::test
