// kestrel-cli's device events and production record, in process, against a simulated scanner
// on the simulated bus: one case per way a session can end (the version gate's verdicts and
// the faults the simulated scanner injects), each checked against what the scanner holds and
// reported; and the record file's rules that need no second process.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <process.h>
// Windows offers this call under a leading underscore; the alias lets the scratch file names below
// use one spelling on both platforms.
#define getpid _getpid
#else
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

// The disk's failures, made where a record line meets the system: these two calls are this
// program's own (the cli library calls them as any program does) and fail while asked to.
std::atomic<bool> g_syncFails{false};
// Kept apart from g_syncFails so that a test can fail the flush alone or the flush together with
// the take-back that follows it.
std::atomic<bool> g_truncateFails{false};

// Defined with C linkage under the system call's own name, so calls linked into this program land
// here instead of in the C library. errno is set as the real call would set it, because the
// runner's message is later checked for EIO's text.
extern "C" int fdatasync(int fd) {
    if (g_syncFails.load()) {
        errno = EIO;
        return -1;
    }
    // Goes straight to the kernel: calling fdatasync by name here would call this function again
    // without end.
    return int(::syscall(SYS_fdatasync, fd));
}

// Same scheme as fdatasync above. A record line is taken back by cutting the file to its earlier
// length, so failing this call leaves the line in the file.
extern "C" int ftruncate(int fd, off_t length) {
    if (g_truncateFails.load()) {
        errno = EIO;
        return -1;
    }
    return int(::syscall(SYS_ftruncate, fd, length));
}
#endif

#include "kestrel/cli/Runner.h"
#include "kestrel/record/DeviceRecord.h"
#include "kestrel/sim/InProcessComm.h"
#include "kestrel/sim/InProcessLink.h"
#include "kestrel/sim/RadioReceiver.h"
#include "kestrel/sim/ReceiverDevice.h"
#include "kestrel/sim/ScannerDevice.h"
#include "kestrel/sim/WirelessScanner.h"
#include "kestrel/testing/JsonField.h"

