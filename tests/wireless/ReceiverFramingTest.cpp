// Receiver feature reports and radio framing, checked against the simulated receiver: the
// pieces on the wire, what the receiver reassembled, the polling counts and the status wait.
#include <gtest/gtest.h>

#include <numeric>

#include "WirelessHarness.h"
#include "kestrel/link/SessionLfsr.h"

namespace kestrel::wltest {
namespace {

using namespace kestrel::wireless;

// The checksum is the two's complement of the byte sum, kept to 8 bits. 1 + 2 + 3 + 4 = 10 gives
// 256 - 10 = 0xF6, and 52 bytes of 0xFF give 52 = 0x34. An empty run and a sum that is already a
// multiple of 256 both give 0.
TEST(FrameChecksum, MakesTheByteSumZero) {
    struct Case {
        std::vector<std::uint8_t> bytes;
        std::uint8_t checksum;
    };
    const Case cases[] = {
        {{0x01, 0x02, 0x03, 0x04}, 0xF6},
        {{}, 0x00},
        {{0x80, 0x80}, 0x00},
        {{0xFF}, 0x01},
        {std::vector<std::uint8_t>(52, 0xFF), 0x34},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.bytes.size());
        EXPECT_EQ(FrameChecksum(c.bytes.data(), c.bytes.size()), c.checksum);
        const unsigned sum = std::accumulate(c.bytes.begin(), c.bytes.end(), 0u) + c.checksum;
        EXPECT_EQ(sum % 256, 0u);
    }
}

// One expected report: control code, byte 2 (for a middle piece: the first packet byte), and
// the run of packet bytes it carries.
struct Piece {
    std::uint8_t code;
    std::uint8_t marker;
    std::size_t first;
    std::size_t count;
};

sim::ReceiverReport expectedReport(const Piece &piece, const std::vector<std::uint8_t> &packet) {
    // Byte 0 stays zero and byte 1 is the control code; where the packet bytes begin depends on
    // the piece. A middle piece has no marker and carries 7 bytes from byte 2. A first piece adds
    // the total packet length in byte 3 and carries 5 bytes from byte 4. Last and single pieces
    // carry up to 6 bytes from byte 3.
    sim::ReceiverReport report{};
    report[1] = piece.code;
    std::size_t at = 3;
    if (piece.code == RxPktMiddle)
        at = 2;
    else
        report[2] = piece.marker;
    if (piece.code == RxPktFirst)
        report[at++] = static_cast<std::uint8_t>(packet.size());
    for (std::size_t i = 0; i < piece.count; ++i)
        report[at + i] = packet[piece.first + i];
    return report;
}

TEST(SendRadioPacket, CutsPacketsIntoThePiecesOfTheTable) {
    const std::vector<Piece> middles59 = [] {
        std::vector<Piece> pieces{{RxPktFirst, 6, 0, 5}};
        // Starts at 5, 12, 19, 26, 33, 40 and 47 make seven middle pieces, so 5 + 49 + 5 = 59.
        for (std::size_t n = 5; n < 54; n += 7)
            pieces.push_back({RxPktMiddle, 0, n, 7});
        pieces.push_back({RxPktLast, 5, 54, 5});
        return pieces;
    }();
    // A first piece's marker counts the length byte plus its 5 packet bytes, a last piece's marker
    // counts its own bytes, and a single piece's is 0x80 plus the length. Middle pieces are used
    // while more than 6 bytes remain, so 11 bytes need none. With 12 the middle piece takes the
    // final 7, and an empty last piece must still follow to close the packet.
    const std::vector<std::pair<std::size_t, std::vector<Piece>>> table = {
        {3, {{RxPktSingle, 0x83, 0, 3}}},
        {6, {{RxPktSingle, 0x86, 0, 6}}},
        {7, {{RxPktFirst, 6, 0, 5}, {RxPktLast, 2, 5, 2}}},
        {11, {{RxPktFirst, 6, 0, 5}, {RxPktLast, 6, 5, 6}}},
        {12, {{RxPktFirst, 6, 0, 5}, {RxPktMiddle, 0, 5, 7}, {RxPktLast, 0, 12, 0}}},
        {23, {{RxPktFirst, 6, 0, 5}, {RxPktMiddle, 0, 5, 7}, {RxPktMiddle, 0, 12, 7}, {RxPktLast, 4, 19, 4}}},
        {59, middles59},
    };
    for (const auto &[length, pieces] : table) {
        SCOPED_TRACE(length);
        RadioRig rig;
        std::vector<std::uint8_t> packet(length);
        // Even at length 59 the values run from 0xA0 to 0xDA without repeating, so a byte that
        // lands in the wrong place shows up in the comparison.
        for (std::size_t i = 0; i < length; ++i)
            packet[i] = static_cast<std::uint8_t>(0xA0 + i);

        ASSERT_TRUE(SendRadioPacket(rig.session, packet.data(), packet.size()));

        std::vector<sim::ReceiverReport> expected;
        for (const Piece &piece : pieces)
            expected.push_back(expectedReport(piece, packet));
        EXPECT_EQ(rig.receiver->setReports(), expected);
        // Only the first and middle pieces are polled for acceptance.
        EXPECT_EQ(rig.receiver->getCount(), pieces.size() == 1 ? 0u : pieces.size() - 1);
        ASSERT_EQ(rig.receiver->packets().size(), 1u);
        EXPECT_EQ(rig.receiver->packets()[0].bytes, packet);
    }
}

TEST(SendRadioPacket, ShortPacketsNeedNoReceiverLongOnesDo) {
    RadioRig rig;
    rig.device->unplug();
    const std::uint8_t packet[7] = {WlSetChannel, 1, 2, 3, 4, 5, 6};
    // Six bytes fit a single piece, which is not polled, so the call succeeds even with the device
    // gone: true does not mean that the packet arrived. Seven bytes need a first piece, whose
    // acceptance is polled, and that fails.
    EXPECT_TRUE(SendRadioPacket(rig.session, packet, 6));
    EXPECT_FALSE(SendRadioPacket(rig.session, packet, 7));
}

TEST(PollReceiver, ASilentReceiverIsReadOncePerTry) {
    RadioRig rig;
    rig.receiver->setMuted(true);
    std::uint8_t report[9] = {};
    EXPECT_FALSE(PollReceiver(rig.session, report, 3));
    EXPECT_EQ(rig.receiver->getCount(), 3u);
    // One pause of 5 goes with each of the three reads, so the number of tries also sets how long
    // a silent receiver holds up the caller.
    EXPECT_EQ(rig.session.pauses, (std::vector<unsigned>{5, 5, 5}));
    EXPECT_FALSE(WriteReceiverReg(rig.session, kRegTimeOut, 4));
    std::uint8_t value = 0;
    EXPECT_FALSE(ReadReceiverReg(rig.session, kRegAddressLow, value));
}

TEST(ReceiverRegisters, WriteAndReadThroughTheReceiver) {
    RadioRig rig;
    ASSERT_TRUE(WriteReceiverReg(rig.session, kRegChannel, 42));
    EXPECT_EQ(rig.receiver->channel(), 42);
    std::uint8_t low = 0, high = 0;
    ASSERT_TRUE(ReadReceiverReg(rig.session, kRegAddressLow, low));
    ASSERT_TRUE(ReadReceiverReg(rig.session, kRegAddressHigh, high));
    // The locate and handshake packets in the tests below carry this same pair in bytes 1 and 2,
    // low byte first.
    EXPECT_EQ(low, 0x3C);
    EXPECT_EQ(high, 0x5A);
}

// A 3-byte locate to the scanner on channel 0: the exchange the status tests run.
void sendLocate(RadioRig &rig) {
    const std::uint8_t locate[3] = {WlLocate, 0x3C, 0x5A};
    // A failed ASSERT returns from this helper only, so the calling test goes on; the helper must
    // also return void for ASSERT to compile.
    ASSERT_TRUE(SendRadioPacket(rig.session, locate, sizeof locate));
}

TEST(WaitRadioStatus, EndsOnTheFirstNonZeroStatus) {
    {
        RadioRig rig;
        sendLocate(rig);
        std::uint8_t status[4] = {};
        ASSERT_TRUE(WaitRadioStatus(rig.session, status));
        EXPECT_EQ(std::vector<std::uint8_t>(status, status + 4), (std::vector<std::uint8_t>{2, WlReply, 0x3C, 0x5A}));
    }
    {
        RadioRig rig;
        rig.receiver->addFault({sim::ReceiverFault::StatusFailure});
        sendLocate(rig);
        std::uint8_t status[4] = {};
        EXPECT_EQ(AwaitRadioStatus(rig.session, status), RadioWait::Failed);
        // A failure status ends the wait at the first read instead of using up the remaining ones.
        EXPECT_EQ(rig.receiver->getCount(), 1u);
    }
}

TEST(WaitRadioStatus, GivesUpOnAReceiverThatNeverEndsTheExchange) {
    for (const bool stop : {false, true}) {
        SCOPED_TRACE(stop);
        RadioRig rig;
        rig.receiver->addFault({sim::ReceiverFault::NoAnswer});
        // The stop flag neither blocks the send nor ends the wait at once; it only changes how
        // many status reads are made before giving up.
        rig.session.m_stop = stop;
        sendLocate(rig);
        std::uint8_t status[4] = {};
        EXPECT_EQ(AwaitRadioStatus(rig.session, status), RadioWait::Silent);
        EXPECT_EQ(rig.receiver->getCount(), stop ? kRadioStatusReadsOnStop : kRadioStatusReads);
    }
    RadioRig rig;
    sendLocate(rig);
    // Unplugged after the send, so it is the status read that fails. This result is kept apart
    // from Silent, where reads work but the exchange does not end.
    rig.device->unplug();
    std::uint8_t status[4] = {};
    EXPECT_EQ(AwaitRadioStatus(rig.session, status), RadioWait::Unreadable);
}

TEST(FetchRadioReply, FetchesInPiecesOfSeven) {
    RadioRig rig;
    rig.scanner->setDataChannel(0);
    // A handshake makes the scanner answer with 11 bytes.
    std::uint8_t handshake[23] = {WlHandshake, 0x3C, 0x5A, 0x34, 0x12};
    std::uint64_t lfsr = 0x0123456789ABCDEFull;
    // Bytes 7 to 14 carry the seed and bytes 15 to 22 the word one step later, both lowest byte
    // first, so byte 7 is 0xEF and byte 14 is 0x01.
    for (int i = 0; i < 8; ++i)
        handshake[7 + i] = static_cast<std::uint8_t>(lfsr >> (8 * i));
    lfsrStep(lfsr);
    for (int i = 0; i < 8; ++i)
        handshake[15 + i] = static_cast<std::uint8_t>(lfsr >> (8 * i));
    ASSERT_TRUE(SendRadioPacket(rig.session, handshake, sizeof handshake));
    std::uint8_t status[4] = {};
    ASSERT_TRUE(WaitRadioStatus(rig.session, status));
    ASSERT_EQ(status[0], 11);

    const std::size_t before = rig.receiver->setReports().size();
    std::uint8_t reply[11] = {};
    ASSERT_TRUE(FetchRadioReply(rig.session, reply, sizeof reply, 5));
    const auto reports = rig.receiver->setReports();
    // Eleven bytes take two fetches, one of 7 and one of 4, and byte 2 of each fetch report is the
    // size asked for.
    ASSERT_EQ(reports.size(), before + 2);
    EXPECT_EQ(reports[before][1], RxFetch);
    EXPECT_EQ(reports[before][2], 7);
    EXPECT_EQ(reports[before + 1][2], 4);
    // The reply opens with the two bytes sent at offsets 3 and 4 of the handshake.
    EXPECT_EQ(reply[0], 0x34);
    EXPECT_EQ(reply[1], 0x12);

    // Nothing left to fetch: the receiver answers 0x04 (neither ready bit) every time.
    const unsigned reads = rig.receiver->getCount();
    EXPECT_FALSE(FetchRadioReply(rig.session, reply, 3, 5));
    EXPECT_EQ(rig.receiver->getCount() - reads, 5u);

    const std::size_t quiet = rig.receiver->setReports().size();
    // A zero-length fetch succeeds without sending a report, so callers need no special case for
    // it.
    EXPECT_TRUE(FetchRadioReply(rig.session, reply, 0, 5));
    EXPECT_EQ(rig.receiver->setReports().size(), quiet);
}

// Leading blanks and a sign are accepted, reading stops at the first character that is not a
// digit, and text without a number gives 0. Only the low 8 bits are kept, so 300 becomes 300 - 256
// = 44 and -1 becomes 255; no input is reported as an error.
TEST(ChannelFromText, ReadsADecimalNumberAsTheCLibraryDoes) {
    const std::pair<std::u16string, int> cases[] = {
        {u"7", 7}, {u"", 0}, {u"abc", 0}, {u"  12x", 12}, {u"+5", 5}, {u"300", 44}, {u"-1", 255}, {u"\t80", 80},
    };
    for (const auto &[text, channel] : cases) {
        SCOPED_TRACE(Utf8FromUtf16(text));
        EXPECT_EQ(ChannelFromText(text), channel);
    }
}

} // namespace
} // namespace kestrel::wltest
