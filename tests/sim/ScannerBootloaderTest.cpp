/*
 * Plays the host against a simulated scanner bootloader and checks its replies, flash contents and
 * request log. Host keeps its own keystream state, masks each request, passes it on through a
 * Deliver function and unmasks the reply, so both ends must use up the same number of keystream
 * words to understand each other. The contract tests hand reports straight to the bootloader after
 * the handshake in SetUp. The last test hands them to a device on a simulated bus instead, to
 * check the time charged and the departure after finish.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>

#include "kestrel/link/SessionLfsr.h"
#include "kestrel/sim/ScannerBootloader.h"
#include "kestrel/sim/ScannerDevice.h"

namespace kestrel::sim {
namespace {

using Report = std::array<std::uint8_t, kScannerReportBytes>;

// Lowest byte first on any machine: 0x08004000 is stored as 00 40 00 08. The caller must have four
// bytes of room at the pointer.
void putLe32(std::uint8_t *at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i)
        at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// The host's side, reduced to what the contract needs: its own keystream and report layout.
class Host {
public:
    using Deliver = std::function<std::optional<Report>(const Report &)>;
    // The lambda holds the scanner by reference and this Host by pointer, so the scanner must
    // outlive the Host, and a copied Host would still write to the original's last_. The whole
    // action is kept because leaveBus is not part of the reply.
    explicit Host(ScannerBootloader &scanner)
        : deliver_([&scanner, this](const Report &request) {
              last_ = scanner.handle(request);
              return last_.reply;
          }) {}
    // With this constructor last() stays at its default value, as only the other one's lambda sets
    // it.
    explicit Host(Deliver deliver) : deliver_(std::move(deliver)) {}

    // Sends the seed in bytes 1 to 8, lowest byte first, and the state after one step in bytes 9
    // to 16; the reply then has to match the host's own keystream. The comparison stands left of
    // && so that it runs, on zeros, even when no reply came.
    bool handshake(std::uint64_t seed) {
        Report request{};
        lfsr_ = seed;
        for (int i = 0; i < 8; ++i)
            request[1 + i] = static_cast<std::uint8_t>(seed >> (8 * i));
        lfsrStep(lfsr_);
        for (int i = 0; i < 8; ++i)
            request[9 + i] = static_cast<std::uint8_t>(lfsr_ >> (8 * i));
        const auto reply = deliver_(request);
        Report words = reply.value_or(Report{});
        return PayloadMatchesKeystream(lfsr_, words.data() + 1) && reply;
    }

    // Sends a request given in clear; returns the reply unmasked (none when silent). The
    // reply's eight keystream words are used up either way, as on the device.
    std::optional<Report> request(Report clear) {
        // Has to be read before maskPayload() overwrites the opcode in place. After 0xBB no reply
        // is due, so no reply words are drawn.
        const bool finish = clear[1] == 0xBB;
        maskPayload(lfsr_, clear.data() + 1);
        std::optional<Report> reply = deliver_(clear);
        Report unmasked = reply.value_or(Report{});
        if (!finish)
            maskPayload(lfsr_, unmasked.data() + 1);
        if (!reply)
            return std::nullopt;
        return unmasked;
    }

    std::optional<Report> read(std::uint32_t address, std::uint8_t length) {
        Report r{};
        r[1] = 0x55;
        r[2] = length;
        putLe32(&r[3], address);
        return request(r);
    }
    // An erase carries no length, so its address starts at byte 2, one earlier than in a read or a
    // write.
    std::optional<Report> erase(std::uint32_t address) {
        Report r{};
        r[1] = 0x88;
        putLe32(&r[2], address);
        return request(r);
    }
    // The count is sent as given, but the fill stops at the 58 bytes that fit from byte 7 on. That
    // lets a test send a count of 59 without running past the array.
    std::optional<Report> write(std::uint32_t address, std::uint8_t count, std::uint8_t value) {
        Report r{};
        r[1] = 0x33;
        r[2] = count;
        putLe32(&r[3], address);
        std::fill_n(&r[7], std::min<std::size_t>(count, 58), value);
        return request(r);
    }
    std::optional<Report> opcode(std::uint8_t code) {
        Report r{};
        r[1] = code;
        return request(r);
    }
    const ScannerAction &last() const { return last_; }

private:
    Deliver deliver_;
    std::uint64_t lfsr_ = 0;
    ScannerAction last_;
};

// Success is a payload of zeros after byte 0. A missing reply also gives false, so a false result
// alone does not tell a refusal from silence.
bool succeeded(const std::optional<Report> &reply) {
    return reply && std::all_of(reply->begin() + 1, reply->end(), [](std::uint8_t b) { return b == 0; });
}

// Host refers to scanner, so scanner is declared first and destroyed last. The handshake in SetUp
// is already exchange 0 and the first log entry, which fault numbers and log indexes build on.
class ScannerContract : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(host.handshake(0x1234567890ABCDEFull)); }
    ScannerBootloader scanner;
    Host host{scanner};
};

TEST_F(ScannerContract, ErasedFlashReadsFFAndTheInformationRequestCarriesTheVersion) {
    const auto reply = host.read(kScannerAppStart, 64);
    ASSERT_TRUE(reply);
    EXPECT_TRUE(std::all_of(reply->begin() + 1, reply->end(), [](std::uint8_t b) { return b == 0xFF; }));
    // A read of fewer bytes leaves the rest of the reply 0.
    const auto four = host.read(kScannerConfigAddress, 4);
    ASSERT_TRUE(four);
    // Data starts at byte 1, so four bytes end at index 4 and index 5 is the first beyond them.
    EXPECT_EQ((*four)[4], 0xFF);
    EXPECT_EQ((*four)[5], 0x00);

    scanner.setBootVersion(0x13);
    const auto info = host.opcode(0x11);
    ASSERT_TRUE(info);
    EXPECT_EQ((*info)[1], 0x13);
    EXPECT_TRUE(succeeded(host.opcode(0xAA)));
}

TEST_F(ScannerContract, EraseClearsExactlyOneAlignedPageOfTheApplicationArea) {
    const std::uint32_t page = 0x08004000;
    // Marks the last two cells before the page; with the mark at the start of the next page this
    // shows an erase that spills over either edge.
    ASSERT_TRUE(succeeded(host.write(page - 2, 2, 0x11)));
    ASSERT_TRUE(succeeded(host.write(page + 100, 58, 0x22)));
    ASSERT_TRUE(succeeded(host.write(page + kScannerPageBytes, 2, 0x33)));

    ASSERT_TRUE(succeeded(host.erase(page)));
    // Begins two bytes early, so the page itself starts at index 2 and the next page at 2 +
    // kScannerPageBytes.
    const auto flash = scanner.read(page - 2, kScannerPageBytes + 4);
    EXPECT_EQ(flash[0], 0x11);
    EXPECT_TRUE(
        std::all_of(flash.begin() + 2, flash.begin() + 2 + kScannerPageBytes, [](auto b) { return b == 0xFF; }));
    EXPECT_EQ(flash[2 + kScannerPageBytes], 0x33);

    // Plain auto makes a copy even from a returned reference; with a reference the comparison
    // below would hold whatever happened.
    const auto before = scanner.flash();
    EXPECT_FALSE(succeeded(host.erase(page + 4)));   // not a page start
    EXPECT_FALSE(succeeded(host.erase(0x08000800))); // the bootloader's own page
    EXPECT_FALSE(succeeded(host.erase(0x08010000))); // past the flash
    EXPECT_TRUE(scanner.flash() == before);
}

TEST_F(ScannerContract, WritesProgramOnlyErasedCellsWithinTheApplicationArea) {
    EXPECT_TRUE(succeeded(host.write(0x08006000, 58, 0xA5)));
    // Writing 0xA5 over 0xA5 would change no bit and still must not succeed: the cell has to be
    // erased first.
    EXPECT_FALSE(succeeded(host.write(0x08006000, 1, 0xA5)));  // not erased since
    EXPECT_FALSE(succeeded(host.write(0x08000BF0, 16, 0x00))); // bootloader area
    EXPECT_FALSE(succeeded(host.write(0x08007000, 0, 0x00)));  // no bytes
    EXPECT_FALSE(succeeded(host.write(0x08007000, 59, 0x00))); // more than a report holds
    // One byte more than was written, to see that the cell after the 58 is still 0xFF.
    const auto written = scanner.read(0x08006000, 59);
    EXPECT_TRUE(std::all_of(written.begin(), written.begin() + 58, [](auto b) { return b == 0xA5; }));
    EXPECT_EQ(written[58], 0xFF);
}

TEST_F(ScannerContract, EveryRequestIsLoggedWithItsFields) {
    host.erase(0x08000C00);
    host.write(0x08000C00, 20, 1);
    host.read(0x08000C1C, 16);
    host.opcode(0xBB);
    const auto log = scanner.requests();
    // Four requests make five entries, since the handshake from SetUp is logged too.
    ASSERT_EQ(log.size(), 5u);
    EXPECT_EQ(log[0].opcode, kLoggedHandshake);
    EXPECT_EQ(log[1].opcode, 0x88);
    EXPECT_EQ(log[1].address, 0x08000C00u);
    EXPECT_EQ(log[2].opcode, 0x33);
    EXPECT_EQ(log[2].count, 20);
    EXPECT_EQ(log[3].opcode, 0x55);
    EXPECT_EQ(log[3].address, 0x08000C1Cu);
    EXPECT_EQ(log[4].opcode, 0xBB);
}

TEST_F(ScannerContract, FinishGetsNoReplyAndOnlyAHandshakeReopens) {
    EXPECT_FALSE(host.opcode(0xBB));
    EXPECT_TRUE(host.last().leaveBus);
    EXPECT_TRUE(scanner.finished());
    // The host still draws reply words here; the next handshake sets its state from a new seed, so
    // nothing carries over.
    EXPECT_FALSE(host.opcode(0xAA)); // no session: ignored
    EXPECT_TRUE(host.handshake(0));  // the zero seed is a valid, if weak, session
    EXPECT_TRUE(succeeded(host.opcode(0xAA)));
}

TEST_F(ScannerContract, AFaultFiresOnceAtItsExchange) {
    scanner.addFault({ScannerFault::ErrorReply, 2});
    scanner.addFault({ScannerFault::NoReply, 3});
    EXPECT_TRUE(succeeded(host.opcode(0xAA)));       // exchange 1
    EXPECT_FALSE(succeeded(host.erase(0x08001000))); // 2: the erase fails on the device
    EXPECT_FALSE(host.opcode(0xAA));                 // 3: taken, unanswered
    ASSERT_TRUE(host.handshake(77));                 // 4: the host starts over
    // The same erase that failed at exchange 2 now works, so that fault was used up.
    EXPECT_TRUE(succeeded(host.erase(0x08001000)));
}

TEST(ScannerDevice, LeavesTheBusAfterFinishAndChargesFlashWork) {
    SimBus bus(TimingProfile::instant());
    auto device = std::make_shared<ScannerDevice>();
    ASSERT_FALSE(bus.attach(device).empty());
    // Reports go in as the bus hands them over; the replies are the bootloader's business here.
    Host host([&device](const Report &request) -> std::optional<Report> {
        device->onOutputReport(request);
        return std::nullopt;
    });
    // Returns false because this Deliver gives no reply, so the result is not checked; the session
    // is open on the device all the same.
    host.handshake(99);

    // Taken after the handshake, so the difference covers the erase and the write alone.
    const auto before = bus.clock().charged();
    host.erase(0x08002000);
    host.write(0x08002000, 58, 0x42);
    // The erase costs 20 ms and the 58 bytes cost 29 steps of 52.5 µs, two bytes each: 20000 +
    // 1522.5 = 21522.5 µs. The half microsecond is why the second term is in nanoseconds.
    EXPECT_EQ(bus.clock().charged() - before, std::chrono::microseconds(20000) + std::chrono::nanoseconds(29 * 52500));
    EXPECT_EQ(device->bootloader().read(0x08002000, 1)[0], 0x42);

    ASSERT_TRUE(device->plugged());
    // The test's own shared_ptr keeps the device alive after it leaves the bus, so its state can
    // still be read.
    host.opcode(0xBB);
    EXPECT_FALSE(device->plugged());
    EXPECT_TRUE(bus.paths().empty());
    EXPECT_TRUE(device->bootloader().finished());
}

} // namespace
} // namespace kestrel::sim