namespace kestrel::cli {
namespace {

using kestrel::testing::JsonField;

using namespace std::chrono_literals;
using namespace kestrel::record;
using sim::ScannerFault;

constexpr std::string_view kInterfaces[] = {"PS2键盘", "UART接口", "USB键盘", "USB转UART", ""};
// The shipped family with every option control usable, an MVE1 row and a wireless row.
const ModelRecord kModels[] = {
    {0, 7, 0, 0xFFF, "MVAN ALL", 2, 2048, kInterfaces, "Decoder Q7 V7.94", "20171123", "select", "job"},
    {0, 8, 0, 0xFFF, "MVE1 ALL", 2, 2048, kInterfaces, "Decoder E1", "20171024", "select", "job"},
    {1, 13, 0, 0, "HPF1 RADIO", 0, 2700, kInterfaces, "V1.0", "20170508", "select", "job", true},
};

// Eight upper-case digits with leading zeros, the form the events give a CRC in: 0x1A2B becomes
// "00001A2B". The buffer has room for the digits and the terminator.
std::string Hex8(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "%08X", unsigned(value));
    return text;
}

// What one run left behind: exit code, everything written to the output, and everything written to
// the message stream. The code stays -1 until RunCli returns.
struct CliRun {
    int code = -1;
    std::string out;
    std::string messages;
    std::vector<std::string> deviceEvents() const {
        std::vector<std::string> events;
        std::size_t at = 0;
        // The closing quote after device is part of the search, so an event whose name only begins
        // with that word does not match. Each match runs up to its line end, which is left out so
        // that it can be compared with a line of the record file. Without a line end, the rest of
        // the output is taken and the next search finds nothing.
        while ((at = out.find("{\"event\":\"device\"", at)) != std::string::npos) {
            const std::size_t end = out.find('\n', at);
            events.push_back(out.substr(at, end - at));
            at = end;
        }
        return events;
    }
};

// One kestrel-cli run over the simulated scanner; stopped (as Ctrl-C would) once `stopAfter`
// device events were printed.
CliRun RunOn(sim::SimBus &bus, std::vector<std::string_view> arguments, unsigned stopAfter = 1) {
    (void)bus;
    // The tests read events as JSON objects, so each run asks for that form. The argument list
    // holds views only: the strings behind them must live until this function returns.
    arguments.push_back("--json");
    const ParseResult parsed = ParseCommandLine(arguments);
    EXPECT_TRUE(parsed.ok()) << parsed.error;
    CliRun run;
    // Guards run.out and stopped, which the write and stop callbacks below both use, so the two
    // may be called from different threads.
    std::mutex outLock;
    // The process id keeps test programs running side by side apart. Runs inside one process reuse
    // the name one after another, which works because each run closes and removes the file before
    // it returns.
    const std::filesystem::path messagesPath = std::filesystem::temp_directory_path() /
                                               ("kestrel-cli-events-" + std::to_string(getpid()) + ".txt");
    // Opened for writing and reading, since the same handle is read back after the run. Binary
    // mode keeps the bytes as they were written.
    std::FILE *messages = std::fopen(messagesPath.string().c_str(), "w+b");
    RunnerIo io;
    io.style = OutputStyle::Json;
    io.write = [&](std::string_view piece) {
        std::lock_guard guard(outLock);
        run.out += piece;
    };
    io.messages = messages;
    // Latches once the signal has been given, so the runner sees exactly one stop request however
    // often it asks afterwards.
    bool stopped = false;
    io.takeStopSignals = [&](unsigned) -> unsigned {
        std::lock_guard guard(outLock);
        if (stopped)
            return 0;
        std::size_t events = 0;
        // Counts from the start of the output at each call, so no count has to be kept between
        // calls. The step of one moves the search past the match just found, which would otherwise
        // be found again without end.
        for (std::size_t at = 0; (at = run.out.find("\"event\":\"device\"", at)) != std::string::npos; ++at)
            ++events;
        // With a stopAfter above the number of events a run can give, such as 99, no stop is ever
        // requested and the run has to end for a reason of its own.
        stopped = events >= stopAfter;
        return stopped ? 1 : 0;
    };
    // Puts the test's model table, the simulated link and a shorter pause into the hub. Pauses
    // last a twentieth of what is asked, in whole milliseconds: 500 becomes 25, and anything below
    // 20 becomes 0.
    io.prepareHub = [](Hub &hub) {
        hub.setModelTable(kModels);
        hub.useLinkFunctions(sim::InProcessLink());
        hub.setPauseFunction([](unsigned ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms / 20)); });
    };
    run.code = RunCli(parsed.options, io);
    // Moves back to the start of the messages. C also requires a repositioning or a flush between
    // writing and reading on the same stream.
    std::rewind(messages);
    // The character is held as an int so that a byte of 0xFF, possible in a message, is not
    // mistaken for EOF.
    for (int c = std::fgetc(messages); c != EOF; c = std::fgetc(messages))
        run.messages += char(c);
    std::fclose(messages);
    std::filesystem::remove(messagesPath);
    return run;
}

// What the scanner holds before the session starts. Prepare turns each value into an information
// block, or into none for Blank.
enum class Setup { Blank, OlderRelease, UpToDate, WrongModel };

// One row of the table below: the scanner's state, the faults to inject, the extra command-line
// options, and the result and reason its device event must carry.
struct Case {
    const char *name;
    // Index into kModels, and also the number passed to --model, so rows of kModels cannot be
    // reordered without changing the cases.
    int model;
    Setup setup;
    std::uint8_t bootVersion;
    std::vector<ScannerFault> faults; // at `exchange`
    // Counted from 0 over the whole session. It has a meaning only when faults is not empty; rows
    // without faults leave it at 0.
    unsigned exchange;
    std::vector<std::string_view> options;
    const char *result;
    const char *reason; // "null" for none
};

// Follows the model's row to its image, so the setups below take tag, variant and stamps from the
// image table instead of repeating them as literals.
const ImageRecord &ImageOf(int model) { return ImageTable()[kModels[model].imageIndex]; }

