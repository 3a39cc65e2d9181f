/*
 * Drives the wired update steps against a simulated scanner and checks what reached it: the order,
 * addresses and sizes of requests, the bytes left in flash, the log and pauses, and the progress
 * value at sends. Some tests run a whole session, others call single steps after a handshake.
 * Faults and expectations are placed by counting requests from the handshake, so a step that sends
 * one request more or fewer shifts the numbers in several tests. Loops that need a fresh device
 * replace the fixture's wire, because one wire may exist at a time.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <functional>

#include "WiredHarness.h"
#include "kestrel/firmware/ImageKeystream.h"
#include "kestrel/link/SessionLfsr.h"

namespace kestrel::testing {
namespace {

using sim::ScannerFault;
using namespace wired;

constexpr std::uint8_t kShippedImage = 7;
constexpr std::uint8_t H = sim::kLoggedHandshake;

// The shipped row, and a lab row that streams the MVE1 image (row 8).
const std::array<ModelRecord, 2> &testModels() {
    // Built once on first use, so the returned reference stays valid from test to test. Both rows
    // start as copies of the first model row, and the second changes just its image index and
    // name.
    static const std::array<ModelRecord, 2> rows = [] {
        std::array<ModelRecord, 2> r{ModelTable()[0], ModelTable()[0]};
        r[1].imageIndex = 8;
        r[1].modelName = "MVE1-LAB";
        return r;
    }();
    return rows;
}

// Gives each test a fresh blank scanner, a session and an open wire between them. SetUp then hands
// the session the wire's link, which is what routes the steps' sends to this scanner and through
// the recording send function.
class WiredSteps : public ::testing::Test {
protected:
    void SetUp() override {
        session.rows = testModels();
        session.m_link = wire->link();
        session.m_mode = static_cast<std::uint8_t>(LinkMode::Wired);
    }

    void giveFirmwareOf(const ImageRecord &image) { scanner->writeFlash(kFirmwareStart, decipheredFirmware(image)); }

    std::vector<std::uint8_t> opcodes() const {
        std::vector<std::uint8_t> kinds;
        for (const auto &request : scanner->requests())
            kinds.push_back(request.opcode);
        return kinds;
    }

    // Compares final flash content with data computed from the image itself, so it holds whatever
    // requests brought the bytes there; the tests check the requests separately.
    void expectUpdatedWith(std::uint8_t imageIndex) {
        const auto flash = scanner->read(kFirmwareStart, kFirmwareBytes);
        EXPECT_TRUE(flash == decipheredFirmware(ImageTable()[imageIndex])) << "firmware area differs";
        const ConfigPage expectedPage = defaultsPage(imageIndex);
        EXPECT_TRUE(scanner->page() == expectedPage) << "page differs";
    }

    // The order of these members matters: the wire takes the scanner and the session's address, so
    // it is declared last, which builds it last and destroys it first.
    std::shared_ptr<sim::ScannerBootloader> scanner = std::make_shared<sim::ScannerBootloader>();
    TestSession session;
    std::unique_ptr<ScannerWire> wire = std::make_unique<ScannerWire>(scanner, &session);
};

TEST_F(WiredSteps, BlankScannerIsUpdatedWithTheExpectedRequests) {
    ASSERT_EQ(runWiredSession(session), "");
    expectUpdatedWith(kShippedImage);
    EXPECT_TRUE(scanner->finished());
    EXPECT_EQ(session.log(), "当前版本是: MVAN\r\n");
    EXPECT_TRUE(session.pauses.empty());

    const auto kinds = opcodes();
    // 1090 requests in all: handshake, probe, information and one read, then 60 erases, 1007
    // firmware writes, 18 config page writes and the finish.
    ASSERT_EQ(kinds.size(), 1u + 1 + 1 + 1 + 60 + 1007 + 18 + 1);
    EXPECT_EQ((std::vector<std::uint8_t>(kinds.begin(), kinds.begin() + 4)),
              (std::vector<std::uint8_t>{H, OpProbe, OpInfo, OpRead}));
    EXPECT_EQ(kinds.back(), OpFinish);

    const auto reads = requestsOf(*scanner, OpRead);
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0].address, kInfoBlockAddress);
    EXPECT_EQ(reads[0].count, 16);

    const auto erases = requestsOf(*scanner, OpErase);
    ASSERT_EQ(erases.size(), 60u);
    // The erases step through 1024-byte pages. The first 57 cover the 58368 firmware bytes, and
    // the last three, from 0x0800F000 to 0x0800F800, are the ones a config-only update erases too.
    for (std::size_t i = 0; i < erases.size(); ++i)
        EXPECT_EQ(erases[i].address, kFirmwareStart + 1024 * i);
    EXPECT_EQ(erases.back().address, 0x0800F800u);

    const auto writes = requestsOf(*scanner, OpWrite);
    ASSERT_EQ(writes.size(), 1007u + 18u);
    std::uint32_t next = kFirmwareStart;
    // Firmware goes out in 58-byte writes: 1006 of them carry 58348 bytes and the last carries the
    // remaining 20. Advancing the expected address by each logged count shows that the writes
    // leave no gap and do not overlap.
    for (std::size_t i = 0; i < 1007; ++i) {
        EXPECT_EQ(writes[i].address, next);
        EXPECT_EQ(writes[i].count, i < 1006 ? 58 : 20);
        next += writes[i].count;
    }
    EXPECT_EQ(writes[1006].address, 0x0800EFECu);
    next = kConfigPageAddress;
    for (std::size_t i = 1007; i < writes.size(); ++i) {
        EXPECT_EQ(writes[i].address, next);
        next += writes[i].count;
    }
    // 1024 = 17 * 58 + 38, so the last of the 18 page writes is short and begins at offset 986.
    EXPECT_EQ(writes.back().count, 38);
    EXPECT_EQ(writes.back().address, kConfigPageAddress + 986);
    EXPECT_EQ(next, kConfigPageAddress + 1024);
}

TEST_F(WiredSteps, ProgressRunsFromEachChunksStartAddress) {
    ASSERT_EQ(runWiredSession(session), "");
    // Sends: handshake, probe, information, read, 60 erases, then the 1007 firmware writes.
    const auto &status = wire->statusAtSend();
    constexpr std::size_t firstWrite = 64;
    ASSERT_EQ(status.size(), firstWrite + 1007 + 18 + 1);
    EXPECT_EQ(status[firstWrite], 0);
    // A sample is taken before its send, so chunk n shows the value stored for chunk n - 1. Chunk
    // 11 sees 58 * 10 * 100 / 58368 = 0 and chunk 12 is the first to see 1. The last chunk starts
    // at offset 58348, which still gives 99, so the firmware writes alone do not reach 100.
    for (std::size_t chunk = 1; chunk < 1007; ++chunk)
        ASSERT_EQ(status[firstWrite + chunk], (58 * (chunk - 1)) * 100 / 58368) << "chunk " << chunk;
    // The page writes leave the last firmware value (99) alone; 100 comes from the job.
    for (std::size_t page = 0; page < 18; ++page)
        EXPECT_EQ(status[firstWrite + 1007 + page], 99);
    EXPECT_EQ(status.back(), 100);
}

TEST_F(WiredSteps, ConfigOnlyErasesThreePagesAndWritesOnlyThePage) {
    const ImageRecord &shipped = ImageTable()[kShippedImage];
    scanner->setInformationBlock(0x20161229, shipped.tag, shipped.variant, shipped.configStamp);
    // Taken before the run, because a config-only session must leave the firmware area exactly as
    // it found it, whatever was there.
    const auto firmwareBefore = scanner->read(kFirmwareStart, kFirmwareBytes);
    session.configOnly = true;

    ASSERT_EQ(runWiredSession(session), "");
    const auto erases = requestsOf(*scanner, OpErase);
    ASSERT_EQ(erases.size(), 3u);
    EXPECT_EQ(erases[0].address, 0x0800F000u);
    EXPECT_EQ(erases[1].address, 0x0800F400u);
    EXPECT_EQ(erases[2].address, 0x0800F800u);
    const auto writes = requestsOf(*scanner, OpWrite);
    ASSERT_EQ(writes.size(), 18u);
    EXPECT_EQ(writes.front().address, kConfigPageAddress);
    EXPECT_TRUE(scanner->read(kFirmwareStart, kFirmwareBytes) == firmwareBefore);
    EXPECT_TRUE(scanner->page() == defaultsPage(kShippedImage));
    // Only the job's own 0 was stored: WriteImage left the status alone.
    const auto &status = wire->statusAtSend();
    // The range holds the samples of the 18 page writes: it starts 19 entries from the end and
    // stops short of the finish request, whose sample is the last one.
    EXPECT_TRUE(std::all_of(status.end() - 19, status.end() - 1, [](std::uint8_t s) { return s == 0; }));
}

TEST_F(WiredSteps, PageComesThroughTheSettingsCaptureWhenDefaultsAreOff) {
    // Defaults are on unless a test turns them off, so this is the one full session here that
    // takes its page from the settings.
    session.useDefaults = false;
    ASSERT_EQ(runWiredSession(session), "");
    EXPECT_EQ(session.settingsApplied, 1u);
}

// One row of the gate table. setUp runs once the wire exists but before the handshake, so it can
// change the scanner, the session and the link's failures. requestsAfterProbe starts at the third
// logged request, since the handshake and the probe come before the gate in each row.
struct GateCase {
    const char *name;
    std::function<void(sim::ScannerBootloader &, TestSession &, ScannerWire &)> setUp;
    bool passes;
    std::string log;
    std::vector<unsigned> pauses;
    std::vector<std::uint8_t> requestsAfterProbe;
};

// Gives the scanner the shipped image's own information block. Without the page the gate must
// still let the update through, because matching firmware alone does not make a device up to date.
void upToDate(sim::ScannerBootloader &scanner, bool withPage) {
    const ImageRecord &image = ImageTable()[kShippedImage];
    scanner.setInformationBlock(image.buildDate, image.tag, image.variant, image.configStamp);
    if (withPage)
        scanner.setPage(defaultsPage(kShippedImage));
}

// The rows show the order of the checks. The boot version comes first: 0x10 passes only when
// forced and then skips the block read, while 0x20 is refused even when forced. The tag follows,
// then the config stamp or the up-to-date check. Refusals log a text and pause for 1000, except
// when the information request itself fails, which logs without a pause.
TEST_F(WiredSteps, VersionGateDecidesAsTheTableSays) {
    const std::string current = "当前版本是: MVAN\r\n";
    const std::vector<std::uint8_t> infoOnly{OpInfo}, infoAndBlock{OpInfo, OpRead};
    // In the tag mismatch rows the error code is the hex of the tag's last two letters: MVA1 gives
    // 4131 ('A' is 0x41, '1' is 0x31) and NAVM gives 564D.
    const GateCase cases[] = {
        {"0x10 forced",
         [](auto &s, auto &t, auto &) {
             s.setBootVersion(0x10);
             t.force = true;
         },
         true,
         "",
         {},
         infoOnly},
        {"0x10 not forced",
         [](auto &s, auto &, auto &) { s.setBootVersion(0x10); },
         false,
         "目标版本过旧, 请与我司联系\r\n或者您勾选强制升级！！\r\n",
         {1000},
         infoOnly},
        {"0x11 forced",
         [](auto &s, auto &t, auto &) {
             s.setBootVersion(0x11);
             t.force = true;
         },
         true,
         current,
         {},
         infoAndBlock},
        {"0x1F", [](auto &s, auto &, auto &) { s.setBootVersion(0x1F); }, true, current, {}, infoAndBlock},
        {"0x20 forced",
         [](auto &s, auto &t, auto &) {
             s.setBootVersion(0x20);
             t.force = true;
         },
         false,
         "请升级本软件后使用\r\n",
         {1000},
         infoOnly},
        {"MVE1 on 0x12",
         [](auto &s, auto &t, auto &) {
             // Selection 1 is the lab row, whose image needs a newer boot version: 0x12 is refused
             // here and 0x13 passes in the next row.
             s.setBootVersion(0x12);
             t.selection = 1;
         },
         false,
         "此芯片不支持升级此版本\r\n",
         {1000},
         infoOnly},
        {"MVE1 on 0x13",
         [](auto &s, auto &t, auto &) {
             s.setBootVersion(0x13);
             t.selection = 1;
         },
         true,
         "当前版本是: MVE1-LAB\r\n",
         {},
         infoAndBlock},
        {"blank tag", [](auto &, auto &, auto &) {}, true, current, {}, infoAndBlock},
        {"wrong tag",
         [](auto &s, auto &, auto &) { s.setInformationBlock(0x20171024, FamilyTag("MVA1"), 0, 0x20170409); },
         false,
         "型号不匹配，无法升级[2]\r\n错误码：4131\r\n",
         {1000},
         infoAndBlock},
        {"tag letters in another order",
         [](auto &s, auto &, auto &) { s.setInformationBlock(0x20171123, FamilyTag("NAVM"), 0, 0x20171123); },
         false,
         "型号不匹配，无法升级[2]\r\n错误码：564D\r\n",
         {1000},
         infoAndBlock},
        {"up to date with page",
         [](auto &s, auto &, auto &) { upToDate(s, true); },
         false,
         "目标已是最新固件\r\n版本是: \r\nMVAN\r\n",
         {1000},
         {OpInfo, OpRead, OpRead, OpFinish}},
        {"up to date without page",
         [](auto &s, auto &, auto &) { upToDate(s, false); },
         true,
         current,
         {},
         {OpInfo, OpRead, OpRead}},
        {"up to date with page, forced",
         [](auto &s, auto &t, auto &) {
             upToDate(s, true);
             // Forcing skips the read of the page start, so just one OpRead is expected although
             // the page is present.
             t.force = true;
         },
         true,
         current,
         {},
         infoAndBlock},
        {"config-only, blank stamp",
         [](auto &, auto &t, auto &) {
             // An information block that was not set yields the FFFFFFFF shown in the message. The
             // stamp is compared only because defaults are off; a later row leaves them on and
             // passes with the same blank block.
             t.configOnly = true;
             t.useDefaults = false;
         },
         false,
         "本Kestrel与目标配置不兼容FFFFFFFF\r\n",
         {1000},
         infoAndBlock},
        {"config-only, matching stamp",
         [](auto &s, auto &t, auto &) {
             s.setInformationBlock(0x20161229, FamilyTag("MVAN"), 0, 0x20171123);
             t.configOnly = true;
             t.useDefaults = false;
         },
         true,
         current,
         {},
         infoAndBlock},
        {"config-only with defaults skips the check",
         [](auto &, auto &t, auto &) { t.configOnly = true; },
         true,
         current,
         {},
         infoAndBlock},
        {"information request not sent",
         [](auto &, auto &, auto &w) { w.failSendsFrom(2); },
         false,
         "验证信息失败[1]\r\n",
         {},
         {}},
        {"information reply missing",
         [](auto &s, auto &, auto &) {
             // Exchanges count from 0: handshake 0, probe 1, information 2, block read 3, page
             // start read 4. The faults in this row and the next two use these numbers.
             s.addFault({ScannerFault::NoReply, 2});
         },
         false,
         "验证信息失败[2]\r\n",
         {},
         infoOnly},
        {"information block unreadable",
         [](auto &s, auto &, auto &) {
             s.addFault({ScannerFault::NoReply, 3});
         },
         false,
         "目标不合法, 请与我司联系[2]",
         {1000},
         infoAndBlock},
        {"page start unreadable",
         [](auto &s, auto &, auto &) {
             upToDate(s, true);
             s.addFault({ScannerFault::NoReply, 4});
         },
         false,
         "目标不合法, 请与我司联系[3]",
         {1000},
         {OpInfo, OpRead, OpRead}},
    };
    for (const GateCase &c : cases) {
        SCOPED_TRACE(c.name);
        auto device = std::make_shared<sim::ScannerBootloader>();
        TestSession gateSession;
        gateSession.rows = testModels();
        // The old wire must go first: make_unique runs before the assignment would drop it, and
        // the constructor throws while another wire is active.
        wire.reset();
        wire = std::make_unique<ScannerWire>(device, &gateSession);
        gateSession.m_link = wire->link();
        c.setUp(*device, gateSession, *wire);

        ASSERT_TRUE(Handshake(gateSession));
        ASSERT_TRUE(CheckDeviceAnswer(gateSession));
        EXPECT_EQ(VersionGate(gateSession), c.passes);
        EXPECT_EQ(gateSession.log(), c.log);
        EXPECT_EQ(gateSession.pauses, c.pauses);
        std::vector<std::uint8_t> after;
        const auto requests = device->requests();
        for (std::size_t i = 2; i < requests.size(); ++i)
            after.push_back(requests[i].opcode);
        EXPECT_EQ(after, c.requestsAfterProbe);
        // Whether it passes or refuses, the gate must not have erased anything, so a refused
        // device keeps its content.
        EXPECT_TRUE(requestsOf(*device, OpErase).empty());
    }
}

// A failed exchange anywhere fails its step; the device keeps what it had, and the next
// session (a new handshake) updates it completely.
TEST_F(WiredSteps, EveryFailedExchangeFailsItsStepAndTheNextSessionRecovers) {
    struct Case {
        ScannerFault fault;
        // Counted from 0 over a whole session on a blank device: 4 to 63 are erases, 64 to 1070
        // firmware writes and 1071 to 1088 page writes. Exchange 74, for example, is the eleventh
        // firmware write.
        unsigned exchange;
        const char *failedStep;
    };
    const Case cases[] = {
        {ScannerFault::WrongKeystreamWord, 0, "Handshake"},
        {ScannerFault::NoReply, 0, "Handshake"},
        {ScannerFault::WrongKeystreamWord, 1, "CheckDeviceAnswer"},
        {ScannerFault::ErrorReply, 1, "CheckDeviceAnswer"},
        {ScannerFault::ErrorReply, 4, "EraseFlash"}, // the first erase
        {ScannerFault::LateReply, 30, "EraseFlash"},
        {ScannerFault::WrongKeystreamWord, 74, "WriteImage"},
        {ScannerFault::ErrorReply, 500, "WriteImage"},
        {ScannerFault::Unplug, 700, "WriteImage"},
        {ScannerFault::NoReply, 1080, "WriteConfigPage"},
        {ScannerFault::WrongKeystreamWord, 1088, "WriteConfigPage"}, // the last page write
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.exchange);
        auto device = std::make_shared<sim::ScannerBootloader>();
        TestSession faultSession;
        wire.reset();
        wire = std::make_unique<ScannerWire>(device, &faultSession);
        faultSession.m_link = wire->link();
        device->addFault({c.fault, c.exchange});

        EXPECT_EQ(runWiredSession(faultSession), c.failedStep);
        // A half-written page reads as present, so the same firmware looks up to date: the
        // operator forces the update (see the gate's up-to-date check).
        faultSession.force = std::string_view(c.failedStep) == "WriteConfigPage";
        wire->reopen();
        // The same device goes into the second session with whatever the failed one left in its
        // flash, so success here shows that an update does not depend on a blank start.
        ASSERT_EQ(runWiredSession(faultSession), "");
        EXPECT_TRUE(device->read(kFirmwareStart, kFirmwareBytes) == decipheredFirmware(ImageTable()[kShippedImage]));
        EXPECT_TRUE(device->page() == defaultsPage(kShippedImage));
    }
}

TEST_F(WiredSteps, FinishIgnoresAMissingReplyAndTheDeviceLeaves) {
    ASSERT_TRUE(Handshake(session));
    FinishSession(session);
    EXPECT_TRUE(scanner->finished());
    EXPECT_FALSE(wire->present());
    // The two sends are the handshake and the finish request; the missing reply does not lead to a
    // second try.
    EXPECT_EQ(wire->sends(), 2u);
}

TEST_F(WiredSteps, ReadMemoryRefusesMoreThan64BytesWithoutSending) {
    ASSERT_TRUE(Handshake(session));
    // Large enough for the refused length of 65, and zero-filled, so the 0x5C bytes checked at the
    // end can come only from the scanner.
    std::array<std::uint8_t, 65> destination{};
    const unsigned sendsBefore = wire->sends();
    EXPECT_FALSE(ReadMemory(session, destination.data(), kFirmwareStart, 65));
    EXPECT_EQ(wire->sends(), sendsBefore);

    scanner->writeFlash(0x0800E000, std::vector<std::uint8_t>(64, 0x5C));
    ASSERT_TRUE(ReadMemory(session, destination.data(), 0x0800E000, 64));
    EXPECT_TRUE(std::all_of(destination.begin(), destination.begin() + 64, [](auto b) { return b == 0x5C; }));
}

TEST_F(WiredSteps, HandshakeSendsTheSeedAndItsFirstKeystreamWordInClear) {
    ASSERT_TRUE(Handshake(session));
    ASSERT_EQ(wire->sent().size(), 1u);
    const auto &request = wire->sent()[0];
    EXPECT_EQ(request[0], 0);
    std::uint64_t seed = 0, word1 = 0;
    // Bytes 1 to 8 of the report hold the seed and bytes 9 to 16 the first keystream word, both
    // lowest byte first, so the loop starts at the top byte and shifts down. The session must end
    // nine steps past the seed: one for the word sent and eight for the reply.
    for (int i = 7; i >= 0; --i) {
        seed = (seed << 8) | request[1 + i];
        word1 = (word1 << 8) | request[9 + i];
    }
    std::uint64_t expected = seed;
    lfsrStep(expected);
    EXPECT_EQ(word1, expected);
    for (int i = 0; i < 8; ++i)
        lfsrStep(expected); // the eight reply words
    EXPECT_EQ(session.m_lfsr, expected);
}

TEST_F(WiredSteps, WirelessModeSkipsTheProbe) {
    session.m_mode = static_cast<std::uint8_t>(LinkMode::Wireless);
    EXPECT_TRUE(CheckDeviceAnswer(session));
    EXPECT_EQ(wire->sends(), 0u);
    // The qualifier is needed because the fixture class has the same name and would hide the
    // function that returns the step table.
    EXPECT_TRUE(kestrel::WiredSteps().CheckReceiver(session));
}

TEST(HandshakeBytes, TwoDrawsInTheSameSecondAreEqual) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        std::array<std::uint8_t, 64> first{}, second{};
        // Both draws fall between two clock readings, so equal readings mean they saw the same
        // second, where the bytes must match. If the second changed, the comparison would say
        // nothing, and the loop tries again, up to five times.
        const std::time_t before = std::time(nullptr);
        DrawHandshakeBytes(first.data());
        DrawHandshakeBytes(second.data());
        if (std::time(nullptr) != before)
            continue; // straddled a second: draw again
        EXPECT_EQ(first, second);
        return;
    }
    FAIL() << "every attempt straddled a second";
}

} // namespace
} // namespace kestrel::testing
