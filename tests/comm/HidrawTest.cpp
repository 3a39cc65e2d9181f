// The hidraw backend: its pure parts on canned kernel data, and what this machine shows of it.
#include "comm/Platform.h"
#include "comm/comm.h"
#include "comm/hidraw/HidrawPlatform.h"
#include "comm/hidraw/HidrawReports.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <csignal>
#include <fstream>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// Counts the allocations this thread makes while `t_counting` is set.
namespace {
// Set per thread, so allocations made by other threads meanwhile leave the count alone. The
// counter itself is shared and never reset, so a test that expects 0 relies on no earlier counted
// stretch having allocated.
thread_local bool t_counting = false;
std::atomic<int> g_allocations{0};
} // namespace

// GCC takes the malloc/free pair below for a mismatch once it inlines them into new/delete.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
// Replaces the global operator for the whole test program. The standard `new[]` forwards here too,
// so strings and vectors are counted, while direct calls to malloc are not.
void *operator new(std::size_t size) {
    if (t_counting)
        ++g_allocations;
    // malloc(0) may return null, which would look like exhausted memory here; asking for one byte
    // keeps a zero-sized `new` valid.
    if (void *block = std::malloc(size ? size : 1))
        return block;
    throw std::bad_alloc();
}
void operator delete(void *block) noexcept { std::free(block); }
void operator delete(void *block, std::size_t) noexcept { std::free(block); }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