// Must run before the scanner meets the hub: the boot version, information block and faults all
// have to be in place when the first exchange arrives.
void Prepare(sim::ScannerBootloader &scanner, const Case &c) {
    const ImageRecord &image = ImageOf(c.model);
    scanner.setBootVersion(c.bootVersion);
    std::array<std::uint8_t, 1024> page;
    // A recognisable filling for the settings page. Only the UpToDate setup stores it.
    page.fill(0x5A);
    switch (c.setup) {
    case Setup::Blank:
        break;
    case Setup::OlderRelease:
        // Tag, variant and config stamp are the image's own; the build date alone is a fixed one,
        // so the outcome turns on the date and not on a model or configuration mismatch.
        scanner.setInformationBlock(0x20161018, image.tag, image.variant, image.configStamp);
        break;
    case Setup::UpToDate:
        // Every value of the block equals the image's, so with --no-force-upgrade there is nothing
        // to write and the session ends as up-to-date.
        scanner.setInformationBlock(image.buildDate, image.tag, image.variant, image.configStamp);
        scanner.setPage(page);
        break;
    case Setup::WrongModel:
        // Only the tag is foreign. With date, variant and stamp all matching, the refusal can come
        // from nothing but the family.
        scanner.setInformationBlock(image.buildDate, FamilyTag("HPF1"), image.variant, image.configStamp);
        break;
    }
    // All faults of a row strike at the same exchange; a row that needs two different moments
    // would need another field.
    for (ScannerFault fault : c.faults)
        scanner.addFault({fault, c.exchange});
}

// Exchanges of a blank scanner's session: 0 handshake, 1 probe, 2 information, 3 information
// block, 4..63 erases, 64..1070 firmware writes, 1071..1088 page writes, 1089 finish.
const std::vector<Case> kCases = {
    {"fresh", 0, Setup::Blank, 0x14, {}, 0, {}, "updated", "null"},
    {"older release",
     0,
     Setup::OlderRelease,
     0x14,
     {},
     0,
     {"--no-use-defaults", "--no-force-upgrade"},
     "updated",
     "null"},
    {"config only", 0, Setup::OlderRelease, 0x14, {}, 0, {"--config-only"}, "config-only", "config-only"},
    {"up to date",
     0,
     Setup::UpToDate,
     0x14,
     {},
     0,
     {"--no-use-defaults", "--no-force-upgrade"},
     "up-to-date",
     "up-to-date"},
    {"wrong model", 0, Setup::WrongModel, 0x14, {}, 0, {}, "refused", "wrong-model"},
    {"old bootloader",
     0,
     Setup::Blank,
     0x10,
     {},
     0,
     {"--no-use-defaults", "--no-force-upgrade"},
     "refused",
     "boot-too-old"},
    {"new bootloader", 0, Setup::Blank, 0x20, {}, 0, {}, "refused", "boot-too-new"},
    {"MVE1 on an old chip", 1, Setup::Blank, 0x12, {}, 0, {}, "refused", "chip-unsupported"},
    {"config stamps differ",
     0,
     Setup::Blank,
     0x14,
     {},
     0,
     {"--config-only", "--no-use-defaults"},
     "refused",
     "config-incompatible"},
    {"handshake unanswered", 0, Setup::Blank, 0x14, {ScannerFault::NoReply}, 0, {}, "failed", "handshake-failed"},
    {"probe unanswered", 0, Setup::Blank, 0x14, {ScannerFault::NoReply}, 1, {}, "failed", "no-answer"},
    {"information unanswered", 0, Setup::Blank, 0x14, {ScannerFault::NoReply}, 2, {}, "failed", "no-reply"},
    {"information block unanswered",
     0,
     Setup::Blank,
     0x14,
     {ScannerFault::NoReply},
     3,
     {},
     "failed",
     "info-read-failed"},
    {"erase refused", 0, Setup::Blank, 0x14, {ScannerFault::ErrorReply}, 33, {}, "failed", "erase-failed"},
    {"firmware write garbled",
     0,
     Setup::Blank,
     0x14,
     {ScannerFault::WrongKeystreamWord},
     567,
     {},
     "failed",
     "write-failed"},
    {"page write unanswered", 0, Setup::Blank, 0x14, {ScannerFault::NoReply}, 1080, {}, "failed", "page-write-failed"},
    {"pulled out while written", 0, Setup::Blank, 0x14, {ScannerFault::Unplug}, 567, {}, "failed", "unplugged"},
};

