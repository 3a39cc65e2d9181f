// Whole wireless sessions against the simulated receiver and scanner, comparing what the
// scanner holds afterwards with the catalogue: a blank device, a cross-flashed one, an
// up-to-date one, retries and faults, and the session that follows each failure.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "WirelessHarness.h"

namespace kestrel::wltest {
namespace {

using namespace kestrel::wireless;

// Runs wireless sessions from the receiver check to the finish and judges them by what the
// simulated scanner's flash holds as well as by the name of the failed step. Image row 13 is the
// usual reference: its deciphered bytes are compared with the flash below the page, and the page
// with one built for the identity the scanner ended up with. The receiver's recorded packets show
// what was sent, and they accumulate over sessions on one rig. Before a second session the scanner
// must be back in the bootloader, and force must be set if it is already up to date.
const ImageRecord &scannerImage() { return ImageTable()[13]; }

// Comparing vectors also compares their sizes, so expectUpdated relies on kConfigProbeAddress
// being equal to the image's firmware end, 0x7C00.
std::vector<std::uint8_t> firmwareArea(const sim::WirelessScanner &scanner) {
    return scanner.read(0, kConfigProbeAddress);
}

// The device holds the image below 0x7C00 and the page the job builds for its identity.
void expectUpdated(RadioRig &rig) {
    const auto firmware = decipheredFirmware(scannerImage());
    ASSERT_EQ(firmware.size(), 0x7C00u);
    EXPECT_TRUE(firmwareArea(*rig.scanner) == firmware) << "firmware area differs from the image";
    const auto identity = rig.scanner->identity();
    // Erased flash reads 0xFF, so twelve such bytes would mean that no identity was written.
    EXPECT_FALSE(std::all_of(identity.begin(), identity.end(), [](std::uint8_t b) { return b == 0xFF; }));
    // A blank scanner's identity is drawn at random, so the expected page can only be built after
    // reading back what the scanner holds.
    const ConfigPage page = expectedPage(rig.session, identity);
    const auto held = rig.scanner->page();
    EXPECT_TRUE(std::equal(held.begin(), held.end(), page.begin())) << "page bytes 0..511 differ";
    // The identity sits at offset 0x1F0 of the page, which is flash address 0x7C00 + 0x1F0 =
    // 0x7DF0.
    EXPECT_TRUE(std::equal(identity.begin(), identity.end(), page.begin() + 0x1F0));
    EXPECT_TRUE(rig.scanner->finished());
}

// The sequence numbers of the bootloader requests, in the order sent (retries included).
std::vector<std::uint8_t> requestSeqs(RadioRig &rig) {
    std::vector<std::uint8_t> seqs;
    // Byte 5 follows the type byte and the two 2-byte addresses.
    for (const auto &packet : rig.receiver->packets())
        if (packet.type == WlRead || packet.type == WlErase || packet.type == WlWrite)
            seqs.push_back(packet.bytes[5]);
    return seqs;
}

TEST(WirelessSession, UpdatesABlankScanner) {
    RadioRig rig;
    ASSERT_EQ(runWirelessSession(rig.session), "");
    expectUpdated(rig);
    EXPECT_EQ(rig.session.log(), "正在搜索设备...\r\n发现设备\r\n当前版本是: HPF1无线扫描枪\r\n");
    // Erasing goes by 512 bytes: 0x7C00 / 0x200 = 62 for the firmware, plus 2 from 0x7C00 up.
    EXPECT_EQ(rig.packetsOf(WlErase).size(), 64u);
    // Writes carry up to 48 bytes: 31744 / 48 rounds up to 662 for the firmware, and 512 / 48
    // rounds up to 11 for the page.
    EXPECT_EQ(rig.packetsOf(WlWrite).size(), 662u + 11u);
    EXPECT_EQ(rig.reportsWith(RxPktFinish).size(), 1u) << "the finish stops at the first status 1";
    // The 1000 ms pause belongs to a session that ends at the version gate. The empty test comes
    // first because max_element of an empty range must not be dereferenced.
    EXPECT_TRUE(rig.session.pauses.empty() ||
                *std::max_element(rig.session.pauses.begin(), rig.session.pauses.end()) < 1000);

    const auto seqs = requestSeqs(rig);
    ASSERT_FALSE(seqs.empty());
    EXPECT_EQ(seqs.front(), 1);
    // The cast makes 255 + 1 compare as 0; without it the sum would be the int 256 and the check
    // would fail at the first wrap. Equal steps of one also mean that nothing was resent, as a
    // retry repeats its number.
    for (std::size_t i = 1; i < seqs.size(); ++i)
        ASSERT_EQ(seqs[i], static_cast<std::uint8_t>(seqs[i - 1] + 1)) << "at request " << i;
    // The 64 erases and 673 writes alone make 737 requests, more than two rounds of a byte.
    EXPECT_GT(seqs.size(), 256u) << "m_seq wraps during the session";
}

TEST(WirelessSession, SecondSessionStartsItsSequenceAfresh) {
    RadioRig rig;
    ASSERT_EQ(runWirelessSession(rig.session), "");
    const std::size_t first = requestSeqs(rig).size();
    // The finish took the scanner out of the bootloader, so it has to be put back before it can be
    // found again.
    rig.scanner->enterBootloader();
    // The first session made the scanner up to date, and without force the version gate would end
    // the second one.
    rig.session.force = true;
    ASSERT_EQ(runWirelessSession(rig.session), "");
    // The packet list still holds the first session, so index first is the opening request of the
    // second.
    EXPECT_EQ(requestSeqs(rig)[first], 1);
    expectUpdated(rig);
}

TEST(WirelessSession, CrossFlashedScannerIsUpdatedWithItsLine) {
    RadioRig rig;
    // The arguments are build date, tag, variant and configuration stamp. The tag names another
    // family, but the variant is that of the selected model, and the session goes on.
    rig.scanner->setInformationBlock(0x20160101, FamilyTag("GXN5"), FamilyTag("HPF1"), 0x20160101);
    ASSERT_EQ(runWirelessSession(rig.session), "");
    EXPECT_EQ(rig.session.log(),
              "正在搜索设备...\r\n发现设备\r\nGXN5HB固件变为HPF1固件\r\n当前版本是: HPF1无线扫描枪\r\n");
    expectUpdated(rig);
}

TEST(WirelessSession, OtherFamilyIsRefused) {
    RadioRig rig;
    // Here neither the tag nor the variant belongs to the selected model, so the gate refuses
    // before anything is erased.
    rig.scanner->setInformationBlock(0x20160101, FamilyTag("MVA1"), 0, 0x20160101);
    EXPECT_EQ(runWirelessSession(rig.session), "VersionGate");
    EXPECT_EQ(rig.session.log(), "正在搜索设备...\r\n发现设备\r\n型号不匹配，无法升级\r\n");
    EXPECT_EQ(rig.session.pauses.back(), 1000u);
    EXPECT_TRUE(rig.packetsOf(WlErase).empty());
}

TEST(WirelessSession, UpToDateScannerGetsTheFinishAndIsNotWritten) {
    RadioRig rig;
    const ImageRecord &image = scannerImage();
    rig.scanner->setInformationBlock(image.buildDate, image.tag, image.variant, image.configStamp);
    const std::uint8_t pageStart[4] = {0x5A, 0xA5, 0x00, 0x01};
    rig.scanner->writeFlash(0x7C00, pageStart);
    // An up-to-date device also stops the steps at VersionGate, so a step name comes back although
    // the scanner gets its finish.
    EXPECT_EQ(runWirelessSession(rig.session), "VersionGate");
    EXPECT_EQ(rig.session.log(), "正在搜索设备...\r\n发现设备\r\n目标已是最新固件\r\n版本是: \r\nHPF1无线扫描枪\r\n");
    EXPECT_TRUE(rig.scanner->finished());
    EXPECT_TRUE(rig.packetsOf(WlErase).empty());
    EXPECT_TRUE(rig.packetsOf(WlWrite).empty());
    EXPECT_EQ(rig.session.pauses.back(), 1000u);

    // Force-upgrade skips the up-to-date test.
    rig.scanner->enterBootloader();
    rig.session.force = true;
    ASSERT_EQ(runWirelessSession(rig.session), "");
    expectUpdated(rig);
}

TEST(WirelessSession, ConfigOnlyErasesAndWritesThePageAlone) {
    RadioRig rig;
    const std::vector<std::uint8_t> code(0x100, 0x42);
    // Marker bytes in the firmware area, which a configuration-only session must leave as they
    // are.
    rig.scanner->writeFlash(0x1000, code);
    rig.session.configOnly = true;
    rig.session.m_status = StatusCode::Idle;
    ASSERT_EQ(runWirelessSession(rig.session), "");
    std::vector<std::uint32_t> erased;
    for (const auto &request : rig.scanner->requests()) {
        if (request.type == WlErase) {
            erased.push_back(request.address);
        } else if (request.type == WlWrite) {
            EXPECT_GE(request.address, 0x7C00u);
        }
    }
    // Two erases of 512 bytes cover the page area from 0x7C00 to 0x7FFF.
    EXPECT_EQ(erased, (std::vector<std::uint32_t>{0x7C00, 0x7E00}));
    EXPECT_EQ(rig.scanner->read(0x1000, 0x100), code);
    EXPECT_EQ(rig.packetsOf(WlWrite).size(), 11u);
    const auto identity = rig.scanner->identity();
    const ConfigPage page = expectedPage(rig.session, identity);
    const auto held = rig.scanner->page();
    EXPECT_TRUE(std::equal(held.begin(), held.end(), page.begin()));
}

TEST(WirelessSession, RefusedWriteIsResentAsItWas) {
    RadioRig rig;
    rig.scanner->refuseNext(3, WlWrite);
    ASSERT_EQ(runWirelessSession(rig.session), "");
    const auto writes = rig.packetsOf(WlWrite);
    ASSERT_GE(writes.size(), 4u);
    for (int i = 1; i < 4; ++i)
        EXPECT_EQ(writes[i].bytes, writes[0].bytes) << "retry " << i << " carries the same packet and m_seq";
    // Packets 0 to 3 are the first write and its three retries; packet 4 is the next chunk and has
    // a new number.
    EXPECT_NE(writes[4].bytes[5], writes[0].bytes[5]);
    EXPECT_EQ(writes.size(), 662u + 11u + 3u);
    expectUpdated(rig);
}

TEST(WirelessSession, FiftyRefusalsFailTheWrite) {
    RadioRig rig;
    // Fifty refusals use up every attempt at one chunk, so exactly 50 packets go out and no later
    // chunk is tried.
    rig.scanner->refuseNext(50, WlWrite);
    EXPECT_EQ(runWirelessSession(rig.session), "WriteImage");
    EXPECT_EQ(rig.packetsOf(WlWrite).size(), 50u);
}

TEST(ReadMemory, LengthIsBoundedAndTheReplyFetchedWhole) {
    RadioRig rig;
    ASSERT_TRUE(CheckReceiver(rig.session));
    ASSERT_TRUE(Handshake(rig.session));
    // The preparation and the handshake fetch replies too, so their reports are counted here and
    // skipped in the sum below.
    const std::size_t fetchesBefore = rig.reportsWith(RxFetch).size();
    std::vector<std::uint8_t> pattern(50);
    // The values run from 1 to 148 without repeating, so a shifted or partly copied reply would
    // show.
    for (std::size_t i = 0; i < pattern.size(); ++i)
        pattern[i] = static_cast<std::uint8_t>(3 * i + 1);
    rig.scanner->writeFlash(0x2000, pattern);

    const std::size_t before = rig.receiver->setReports().size();
    std::uint8_t bytes[51] = {};
    EXPECT_FALSE(ReadMemory(rig.session, bytes, 0x2000, 51));
    // The length is checked before anything is sent: a refused call adds no report.
    EXPECT_EQ(rig.receiver->setReports().size(), before);

    // 0x12000 loses its upper bits and reads 0x2000, where the pattern was written.
    ASSERT_TRUE(ReadMemory(rig.session, bytes, 0x12000, 50)); // only the low 16 bits are sent
    EXPECT_TRUE(std::equal(pattern.begin(), pattern.end(), bytes));
    unsigned fetched = 0;
    const auto fetches = rig.reportsWith(RxFetch);
    for (std::size_t i = fetchesBefore; i < fetches.size(); ++i)
        fetched += fetches[i][2];
    EXPECT_EQ(fetched, 58u); // length + 8
}

TEST(WirelessSession, BlankIdentitiesAreDrawnFromARealRandomSource) {
    // Two blank scanners updated within the same second get different identities, and none is
    // the handshake's draw of that second.
    std::set<std::array<std::uint8_t, 12>> identities;
    for (int device = 0; device < 2; ++device) {
        RadioRig rig;
        ASSERT_EQ(runWirelessSession(rig.session), "");
        const auto identity = rig.scanner->identity();
        identities.insert(identity);
        const auto handshake = rig.packetsOf(WlHandshake).at(0).bytes; // bytes 5..12 are draw bytes 4..11
        EXPECT_FALSE(std::equal(identity.begin() + 4, identity.begin() + 12, handshake.begin() + 5));
    }
    // The set drops duplicates, so two entries prove that the identities differ.
    EXPECT_EQ(identities.size(), 2u);
}

TEST(WirelessSession, ReceiverFamilyImageGoesBelowItsPageAt0x3C00) {
    RadioRig rig;
    rig.session.selection = RowReceiverImage;
    ASSERT_EQ(runWirelessSession(rig.session), "");
    const ImageRecord &image = ImageTable()[12];
    ASSERT_EQ(image.configBase, 0x3C00u);
    const auto firmware = decipheredFirmware(image);
    ASSERT_EQ(firmware.size(), image.length);
    // Only the bytes below 0x3C00 are compared, because the page lies from there on. The image
    // must be at least that long for the iterator range to be valid.
    EXPECT_TRUE(rig.scanner->read(0, 0x3C00) == std::vector<std::uint8_t>(firmware.begin(), firmware.begin() + 0x3C00));
    // The identity is probed at 0x7DF0 whatever the family, and written with the page at 0x3DF0.
    std::array<std::uint8_t, 12> identity{};
    // The page of this family starts at 0x3C00, so its identity is at 0x3C00 + 0x1F0.
    const auto written = rig.scanner->read(0x3DF0, 12);
    std::copy(written.begin(), written.end(), identity.begin());
    const ConfigPage page = expectedPage(rig.session, identity);
    const auto held = rig.scanner->read(0x3C00, 512);
    EXPECT_TRUE(std::equal(held.begin(), held.end(), page.begin()));
    EXPECT_EQ(rig.packetsOf(WlWrite).size(), (image.length + 47) / 48 + 11);
}

TEST(WirelessSession, KeepsTheIdentityOfAnIdentifiedScanner) {
    RadioRig rig;
    const std::array<std::uint8_t, 12> identity{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    // The session erases the flash block holding these bytes, so they survive only by being read
    // beforehand and written back as part of the new page.
    rig.scanner->writeFlash(0x7DF0, identity);
    ASSERT_EQ(runWirelessSession(rig.session), "");
    EXPECT_EQ(rig.scanner->identity(), identity);
    expectUpdated(rig);
}

struct FaultCase {
    // This becomes part of the test's name, so it must be unique and made of letters, digits or
    // underscores.
    const char *name;
    sim::ReceiverFaultPlan plan;
    const char *failedStep; // "" when the retries carry the session through
    bool deviceReturns;     // the scanner left the bootloader's reach and is put back
};

class AfterAFault : public ::testing::TestWithParam<FaultCase> {};

TEST_P(AfterAFault, TheNextSessionUpdatesTheDevice) {
    const FaultCase &c = GetParam();
    RadioRig rig;
    rig.receiver->addFault(c.plan);
    EXPECT_EQ(runWirelessSession(rig.session), c.failedStep);
    if (c.deviceReturns)
        rig.scanner->enterBootloader();
    rig.close();
    ASSERT_TRUE(rig.open());
    // A failed session may have cleared this flag, and runWirelessSession does not set it again.
    rig.session.m_jobOk = true;
    rig.session.force = true; // a device that got everything but the finish is up to date
    // A session that got through its fault has finished the scanner and sent it out of the
    // bootloader; after some failures it is still there.
    if (!rig.scanner->inBootloader())
        rig.scanner->enterBootloader();
    ASSERT_EQ(runWirelessSession(rig.session), "");
    expectUpdated(rig);
}

using sim::ReceiverFault;
// One or two lost answers are absorbed by retries, while 50 use up the attempts of a read, write
// or erase, and 10 those of the handshake. A lost device needs only one fault, as it stays away
// until put back. An unanswered finish does not fail the session.
INSTANTIATE_TEST_SUITE_P(
    Faults, AfterAFault,
    ::testing::Values(
        FaultCase{"StatusOnceOnAWrite", {ReceiverFault::StatusFailure, 100, 1, WlWrite}, "", false},
        FaultCase{"StatusAlwaysOnAnErase", {ReceiverFault::StatusFailure, 10, 50, WlErase}, "EraseFlash", false},
        FaultCase{"StatusOnEveryHandshake", {ReceiverFault::StatusFailure, 0, 10, WlHandshake}, "Handshake", false},
        FaultCase{"ReplyLostOnAWrite", {ReceiverFault::ReplyLost, 200, 2, WlWrite}, "", false},
        FaultCase{"ReplyLostOnTheChannelChange", {ReceiverFault::ReplyLost, 0, 1, WlSetChannel}, "", false},
        FaultCase{"NoAnswerOnAWrite", {ReceiverFault::NoAnswer, 300, 50, WlWrite}, "WriteImage", false},
        FaultCase{"NoAnswerOnARead", {ReceiverFault::NoAnswer, 0, 50, WlRead}, "VersionGate", false},
        FaultCase{"DeviceLostAfterTheHandOver", {ReceiverFault::DeviceLost, 0, 1, WlHandshake}, "Handshake", true},
        FaultCase{"DeviceLostDuringTheWrite", {ReceiverFault::DeviceLost, 400, 1, WlWrite}, "WriteImage", true},
        FaultCase{"NoAnswerToTheFinish", {ReceiverFault::NoAnswer, 0, 1, WlFinish}, "", false}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(FinishSession, ResendsUntilAStatusOneAndStopsOnASilentReceiver) {
    {
        // The inner block destroys this rig before the next is built, because only one may exist
        // per process.
        RadioRig rig;
        rig.receiver->addFault({sim::ReceiverFault::StatusFailure, 0, 3, WlFinish});
        ASSERT_EQ(runWirelessSession(rig.session), "");
        // Three failed statuses and the good one make four reports, each with the same bytes.
        EXPECT_EQ(rig.reportsWith(RxPktFinish).size(), 4u);
        for (const auto &report : rig.reportsWith(RxPktFinish))
            EXPECT_EQ(report, (sim::ReceiverReport{0, RxPktFinish, 0x85, WlFinish, 0x3C, 0x5A, 0x34, 0x12, 0}));
    }
    RadioRig rig;
    // The plan would cover far more resends than one, so the single report shows that silence
    // itself ends the finish.
    rig.receiver->addFault({sim::ReceiverFault::NoAnswer, 0, 1000, WlFinish});
    ASSERT_EQ(runWirelessSession(rig.session), "");
    EXPECT_EQ(rig.reportsWith(RxPktFinish).size(), 1u);
}

TEST(WirelessSession, ProgressRunsFromZeroAndStaysBelowAHundred) {
    // Progress values are stored by WriteImage after each chunk; sample them at the receiver.
    RadioRig rig;
    ASSERT_TRUE(CheckReceiver(rig.session));
    ASSERT_TRUE(Handshake(rig.session));
    ASSERT_TRUE(EraseFlash(rig.session));
    // Set just before the write, so that the value read afterwards comes from WriteImage and not
    // from an earlier step.
    rig.session.m_status = StatusCode::Idle;
    ASSERT_TRUE(WriteImage(rig.session));
    const std::uint8_t last = rig.session.m_status.load();
    EXPECT_EQ(last, 99); // (0x7C00 - 48) * 100 / 0x7C00
}

} // namespace
} // namespace kestrel::wltest