namespace {

using namespace kestrel::comm;
using namespace kestrel::comm::hidraw;

TEST(HidrawReports, SignedIdentifiersBecomeUsbIdentifiers) {
    struct Case {
        std::int16_t vendor, product;
        std::uint16_t wantVendor, wantProduct;
    };
    // The negative cases keep their 16 bits and lose only the sign: -31613 + 65536 = 33923 =
    // 0x8483, and -1 becomes 0xFFFF.
    for (const Case &c : {Case{0x0483, 0x5761, 0x0483, 0x5761}, Case{-31613, -1, 0x8483, 0xFFFF},
                          Case{-32768, 0x7FFF, 0x8000, 0x7FFF}, Case{0x0145, 0x0012, 0x0145, 0x0012}}) {
        SCOPED_TRACE(c.wantVendor);
        const Attributes a = AttributesFrom({c.vendor, c.product}, 0x0200);
        EXPECT_EQ(a.vendorId, c.wantVendor);
        EXPECT_EQ(a.productId, c.wantProduct);
        EXPECT_EQ(a.versionNumber, 0x0200);
    }
}

TEST(HidrawReports, BcdDeviceText) {
    // The text is read as hexadecimal in either letter case, and a trailing newline is tolerated.
    // Null, empty or non-hexadecimal text gives 0, and so does 0x10000, the first value past 16
    // bits.
    EXPECT_EQ(ParseBcdDevice("0200\n"), 0x0200);
    EXPECT_EQ(ParseBcdDevice("1a2B"), 0x1A2B);
    EXPECT_EQ(ParseBcdDevice(""), 0);
    EXPECT_EQ(ParseBcdDevice(nullptr), 0);
    EXPECT_EQ(ParseBcdDevice("zz"), 0);
    EXPECT_EQ(ParseBcdDevice("10000"), 0);
}

// In a short item the low two bits of the prefix give the data size and the rest its type and tag,
// so 0x85 is a Report ID with one data byte. The scan has to step from item to item; searching for
// the byte 0x85 would misfire.
TEST(HidrawReports, ReportIdItemsInDescriptors) {
    // Vendor page, 64-byte input and output reports, no report ID: the bootloader's shape.
    const std::vector<std::uint8_t> unnumbered = {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x15, 0x00,
                                                  0x26, 0xFF, 0x00, 0x75, 0x08, 0x95, 0x40, 0x09, 0x01,
                                                  0x81, 0x02, 0x95, 0x40, 0x09, 0x01, 0x91, 0x02, 0xC0};
    const std::vector<std::uint8_t> numbered = {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x85, 0x02,
                                                0x75, 0x08, 0x95, 0x08, 0x09, 0x01, 0xB1, 0x02, 0xC0};
    // 0x85 inside item data (a usage minimum of 0x85, a long item's payload) is no Report ID.
    const std::vector<std::uint8_t> lookalikes = {0x19, 0x85, 0xFE, 0x02, 0x10, 0x85, 0x01, 0xC0};
    // A truncated Report ID item at the very end still names one; a cut long item names none.
    const std::vector<std::uint8_t> truncatedLong = {0xA1, 0x01, 0xFE};
    EXPECT_FALSE(DeclaresReportIds(unnumbered.data(), unnumbered.size()));
    EXPECT_TRUE(DeclaresReportIds(numbered.data(), numbered.size()));
    EXPECT_FALSE(DeclaresReportIds(lookalikes.data(), lookalikes.size()));
    EXPECT_FALSE(DeclaresReportIds(truncatedLong.data(), truncatedLong.size()));
    // The 0x85 sits at index 7, just outside the seven bytes offered.
    EXPECT_FALSE(DeclaresReportIds(numbered.data(), 7)) << "reads no further than told";
}

TEST(HidrawReports, ReadPrefixAndBounds) {
    std::array<std::uint8_t, 64> raw{};
    for (std::size_t i = 0; i < raw.size(); ++i)
        raw[i] = static_cast<std::uint8_t>(i + 1);

    std::array<std::uint8_t, 70> out{};
    // 0xEE occurs neither in the raw report (1 to 64) nor as the prefix 0, so a write past the
    // permitted length shows up.
    out.fill(0xEE);
    EXPECT_EQ(DeliverInputReport(raw.data(), raw.size(), false, out.data(), 65), 65u);
    EXPECT_EQ(out[0], 0) << "report number 0 in front of an unnumbered report";
    EXPECT_EQ(out[1], 1);
    EXPECT_EQ(out[64], 64);
    EXPECT_EQ(out[65], 0xEE);

    out.fill(0xEE);
    // The prefix counts towards the capacity: of 10 bytes, one is the 0 and nine come from the
    // report, so out[9] holds raw[8], which is 9.
    EXPECT_EQ(DeliverInputReport(raw.data(), raw.size(), false, out.data(), 10), 10u);
    EXPECT_EQ(out[9], 9);
    EXPECT_EQ(out[10], 0xEE);

    out.fill(0xEE);
    EXPECT_EQ(DeliverInputReport(raw.data(), 9, true, out.data(), 65), 9u) << "numbered: as read";
    EXPECT_EQ(out[0], 1);
    EXPECT_EQ(out[9], 0xEE);

    // With no room not even the prefix is written and the result is 0; with room for one byte the
    // prefix alone is delivered.
    EXPECT_EQ(DeliverInputReport(raw.data(), raw.size(), false, out.data(), 0), 0u);
    EXPECT_EQ(DeliverInputReport(raw.data(), raw.size(), false, out.data(), 1), 1u);
}

TEST(HidrawReports, TextConversions) {
    EXPECT_EQ(kestrel::Utf16FromUtf8("/dev/hidraw0"), u"/dev/hidraw0");
    // The last character lies beyond 16 bits, so its four UTF-8 bytes become a surrogate pair.
    EXPECT_EQ(kestrel::Utf16FromUtf8("\xE6\x89\xAB\xE7\xA0\x81 \xF0\x9F\x98\x80"), u"\u626B\u7801 \U0001F600");
    // 0xFF can start no sequence and yields one replacement character, after which decoding
    // resumes at "b". The cut-off sequence at the end yields one per byte. The literal is split
    // because "b" would otherwise be read as part of the hex escape.
    EXPECT_EQ(kestrel::Utf16FromUtf8("a\xFF"
                                     "b\xE6\x89"),
              u"a\uFFFDb\uFFFD\uFFFD");
    // Decoded naively these two bytes would give 0x2F, a slash, in a longer form than UTF-8
    // permits.
    EXPECT_EQ(kestrel::Utf16FromUtf8("\xC0\xAF"), u"\uFFFD\uFFFD") << "overlong forms are refused";
    EXPECT_EQ(kestrel::Utf8FromUtf16(u"/dev/hidraw12"), "/dev/hidraw12");
    EXPECT_EQ(kestrel::Utf8FromUtf16(u"\u626B\U0001F600"), "\xE6\x89\xAB\xF0\x9F\x98\x80");
    // A high surrogate without its partner has no UTF-8 form, so U+FFFD is written in its place.
    EXPECT_EQ(kestrel::Utf8FromUtf16(std::u16string(1, char16_t(0xD800))), "\xEF\xBF\xBD");
}

// The iterator's own descriptor is in the count as well. It is there each time, so only
// differences between two counts mean anything.
std::size_t openDescriptors() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto &entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++count;
    return count;
}

bool machineHasHidraw() {
    for (const auto &entry : std::filesystem::directory_iterator("/dev"))
        if (entry.path().filename().string().rfind("hidraw", 0) == 0)
            return true;
    return false;
}

// InstallPlatform gets a bare pointer while the fixture keeps ownership. TearDown therefore closes
// first, while the backend is still installed, and uninstalls it before the member is destroyed.
class HidrawOnThisMachine : public ::testing::Test {
protected:
    std::unique_ptr<Platform> platform = MakeHidrawPlatform();
    void SetUp() override { InstallPlatform(platform.get()); }
    void TearDown() override {
        Close();
        InstallPlatform(nullptr);
    }
};