// Runs every row of kCases through a complete command-line run and compares the first device event
// with the row and with the simulated scanner's memory.
TEST(CliDeviceEvents, EachWayASessionEndsGivesItsResultReasonAndWhatTheDeviceHolds) {
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        // Bus, scanner and run are new for each row, so no flash content, fault or session number
        // carries over from the row before.
        sim::SimBus bus(sim::TimingProfile::instant());
        sim::InstalledBus installed(bus);
        auto scanner = std::make_shared<sim::ScannerBootloader>();
        Prepare(*scanner, c);
        bus.attach(std::make_shared<sim::ScannerDevice>(scanner));

        // A named string, because the argument list only views it and RunOn reads that view later.
        const std::string model = std::to_string(c.model);
        std::vector<std::string_view> arguments = {"--model", model};
        arguments.insert(arguments.end(), c.options.begin(), c.options.end());
        const CliRun run = RunOn(bus, arguments);
        const std::vector<std::string> events = run.deviceEvents();
        // front() on an empty list is undefined, so the test stops here. An ASSERT leaves the
        // whole test body, so the rows after a failing one are not run.
        ASSERT_FALSE(events.empty()) << run.out << run.messages;
        const std::string &e = events.front();

        EXPECT_EQ(JsonField(e, "result"), c.result) << e;
        EXPECT_EQ(JsonField(e, "reason"), c.reason) << e;
        // Each run numbers its sessions afresh, and this is the first session of a new run.
        EXPECT_EQ(JsonField(e, "session"), "1");
        EXPECT_EQ(JsonField(e, "link"), "wired");
        EXPECT_EQ(JsonField(JsonField(e, "model"), "name"), kModels[c.model].modelName);
        // The version comes with the reply to exchange 2.
        const bool versionReported = c.faults.empty() || c.exchange > 2;
        // Reported in decimal: a boot version of 0x14 is expected as "20". A fault at exchange 0,
        // 1 or 2 comes before the version is known, which gives null.
        EXPECT_EQ(JsonField(e, "boot_version"), versionReported ? std::to_string(unsigned(c.bootVersion)) : "null");
        // The family comes from the scanner's information block, not from the chosen model: a
        // blank scanner has none, and the wrong-model row must report the foreign tag it was
        // given.
        const std::string family = JsonField(e, "family");
        if (c.setup == Setup::WrongModel)
            EXPECT_EQ(family, "HPF1");
        else if (c.setup != Setup::Blank && JsonField(e, "variant") != "null")
            EXPECT_EQ(family, "MVAN");
        else
            EXPECT_EQ(family, "null");

        // Only a session that wrote something adds to the count. Refused, up-to-date and failed
        // sessions leave it at 0.
        const bool counted = std::string(c.result) == "updated" || std::string(c.result) == "config-only";
        EXPECT_EQ(JsonField(e, "counted"), counted ? "true" : "false");
        EXPECT_EQ(JsonField(e, "count"), counted ? "1" : "0");
        if (counted) {
            // What the record says was written is what the scanner holds.
            const auto page = scanner->page();
            // Both counted results write the settings page, so its size and CRC are checked before
            // the two are told apart.
            EXPECT_EQ(JsonField(e, "page_bytes"), "1024");
            EXPECT_EQ(JsonField(e, "page_crc"), Hex8(ImageCrc(page.data(), page.size())));
            if (std::string(c.result) == "updated") {
                // Read out of the simulated flash and not out of the image table, so a byte lost
                // or changed on the way would show as a different CRC.
                const std::vector<std::uint8_t> firmware = scanner->read(0x08000C00, 58368);
                EXPECT_EQ(JsonField(e, "firmware_bytes"), "58368");
                EXPECT_EQ(JsonField(e, "firmware_crc"), Hex8(ImageCrc(firmware.data(), firmware.size())));
            } else {
                // Nothing of the firmware is written with --config-only. The CRC is then null and
                // not a number, so it cannot be taken for the CRC of some data.
                EXPECT_EQ(JsonField(e, "firmware_bytes"), "0");
                EXPECT_EQ(JsonField(e, "firmware_crc"), "null");
            }
        } else {
            // A session that fails part way reports no bytes at all. The row with its fault at
            // exchange 1080 has gone through all 1007 firmware writes (64 to 1070) and nine page
            // writes, and must still give 0 for both.
            EXPECT_EQ(JsonField(e, "page_bytes"), "0");
            EXPECT_EQ(JsonField(e, "firmware_bytes"), "0");
        }
        // The event comes before the count it leads to, and carries the session's texts.
        if (counted) {
            EXPECT_LT(run.out.find("{\"event\":\"device\""), run.out.find("{\"event\":\"count\""));
        }
        // A search that may match only at position 0, that is, a test of how the list begins. The
        // field is raw JSON, so the line end appears as its escapes and not as control characters.
        EXPECT_EQ(JsonField(e, "texts").rfind("[\"发现设备\\r\\n\"", 0), 0u) << JsonField(e, "texts");
        // The value differs at each run, so only its shape is checked: a T between date and time,
        // and a closing Z for UTC.
        EXPECT_NE(JsonField(e, "time").find('T'), std::string::npos);
        EXPECT_EQ(JsonField(e, "time").back(), 'Z');
    }
}

