// Receiver preparation against the simulated receiver: the version rule, the search with its
// re-search, stop and unplug, and the channel hand-over in its three outcomes.
#include <gtest/gtest.h>

#include <algorithm>

#include "WirelessHarness.h"

namespace kestrel::wltest {
namespace {

using namespace kestrel::wireless;

// Each test builds its own RadioRig, changes one thing such as the receiver's version, a planned
// fault or the channel text, and calls CheckReceiver once. It then compares both ends: the
// session's log, m_jobOk and pauses on one side, the reports, packets and registers recorded by
// the simulated receiver on the other. The search and the channel hand-over are reached through
// CheckReceiver, not called on their own. Expected bytes rest on the rig's defaults: receiver
// 0x5A3C, scanner 0x1234, channel text 7.
TEST(CheckReceiver, WiredModeNeedsNoReceiver) {
    RadioRig rig;
    rig.session.m_mode = static_cast<std::uint8_t>(LinkMode::Wired);
    EXPECT_TRUE(CheckReceiver(rig.session));
    EXPECT_TRUE(rig.receiver->setReports().empty());
    EXPECT_EQ(rig.receiver->getCount(), 0u);
}

// With the top bit clear 0x00 passes, with it set 0x80 does not, so a check that only masks the
// bit off and compares with 3 would fail here.
TEST(CheckReceiver, VersionRule) {
    const std::pair<std::uint8_t, bool> cases[] = {
        {0x00, true},  {0x03, true},  {0x81, true},  {0x83, true},
        {0x04, false}, {0x84, false}, {0x80, false}, {0xFF, false},
    };
    for (const auto &[version, accepted] : cases) {
        SCOPED_TRACE(int(version));
        // A rig per case, since a refusal leaves its message in the log and m_jobOk false.
        RadioRig rig;
        rig.receiver->setVersion(version);
        EXPECT_EQ(CheckReceiver(rig.session), accepted);
        EXPECT_EQ(rig.session.m_jobOk, accepted);
        if (!accepted)
            EXPECT_EQ(rig.session.log(), "接收器版本不兼容\r\n");
        else
            EXPECT_EQ(rig.session.m_rxAddr, 0x5A3C);
    }
}

TEST(CheckReceiver, SilentReceiverFailsTheVersionQuery) {
    RadioRig rig;
    rig.receiver->setMuted(true);
    EXPECT_FALSE(CheckReceiver(rig.session));
    EXPECT_EQ(rig.session.log(), "读取版本号失败\r\n");
    EXPECT_FALSE(rig.session.m_jobOk);
    // The version query is bounded: it gives up after exactly 100 reads.
    EXPECT_EQ(rig.receiver->getCount(), 100u);
}

TEST(SetUpReceiver, OddAddressSearchesAgain) {
    RadioRig rig;
    rig.receiver->addFault({sim::ReceiverFault::OddAddress, 0, 1});
    ASSERT_TRUE(CheckReceiver(rig.session));
    EXPECT_EQ(rig.session.log(),
              "正在搜索设备...\r\n发现设备\r\n设备地址无效,重新搜索\r\n"
              "正在搜索设备...\r\n发现设备\r\n");
    EXPECT_EQ(rig.session.m_devAddr, 0x1234);
    EXPECT_EQ(rig.receiver->searches(), 2u);
    EXPECT_TRUE(rig.session.m_jobOk);
}

TEST(SetUpReceiver, ReceiverUnpluggedDuringTheSearch) {
    RadioRig rig;
    rig.receiver->addFault({sim::ReceiverFault::Unplug, 0, 1});
    EXPECT_FALSE(CheckReceiver(rig.session));
    EXPECT_EQ(rig.session.log(), "dongle已断开\r\n");
    EXPECT_FALSE(rig.session.m_jobOk);
}

TEST(SetUpReceiver, StopDuringTheSearchEndsSilently) {
    RadioRig rig;
    rig.receiver->placeScanner(nullptr); // nobody answers
    // With no scanner in range the search has no end of its own, so the 25th pause raises the
    // stop.
    rig.session.onPause = [&](std::size_t count) {
        if (count == 25)
            rig.session.m_stop = true;
    };
    EXPECT_FALSE(CheckReceiver(rig.session));
    EXPECT_EQ(rig.session.log(), "正在搜索设备...\r\n");
    // This is how a stop differs from a failure: the result is false in both, but only a failure
    // clears m_jobOk.
    EXPECT_TRUE(rig.session.m_jobOk);
    EXPECT_EQ(rig.session.pauses.back(), 10u);
}

// The receiver's count of "not yet" answers, by which the benchmarks bound a wireless session,
// is exactly the pauses the polling makes: 10 ms in the search, 5 ms elsewhere.
TEST(SetUpReceiver, EveryNotYetAnswerIsOnePause) {
    RadioRig rig(sim::TimingProfile::usbFullSpeed(), sim::ReceiverTiming::usbFs());
    ASSERT_TRUE(CheckReceiver(rig.session)) << rig.session.log();
    const auto pausesOf = [&](unsigned ms) {
        return static_cast<unsigned>(std::count(rig.session.pauses.begin(), rig.session.pauses.end(), ms));
    };
    // Both counts must be above zero, or the equalities below could hold as 0 == 0.
    EXPECT_GT(rig.receiver->busySearchReads(), 0u);
    EXPECT_GT(rig.receiver->busyReads(), 0u);
    EXPECT_EQ(pausesOf(10), rig.receiver->busySearchReads());
    EXPECT_EQ(pausesOf(5), rig.receiver->busyReads());
    EXPECT_EQ(pausesOf(5) + pausesOf(10), rig.session.pauses.size());
}

TEST(SetUpReceiver, DeviceTakesTheChannelAtOnce) {
    RadioRig rig;
    // The leading blanks are skipped when the text is read as a number.
    rig.session.channel = u"  42";
    ASSERT_TRUE(CheckReceiver(rig.session));
    EXPECT_EQ(rig.packetsOf(WlSetChannel).size(), 1u);
    EXPECT_TRUE(rig.packetsOf(WlLocate).empty());
    EXPECT_EQ(rig.receiver->channel(), 42);
    EXPECT_EQ(rig.receiver->reg(kRegRetry), 10);
    EXPECT_EQ(rig.receiver->reg(kRegTimeOut), 4);
    EXPECT_EQ(rig.scanner->dataChannel(), 42);
    EXPECT_EQ(rig.session.m_channel, 42);
    const auto setChannel = rig.packetsOf(WlSetChannel)[0];
    // After the type come the receiver's and the scanner's addresses, low byte first (0x5A3C as 3C
    // 5A), then the new channel.
    EXPECT_EQ(setChannel.bytes, (std::vector<std::uint8_t>{WlSetChannel, 0x3C, 0x5A, 0x34, 0x12, 42}));
    // The request itself still travels on search channel 0, where the scanner listens until it has
    // switched.
    EXPECT_EQ(setChannel.channel, 0);
}

TEST(SetUpReceiver, DeviceAlreadyOnTheChannelAnswersTheLocate) {
    RadioRig rig;
    rig.scanner->setDataChannel(7); // moved there by an earlier session
    ASSERT_TRUE(CheckReceiver(rig.session));
    EXPECT_EQ(rig.packetsOf(WlSetChannel).size(), 1u);
    ASSERT_EQ(rig.packetsOf(WlLocate).size(), 1u);
    EXPECT_EQ(rig.packetsOf(WlLocate)[0].channel, 7);
    EXPECT_EQ(rig.receiver->channel(), 7);
    EXPECT_EQ(rig.receiver->reg(kRegRetry), 10);
}

TEST(SetUpReceiver, TenFailedHandOversEndInResyncFailure) {
    RadioRig rig;
    // Both packet types must fail in all ten rounds, because one success of either would complete
    // the hand-over.
    rig.receiver->addFault({sim::ReceiverFault::StatusFailure, 0, 10, WlSetChannel});
    rig.receiver->addFault({sim::ReceiverFault::StatusFailure, 0, 10, WlLocate});
    EXPECT_FALSE(CheckReceiver(rig.session));
    EXPECT_EQ(rig.packetsOf(WlSetChannel).size(), 10u);
    EXPECT_EQ(rig.packetsOf(WlLocate).size(), 10u);
    std::vector<std::uint8_t> switches{0}; // the search channel, then ten round trips
    // Each round goes to channel 7 for the locate and back to 0 for the next set-channel, giving
    // 21 writes in all.
    for (int i = 0; i < 10; ++i)
        switches.insert(switches.end(), {7, 0});
    EXPECT_EQ(rig.receiver->channelWrites(), switches);
    EXPECT_EQ(rig.session.log(), "正在搜索设备...\r\n发现设备\r\n重同步失败\r\n");
    EXPECT_FALSE(rig.session.m_jobOk);
}

TEST(SetUpReceiver, NonNumericChannelTextMeansChannelZero) {
    RadioRig rig;
    rig.session.channel = u"abc";
    ASSERT_TRUE(CheckReceiver(rig.session));
    EXPECT_EQ(rig.session.m_channel, 0);
    EXPECT_EQ(rig.receiver->channel(), 0);
}

} // namespace
} // namespace kestrel::wltest