TEST_F(HidrawOnThisMachine, OpenFailsCleanlyWithNotFound) {
    // No device anywhere has a vendor identifier above 0xFFFF.
    EXPECT_EQ(OpenIndex(0x10483, 0x5761, 1), 0u);
    EXPECT_EQ(GetErrorCode(), COMM_ERR_NOT_FOUND);
    Close();
    // With hidraw nodes present the outcome for real identifiers depends on what is plugged in, so
    // these are tried only where there are none.
    if (!machineHasHidraw()) {
        for (std::uint32_t product : {0x5761u, 0x0012u}) {
            EXPECT_EQ(Open(product == 0x5761u ? 0x0483u : 0x0145u, product), 0u);
            EXPECT_EQ(GetErrorCode(), COMM_ERR_NOT_FOUND);
            EXPECT_EQ(hid.IsOpen, 0u);
            Close();
        }
    }
}

TEST_F(HidrawOnThisMachine, FailedOpensLeakNoDescriptors) {
    ASSERT_EQ(Open(0x10483, 0x5761), 0u); // warms up udev's own descriptors, if it keeps any
    Close();
    const std::size_t before = openDescriptors();
    for (int round = 0; round < 25; ++round) {
        EXPECT_EQ(OpenIndex(0x10483, 0x5761, 1), 0u);
        EXPECT_EQ(openDescriptors(), before + 2) << "the two wake descriptors, held until Close";
        EXPECT_NE(hid.ReadOverlapped.WakeFd, -1);
        Close();
        EXPECT_EQ(openDescriptors(), before);
    }
}

// The codes come from two sets: the read reports the library's own COMM_ERR_NOT_OPEN, the feature
// requests report errno values.
TEST_F(HidrawOnThisMachine, TransfersWithoutADevice) {
    std::array<std::uint8_t, 65> buffer{};
    EXPECT_EQ(RcvData(buffer.data(), 65), 0u);
    EXPECT_EQ(GetErrorCode(), COMM_ERR_NOT_OPEN);
    EXPECT_EQ(SetRep(buffer.data(), 9), 0u);
    EXPECT_EQ(GetErrorCode(), static_cast<std::uint32_t>(EBADF));
    // 1 << 14 is 16384, one more than the 14-bit size field of an ioctl request holds on common
    // Linux architectures. The length is judged before the handle, since with nothing open the
    // answer is still EINVAL and not EBADF.
    std::vector<std::uint8_t> huge(1u << 14);
    EXPECT_EQ(GetRep(huge.data(), static_cast<std::uint32_t>(huge.size())), 0u);
    EXPECT_EQ(GetErrorCode(), static_cast<std::uint32_t>(EINVAL)) << "longer than the platform can ask for";
}