// Two runs over one bus with the same receiver and scanner. The first must succeed; then only the
// receiver's version changes, so the second run's refusal is due to that alone.
TEST(CliDeviceEvents, AWirelessSessionRecordsTheIdentityItWroteAndAReceiverFailureItsReason) {
    sim::SimBus bus(sim::TimingProfile::instant());
    sim::InstalledBus installed(bus);
    auto receiver = std::make_shared<sim::RadioReceiver>();
    auto scanner = std::make_shared<sim::WirelessScanner>(0x2468);
    receiver->placeScanner(scanner);
    bus.attach(std::make_shared<sim::ReceiverDevice>(receiver));

    const CliRun updated = RunOn(bus, {"--model", "2"});
    ASSERT_FALSE(updated.deviceEvents().empty()) << updated.out << updated.messages;
    // A copy, not a reference: deviceEvents() returns a temporary list that is gone at the end of
    // this statement.
    const std::string e = updated.deviceEvents().front();
    EXPECT_EQ(JsonField(e, "link"), "wireless");
    EXPECT_EQ(JsonField(e, "result"), "updated") << e;
    // Builds the expected text from the bytes the scanner now holds, two upper-case digits each
    // and in order: 0x0A, 0xF3 would give "0AF3".
    std::string identity;
    for (std::uint8_t byte : scanner->identity()) {
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02X", unsigned(byte));
        identity += pair;
    }
    EXPECT_EQ(JsonField(e, "identity"), identity);
    const std::vector<std::uint8_t> page = scanner->page();
    EXPECT_EQ(JsonField(e, "page_bytes"), std::to_string(page.size()));
    EXPECT_EQ(JsonField(e, "page_crc"), Hex8(ImageCrc(page.data(), page.size())));
    // The firmware of this scanner is read from address 0 over 31744 bytes, unlike the wired
    // scanner's, which starts at 0x08000C00.
    const std::vector<std::uint8_t> firmware = scanner->read(0, 0x7C00);
    EXPECT_EQ(JsonField(e, "firmware_crc"), Hex8(ImageCrc(firmware.data(), firmware.size())));

    // Set between the two runs, after the first run's results have been checked against the
    // scanner.
    receiver->setVersion(0x84);
    const CliRun refused = RunOn(bus, {"--model", "2"});
    EXPECT_EQ(refused.code, kExitFailure);
    // The exact count is asserted first because the next lines index the list.
    ASSERT_EQ(refused.deviceEvents().size(), 1u) << refused.out;
    EXPECT_EQ(JsonField(refused.deviceEvents()[0], "reason"), "receiver-incompatible");
    EXPECT_EQ(JsonField(refused.deviceEvents()[0], "identity"), "null");
}

// Names a file that no other test process uses, and no other test here as long as each passes its
// own name, for example kestrel-record-4711-append.jsonl. Nothing is created; each test removes
// what it made.
std::filesystem::path ScratchPath(const char *name) {
    return std::filesystem::temp_directory_path() /
           ("kestrel-record-" + std::to_string(getpid()) + "-" + name + ".jsonl");
}