// The backend's transfers on a descriptor it opened, a FIFO standing in for a hidraw node (it
// has no report descriptor, so its reports count as unnumbered): a report each way, a time-out
// and a wake, none of them allocating.
TEST(HidrawTransfers, ReportsTimeOutAndWakeOnAnOpenDescriptorAllocateNothing) {
    const std::filesystem::path folder = std::filesystem::temp_directory_path() /
                                         ("kestrel-hidraw-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    const std::string node = (folder / "node").string();
    ASSERT_EQ(::mkfifo(node.c_str(), 0600), 0) << errno;
    std::unique_ptr<Platform> platform = MakeHidrawPlatform();
    const std::u16string path(node.begin(), node.end());
    // The reader comes first because a non-blocking write-only open of a FIFO fails with ENXIO
    // while nobody has it open for reading.
    const Handle reader = platform->openPath(path, Access::Read);
    const Handle writer = platform->openPath(path, Access::Write);
    ASSERT_NE(reader, kInvalidHandle);
    ASSERT_NE(writer, kInvalidHandle);
    std::uint32_t error = 0;
    const Event wake = platform->createEvent(error);
    ASSERT_NE(wake, kNoEvent);

    std::array<std::uint8_t, 65> out{};
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<std::uint8_t>(0x80 + i);
    std::array<std::uint8_t, 65> in{};
    // Outcomes are only stored while counting and checked afterwards, so that the assertions' own
    // allocations stay out of the count.
    t_counting = true;
    const TransferOutcome written = platform->write(writer, wake, out.data(), 65, 100);
    const TransferOutcome read = platform->read(reader, wake, in.data(), 65, 100);
    // This can time out only if the previous read emptied the FIFO. 65 bytes went in and 64 fit
    // behind the prefix, so the last one has to be discarded; left behind, it would complete this
    // read.
    const TransferOutcome silent = platform->read(reader, wake, in.data(), 65, 10);
    // The event is set before the read starts and must still end it: a lost wake would show as a
    // time-out after 5000 ms.
    platform->setEvent(wake);
    const TransferOutcome woken = platform->read(reader, wake, in.data(), 65, 5000);
    t_counting = false;
    EXPECT_EQ(g_allocations.load(), 0);

    EXPECT_EQ(written.kind, TransferOutcome::Kind::Completed);
    EXPECT_EQ(written.bytes, 65u);
    ASSERT_EQ(read.kind, TransferOutcome::Kind::Completed);
    EXPECT_EQ(read.bytes, 65u);
    EXPECT_EQ(in[0], 0) << "the report number put in front";
    // Compares 64 bytes, in[1] to in[64] with out[0] to out[63]; the final 0xC0 had no room.
    EXPECT_TRUE(std::equal(in.begin() + 1, in.end(), out.begin()));
    EXPECT_EQ(silent.kind, TransferOutcome::Kind::TimedOut);
    EXPECT_EQ(woken.kind, TransferOutcome::Kind::Failed);
    EXPECT_EQ(woken.systemError, static_cast<std::uint32_t>(ECANCELED));

    platform->closeEvent(wake);
    platform->closeHandle(writer);
    platform->closeHandle(reader);
    std::filesystem::remove_all(folder);
}

// The claim on a node, shown on an ordinary file (flock treats a hidraw node alike): two open
// files of it exclude each other whether in one process or two; closing releases it, and so
// does the death of the process that held it, at once.
TEST(HidrawClaims, ANodeIsHeldByOneOpenFileUntilItIsClosedOrItsProcessDies) {
    const std::filesystem::path folder = std::filesystem::temp_directory_path() /
                                         ("kestrel-claim-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    const std::string node = (folder / "hidraw").string();
    std::ofstream(node).put('\0');
    const std::u16string path(node.begin(), node.end());
    std::unique_ptr<Platform> first = MakeHidrawPlatform();
    std::unique_ptr<Platform> second = MakeHidrawPlatform();

    // Opening claims nothing, so both opens succeed. Query access is enough, as flock does not
    // depend on the open mode.
    const Handle held = first->openPath(path, Access::Query);
    const Handle wanting = second->openPath(path, Access::Query);
    ASSERT_NE(held, kInvalidHandle);
    ASSERT_NE(wanting, kInvalidHandle);
    EXPECT_EQ(first->claim(held, path), Claim::Taken);
    EXPECT_EQ(first->claim(held, path), Claim::Taken) << "claiming again what one holds";
    EXPECT_EQ(second->claim(wanting, path), Claim::Elsewhere);
    first->closeHandle(held);
    EXPECT_EQ(second->claim(wanting, path), Claim::Taken) << "released by closing";
    // A forked child shares its parent's open files, and a flock lasts until the last copy is
    // closed, so no claimed handle may stay open across the fork below.
    second->closeHandle(wanting);

    // The pipe orders the two processes: the parent's read blocks until the child has tried its
    // claim and reported 'T' or 'E'. The child then pauses, holding the claim until it is killed.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t claimant = ::fork();
    ASSERT_GE(claimant, 0);
    if (claimant == 0) {
        std::unique_ptr<Platform> own = MakeHidrawPlatform();
        const Handle query = own->openPath(path, Access::Query);
        const char answer = query != kInvalidHandle && own->claim(query, path) == Claim::Taken ? 'T' : 'E';
        [[maybe_unused]] const ssize_t sent = ::write(ready[1], &answer, 1);
        ::pause();
        ::_exit(0);
    }
    char answer = 0;
    ASSERT_EQ(::read(ready[0], &answer, 1), 1);
    EXPECT_EQ(answer, 'T') << "the other process got the node";
    const Handle mine = first->openPath(path, Access::Query);
    EXPECT_EQ(first->claim(mine, path), Claim::Elsewhere) << "exactly one of the two processes has it";
    // SIGKILL cannot be caught, so no destructor or close runs in the child and the release is the
    // kernel's doing.
    ASSERT_EQ(::kill(claimant, SIGKILL), 0);
    int status = 0;
    // Waiting makes sure the child is gone before the claim is tried again; kill alone returns
    // while it may still be exiting.
    ASSERT_EQ(::waitpid(claimant, &status, 0), claimant);
    EXPECT_EQ(first->claim(mine, path), Claim::Taken) << "a killed claimant leaves the node free at once";
    first->closeHandle(mine);
    ::close(ready[0]);
    ::close(ready[1]);
    std::filesystem::remove_all(folder);
}

} // namespace