// Splits at line feeds only. In binary mode a carriage return would stay at the end of its line
// and make the comparison with an event fail.
std::vector<std::string> LinesOf(const std::filesystem::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

TEST(CliRecord, EachSessionAppendsItsEventAsOneLineAndNothingIsTruncated) {
    const std::filesystem::path path = ScratchPath("append");
    {
        // The inner block closes the stream, so this line is in the file before the run opens it.
        std::ofstream earlier(path, std::ios::binary);
        earlier << "{\"earlier\":true}\n";
    }
    sim::SimBus bus(sim::TimingProfile::instant());
    sim::InstalledBus installed(bus);
    auto wrong = std::make_shared<sim::ScannerBootloader>();
    // A scanner of another family is refused without being written and can be met again while it
    // stays attached, which lets one run give more than one session.
    wrong->setInformationBlock(0, FamilyTag("HPF1"), 0, 0);
    bus.attach(std::make_shared<sim::ScannerDevice>(wrong));

    const std::string record = path.string();
    const CliRun run = RunOn(bus, {"--record", std::string_view(record)}, 2);
    const std::vector<std::string> events = run.deviceEvents();
    const std::vector<std::string> lines = LinesOf(path);
    // Further sessions may end before the stop takes effect, so two is the least and not the exact
    // number. The file is then measured against the events really printed.
    ASSERT_GE(events.size(), 2u);
    ASSERT_EQ(lines.size(), events.size() + 1) << run.out;
    EXPECT_EQ(lines[0], "{\"earlier\":true}");
    for (std::size_t i = 0; i < events.size(); ++i)
        EXPECT_EQ(lines[i + 1], events[i]);
    std::filesystem::remove(path);
}

TEST(CliRecord, AFileThatCannotBeOpenedEndsTheProgramBeforeAnyDeviceIsTouched) {
    sim::SimBus bus(sim::TimingProfile::instant());
    sim::InstalledBus installed(bus);
    auto scanner = std::make_shared<sim::ScannerBootloader>();
    bus.attach(std::make_shared<sim::ScannerDevice>(scanner));
    // The parent folder does not exist, and opening a file for writing does not create folders, so
    // the open fails whatever rights the user has.
    const std::string record = (std::filesystem::temp_directory_path() / "no-such-folder-kestrel" / "r.jsonl").string();
    const CliRun run = RunOn(bus, {"--record", std::string_view(record)});
    EXPECT_EQ(run.code, kExitUsage);
    EXPECT_NE(run.messages.find(record), std::string::npos) << run.messages;
    // Zero exchanges shows that the record file is opened before the scanner is spoken to: no
    // device may be written that could not be recorded.
    EXPECT_EQ(scanner->exchanges(), 0u);
    EXPECT_TRUE(run.deviceEvents().empty());
}

// The file's exact bytes, line ends included. A file that cannot be opened gives an empty string.
std::string ReadWhole(const std::filesystem::path &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Replaces the content unless append is set. The stream is closed on return, so the bytes are
// visible to any other handle at once; the appending form stands in for another writer.
void WriteWhole(const std::filesystem::path &path, const std::string &text, bool append = false) {
    std::ofstream out(path, std::ios::binary | (append ? std::ios::app : std::ios::trunc));
    out << text;
}

TEST(CliRecord, OnlyARegularFileIsARecord) {
    const std::filesystem::path folder = ScratchPath("folder");
    std::filesystem::create_directories(folder);
#ifdef _WIN32
    const std::vector<std::string> targets = {"NUL", "CON", folder.string()};
#else
    // The null device discards what it is given, the full device fails each write for lack of
    // space, the proc entry is made by the kernel on reading, and a folder holds no lines. None of
    // them can keep a record.
    const std::vector<std::string> targets = {"/dev/null", "/dev/full", "/proc/self/status", folder.string()};
#endif
    for (const std::string &target : targets) {
        SCOPED_TRACE(target);
        sim::SimBus bus(sim::TimingProfile::instant());
        sim::InstalledBus installed(bus);
        auto scanner = std::make_shared<sim::ScannerBootloader>();
        bus.attach(std::make_shared<sim::ScannerDevice>(scanner));
        const CliRun run = RunOn(bus, {"--record", std::string_view(target)});
        EXPECT_EQ(run.code, kExitUsage) << run.messages;
        EXPECT_NE(run.messages.find("cannot open the record file '" + target + "'"), std::string::npos) << run.messages;
        // The scanner is new for each target, so the counter shows this run alone.
        EXPECT_EQ(scanner->exchanges(), 0u);
    }
    std::filesystem::remove(folder);
}

// A piece left by a station killed between a short write and its take-back: removed at open and
// before each line, so no line is glued to it; a file that ends in words of its own is no record.
TEST(CliRecord, ATrailingPieceOfALineIsRemovedAndNoLineIsGluedToIt) {
    const std::filesystem::path path = ScratchPath("piece");
    const std::string earlier = "{\"earlier\":true}\n";
    {
        // The piece starts as a record line does and has no line end, which marks it as the
        // remains of a cut write.
        WriteWhole(path, earlier + "{\"event\":\"device\",\"partial");
        sim::SimBus bus(sim::TimingProfile::instant());
        sim::InstalledBus installed(bus);
        bus.attach(std::make_shared<sim::ScannerDevice>(std::make_shared<sim::ScannerBootloader>()));
        // The temporary string lives until the end of this full statement, so the view of it stays
        // valid through the whole run.
        const CliRun run = RunOn(bus, {"--record", std::string_view(path.string())});
        EXPECT_EQ(run.code, kExitOk) << run.messages;
        ASSERT_EQ(run.deviceEvents().size(), 1u) << run.out;
        // Compares the whole file, so the piece must be gone, the earlier line intact and the new
        // line ended.
        EXPECT_EQ(ReadWhole(path), earlier + run.deviceEvents()[0] + "\n");
    }
    {
        // The piece comes while the file is open (another station killed meanwhile).
        WriteWhole(path, earlier);
        RecordFile record;
        std::string error;
        ASSERT_TRUE(record.open(path.string(), error)) << error;
        // Written through a handle of its own while record is open, so the file's end has moved
        // since record last saw it.
        WriteWhole(path, "{\"event\":\"dev", true);
        EXPECT_EQ(record.append("{\"n\":1}\n", error), RecordFile::Append::Kept) << error;
        // A lone brace is the shortest piece there is. This second round shows that the check is
        // made before each append and not only before the first.
        WriteWhole(path, "{", true);
        EXPECT_EQ(record.append("{\"n\":2}\n", error), RecordFile::Append::Kept) << error;
        EXPECT_EQ(ReadWhole(path), earlier + "{\"n\":1}\n{\"n\":2}\n");
    }
    {
        // The last line has no line end either, but it does not begin as a record line does.
        // Cutting it would destroy somebody's text, so the file must be refused.
        const std::string notes = "notes\nthe last words without their line end";
        WriteWhole(path, notes);
        sim::SimBus bus(sim::TimingProfile::instant());
        sim::InstalledBus installed(bus);
        auto scanner = std::make_shared<sim::ScannerBootloader>();
        bus.attach(std::make_shared<sim::ScannerDevice>(scanner));
        const CliRun run = RunOn(bus, {"--record", std::string_view(path.string())});
        EXPECT_EQ(run.code, kExitUsage);
        EXPECT_NE(run.messages.find("ends inside a line that is no record's"), std::string::npos) << run.messages;
        EXPECT_EQ(ReadWhole(path), notes);
        EXPECT_EQ(scanner->exchanges(), 0u);
    }
    std::filesystem::remove(path);
}

// Under a file-size limit around the program (tests/cli/CMakeLists.txt runs this case so under
// wine, naming the limit in KESTREL_TEST_FILE_LIMIT): a line cut short at the limit is taken
// back (SetEndOfFile on Windows, ftruncate elsewhere), and a line that fits goes in after it.
TEST(CliRecord, ALineCutShortAtAFileSizeLimitIsTakenBack) {
    const char *limitText = std::getenv("KESTREL_TEST_FILE_LIMIT");
    if (limitText == nullptr)
        GTEST_SKIP() << "runs under a file-size limit only";
    const std::size_t limit = std::stoul(limitText);
    const std::filesystem::path path = ScratchPath("limit");
    // Fills the file up to 100 bytes below the limit: limit - 101 letters and the line end. The
    // limit must be at least 101, or the unsigned subtraction wraps.
    const std::string earlier = std::string(limit - 101, 'x') + "\n";
    WriteWhole(path, earlier);
    {
        RecordFile record;
        std::string error;
        ASSERT_TRUE(record.open(path.string(), error)) << error;
        // This line is 312 bytes long and only 100 fit, so the write is cut short. Absent means
        // that nothing of it is left in the file.
        EXPECT_EQ(record.append("{\"long\":\"" + std::string(300, 'y') + "\"}\n", error), RecordFile::Append::Absent);
        EXPECT_FALSE(error.empty());
        // What follows the earlier bytes (compared apart: a 4 MB text says nothing in a failure).
        const auto after = [&] {
            // Checks the earlier bytes and returns the rest. Taking the smaller length keeps
            // substr from throwing if the file came out shorter than it was.
            const std::string text = ReadWhole(path);
            EXPECT_EQ(text.substr(0, earlier.size()), earlier);
            return text.substr(std::min(text.size(), earlier.size()));
        };
        EXPECT_EQ(after(), "");
        // Uses the same open record: a failed append must leave it usable, and these 12 bytes fit
        // into the 100 that are free again.
        EXPECT_EQ(record.append("{\"short\":1}\n", error), RecordFile::Append::Kept) << error;
        EXPECT_EQ(after(), "{\"short\":1}\n");
    }
    std::filesystem::remove(path);
}

#ifndef _WIN32
// The line of an updated scanner is written but its flush fails: the line is taken back, the
// device is not counted, and its event still says what was written into it.
TEST(CliRecord, ALineWhoseFlushFailsIsTakenBackAndTheEventStillSaysWhatWasWritten) {
    const std::filesystem::path path = ScratchPath("flush");
    const std::string earlier = "{\"earlier\":true}\n";
    // Both rounds fail the flush; the second also fails the ftruncate that would remove the line.
    // WriteWhole resets the file in between.
    for (const bool takeBackFails : {false, true}) {
        SCOPED_TRACE(takeBackFails ? "the take-back fails too" : "taken back");
        WriteWhole(path, earlier);
        sim::SimBus bus(sim::TimingProfile::instant());
        sim::InstalledBus installed(bus);
        auto scanner = std::make_shared<sim::ScannerBootloader>();
        bus.attach(std::make_shared<sim::ScannerDevice>(scanner));
        g_syncFails = true;
        g_truncateFails = takeBackFails;
        // The store's syncs would fail too: the record file alone here.
        const CliRun run = RunOn(bus, {"--no-store", "--record", std::string_view(path.string())}, 99);
        // Cleared straight after the run and before any assertion: a failing ASSERT leaves the
        // test, and the flags would then stay set for the tests after it.
        g_syncFails = false;
        g_truncateFails = false;

        // Nothing asks this run to stop, since 99 events are never reached; it ends by itself
        // because the record cannot be kept.
        EXPECT_EQ(run.code, kExitFailure);
        const std::vector<std::string> events = run.deviceEvents();
        ASSERT_EQ(events.size(), 1u) << run.out;
        EXPECT_EQ(JsonField(events[0], "counted"), "false");
        EXPECT_EQ(JsonField(events[0], "count"), "0");
        EXPECT_EQ(run.out.find("{\"event\":\"count\""), std::string::npos) << run.out;
        // The scanner was updated completely before the record failed. That is why the event must
        // still give the bytes and CRCs although the device is not counted.
        EXPECT_TRUE(scanner->finished());
        const auto page = scanner->page();
        EXPECT_EQ(JsonField(events[0], "page_bytes"), "1024");
        EXPECT_EQ(JsonField(events[0], "page_crc"), Hex8(ImageCrc(page.data(), page.size())));
        EXPECT_EQ(JsonField(events[0], "firmware_bytes"), "58368");
        // The C library's text for EIO, the errno set by the replaced fdatasync, so the message
        // names the system's own reason.
        EXPECT_NE(run.messages.find("Input/output error"), std::string::npos) << run.messages;
        if (takeBackFails) {
            EXPECT_NE(run.messages.find("the file holds a line for this device, which is not counted"),
                      std::string::npos)
                << run.messages;
        } else {
            EXPECT_NE(run.messages.find("this device is not counted"), std::string::npos) << run.messages;
            // Checked only in this round: when the take-back fails too, the line stays in the
            // file, and the message must say so.
            EXPECT_EQ(ReadWhole(path), earlier);
        }
    }
    std::filesystem::remove(path);
}
#endif

} // namespace
} // namespace kestrel::cli
