// kestrel-imagepack when things go wrong: a disk that fills or a file that cannot be replaced
// half-way through a set, recipes it could not write back whole, and inputs that never end or
// are larger than any device. Each run works on a scratch copy of firmware/images.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Recipe.h"

namespace kestrel {
namespace {

namespace fs = std::filesystem;

// Runs the tool as a child process on a scratch image folder and judges it by exit code, printed
// text and what is left on disk. imagepack() starts the tool and collects its result; the fixture
// builds the folder and wraps check, pack and synth around that call. The table-driven tests take
// a fresh copy for each case, break something, record the state, run the tool and compare. The
// state must be recorded after the breakage, or the breakage itself would count as a change. The
// last two tests cover packs that succeed through links and must keep modes and owners.
struct ToolRun {
    int code = -1; // -1: killed at the deadline or by a signal
    std::string output;
};

// Runs the tool with `arguments`, its files limited to `fileLimit` bytes when not 0 (a disk
// that fills up: writes beyond fail with EFBIG), and kills it after 30 s.
ToolRun imagepack(const std::vector<std::string> &arguments, rlim_t fileLimit = 0) {
    // The process id keeps test programs running side by side apart; runs within one process reuse
    // the name, so they must not overlap.
    const fs::path log = fs::temp_directory_path() / ("kestrel-imagepack-log-" + std::to_string(::getpid()));
    // Built before the fork. The pointers borrow from `arguments`, which outlives the exec; execv
    // wants non-const pointers but does not write through them.
    std::vector<char *> argv{const_cast<char *>(KESTREL_IMAGEPACK)};
    for (const std::string &argument : arguments)
        argv.push_back(const_cast<char *>(argument.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Both streams go to one file, so a message is found whichever stream it was printed on. A
        // file also cannot fill up and block the tool, as an unread pipe could while the parent
        // waits.
        const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(out, 1);
        ::dup2(out, 2);
        // Set in the child, so the test program keeps its own limits. SIGXFSZ would kill the tool
        // by default; an ignored signal stays ignored across exec, so the tool sees a failed write
        // instead.
        if (fileLimit != 0) {
            ::signal(SIGXFSZ, SIG_IGN);
            const rlimit limit{fileLimit, fileLimit};
            ::setrlimit(RLIMIT_FSIZE, &limit);
        }
        ::execv(KESTREL_IMAGEPACK, argv.data());
        ::_exit(127);
    }
    ToolRun run;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int status = 0;
    // WNOHANG returns 0 while the tool still runs, so the loop polls every 5 ms and can notice the
    // deadline.
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= until) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            // The killed child has just been reaped; -1 marks the timeout so that `code` keeps its
            // -1.
            status = -1;
            break;
        }
        ::usleep(5000);
    }
    // Death by a signal also leaves -1. A failed exec gives 127, so neither can pass for the 1 or
    // 2 the tests expect.
    if (status != -1 && WIFEXITED(status))
        run.code = WEXITSTATUS(status);
    std::ifstream file(log);
    run.output.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    fs::remove(log);
    return run;
}

std::string textOf(const fs::path &path) {
    // Binary mode keeps the bytes exact. A file that cannot be opened reads as an empty string.
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

void writeText(const fs::path &path, const std::string &text) { std::ofstream(path, std::ios::binary) << text; }

// Every name in the folder, and the bytes of each regular file.
std::map<std::string, std::string> snapshot(const fs::path &folder) {
    std::map<std::string, std::string> files;
    // is_regular_file() follows links, hence the separate symlink test. Folders, links and FIFOs
    // get a fixed text and are not opened: reading a FIFO without a writer would hang the test.
    for (const auto &entry : fs::directory_iterator(folder))
        files[entry.path().filename().string()] = entry.is_regular_file() && !entry.is_symlink()
                                                      ? textOf(entry.path())
                                                      : std::string("(not a file)");
    return files;
}

// A plain firmware for wireless row 13: `length` bytes with an information block.
std::vector<std::uint8_t> wirelessFirmware(std::size_t length) {
    std::vector<std::uint8_t> plain(length);
    // The pattern starts 1, 14, 27 and wraps at 256. As 13 is odd, it runs through all 256 byte
    // values before it repeats.
    for (std::size_t i = 0; i < plain.size(); ++i)
        plain[i] = std::uint8_t(i * 13 + 1);
    return plain;
}

class ImagepackSafety : public ::testing::Test {
protected:
    void SetUp() override {
        work = fs::temp_directory_path() / ("kestrel-imagepack-safety-" + std::to_string(::getpid()));
        // An earlier process with the same id may have left a folder behind, and fs::copy fails on
        // files that already exist.
        fs::remove_all(work);
        fs::create_directories(work);
        images = work / "images";
        fs::copy(KESTREL_IMAGE_DIR, images);
        recipe = images / "recipe.txt";
        firmware = work / "plain.bin";
        imagepack::WriteFileReplacing(firmware, wirelessFirmware(2000));
    }
    // Runs after a failed assertion too. remove_all deletes links themselves, not what they point
    // to, so links to /dev/zero do no harm here.
    void TearDown() override { fs::remove_all(work); }

    // Replaces `from` by `to` in the recipe's text (the first time it occurs).
    void editRecipe(const std::string &from, const std::string &to) {
        std::string text = textOf(recipe);
        const std::size_t at = text.find(from);
        // A failed ASSERT leaves this helper alone, not the calling test; the test goes on but is
        // marked as failed.
        ASSERT_NE(at, std::string::npos) << from;
        writeText(recipe, text.replace(at, from.size(), to));
    }
    ToolRun check() { return imagepack({"check", "--recipe", recipe.string()}); }
    // The row is text so that a test can also pass one outside the table, such as "16".
    ToolRun pack(const fs::path &plain, const std::string &row = "13") {
        return imagepack({"pack", "--recipe", recipe.string(), "--row", row, "--firmware", plain.string()});
    }
    ToolRun synth(rlim_t fileLimit = 0) { return imagepack({"synth", "--recipe", recipe.string()}, fileLimit); }

    // `firmware` lies beside `images`, not in it, so it does not appear in the snapshots.
    fs::path work, images, recipe, firmware;
};

TEST_F(ImagepackSafety, AFailedPackOrSynthLeavesTheOldSetWholeAndNoTemporary) {
    // Row 0's seed changes, so a synth rewrites row00.bin with other bytes and another CRC.
    const std::string row0Seed = "1f5cdd334127910d5d43eb7b3c1e89fe";
    const struct {
        const char *fault;
        std::function<void()> arrange;
        std::function<ToolRun()> act;
    } cases[] = {
        {"pack, with the name of its old temporary taken", [&] { fs::create_directory(images / "recipe.txt.tmp"); },
         [&] { return pack(firmware); }},
        {"pack, with the disk full", [] {},
         [&] {
             // The limit is half of the 2000-byte firmware, so row 13's new data cannot be written
             // in full.
             return imagepack({"pack", "--recipe", recipe.string(), "--row", "13", "--firmware", firmware.string()},
                              1000);
         }},
        {"synth, with the disk full at row 7 (rows 0 to 6 fit)",
         [&] { editRecipe(row0Seed, "00" + row0Seed.substr(2)); }, [&] { return synth(59170); }},
        {"synth, with row 5's file not a file",
         [&] {
             // The seed now starts 005cdd33 and keeps its 32 digits, so the recipe still parses.
             // Row 0 has new bytes to write, so replacing files one by one would show as a
             // half-changed set when row 5 fails.
             editRecipe(row0Seed, "00" + row0Seed.substr(2));
             fs::remove(images / "row05.bin");
             // A plain file cannot be renamed over a folder, which makes this replacement fail
             // even for root.
             fs::create_directory(images / "row05.bin");
         },
         [&] { return synth(); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.fault);
        fs::remove_all(images);
        fs::copy(KESTREL_IMAGE_DIR, images);
        c.arrange();
        // Taken after arrange(), so the planted folder or edited seed belongs to the expected
        // state.
        const std::map<std::string, std::string> before = snapshot(images);
        const ToolRun run = c.act();
        const std::map<std::string, std::string> after = snapshot(images);
        if (run.code == 0) {
            // It could do the whole job after all: then the new set is whole.
            EXPECT_EQ(check().code, 0) << check().output;
            for (const auto &[name, bytes] : after)
                EXPECT_TRUE(before.count(name)) << "left behind: " << name;
        } else {
            // Exactly 1: a tool that hung, crashed or did not start must not pass as a clean
            // refusal.
            EXPECT_EQ(run.code, 1) << run.output;
            // Compares names and bytes together; the loop below then names any stray file.
            EXPECT_EQ(after, before) << run.output;
            for (const auto &[name, bytes] : after)
                EXPECT_TRUE(before.count(name)) << "left behind: " << name;
        }
    }
}

TEST_F(ImagepackSafety, RefusesRecipesItCouldNotReadOrWriteBackWhole) {
    const std::string row13 =
        "13 2635ad4f70ed7f784b0e62dfc56cbbbd HPF1 0x20170508 GXN5 0x20170317 32076 0x147E4182 "
        "0x00007C00 row13.bin";
    // Short enough to read (251 characters), too long once written in the aligned form (257).
    const std::string name160 = std::string(151, 'n') + "-row13.bin";
    const std::string name250 = std::string(241, 'n') + "-row13.bin";
    // ROW03.bin differs from row03.bin by case alone, and the tool is expected to treat the two as
    // one file.
    const struct {
        const char *what;
        std::function<void()> arrange;
        std::string command; // "check" or "synth"
        std::string message;
    } cases[] = {
        {"a line longer than 255 characters",
         [&] {
             // The data file moves along with its name, so the line's length is the one thing
             // wrong.
             fs::rename(images / "row13.bin", images / name250);
             editRecipe("0x00007C00 row13.bin", "0x00007C00 " + name250);
         },
         "check", "recipe line 21 (row 13): 347 characters, more than the 255 a recipe line may hold"},
        {"a line that would be written longer than 255 characters",
         [&] {
             fs::rename(images / "row13.bin", images / name160);
             // 31744 is 0x7C00 in five characters instead of ten. Written back as 0x00007C00, the
             // line grows by five to 96 + 161 = 257.
             editRecipe(row13,
                        "13 2635ad4f70ed7f784b0e62dfc56cbbbd HPF1 0x20170508 GXN5 0x20170317 32076 0x147E4182 "
                        "31744 " +
                            name160);
         },
         "synth", "row 13: its recipe line would be 257 characters, more than the 255 a recipe line may hold"},
        {"two rows naming one data file", [&] { editRecipe("0x0800F000 row04.bin", "0x0800F000 ROW03.bin"); }, "check",
         "rows 3 and 4 both name the data file ROW03.bin"},
        {"two names for one data file",
         [&] {
             // The old file must go first, as a hard link cannot replace an existing name. The
             // names now differ but lead to one file, so comparing text would not find the clash.
             fs::remove(images / "row04.bin");
             fs::create_hard_link(images / "row03.bin", images / "row04.bin");
         },
         "check", "rows 3 and 4 name the same data file (row03.bin and row04.bin)"},
        {"a data file name with a control character",
         [&] { editRecipe("0x0800F000 row05.bin", std::string("0x0800F000 row05\x01.bin")); }, "check",
         "recipe line 13: data must be a plain file name"},
        {"a row naming the recipe", [&] { editRecipe("0x0800F000 row05.bin", "0x0800F000 recipe.txt"); }, "synth",
         "row 5 names the recipe itself (recipe.txt) as its data file"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(images);
        fs::copy(KESTREL_IMAGE_DIR, images);
        c.arrange();
        const std::map<std::string, std::string> before = snapshot(images);
        const ToolRun run = imagepack({c.command, "--recipe", recipe.string()});
        EXPECT_EQ(run.code, 1);
        EXPECT_NE(run.output.find(c.message), std::string::npos) << run.output;
        // A refused synth must leave the data files alone as well as the recipe.
        EXPECT_EQ(snapshot(images), before);
    }
}

TEST_F(ImagepackSafety, ReadsOnlyRegularFilesAndNoMoreThanTheDeviceHolds) {
    const fs::path huge = work / "huge.bin";
    std::ofstream(huge).close();
    // 100 << 20 is 104857600, the size the wired case expects in its message.
    fs::resize_file(huge, 100u << 20); // sparse: 100 MB of zeros
    // The zeros row's 4000000000 still fits in 32 unsigned bits, so it is refused for the flash
    // size and not as an unreadable number.
    const struct {
        const char *what;
        std::function<void()> arrange;
        std::function<ToolRun()> act;
        // 1 for a file or recipe the tool refuses, 2 for a bad command-line value.
        int code;
        std::string message;
    } cases[] = {
        {"an endless firmware", [] {}, [&] { return pack("/dev/zero"); }, 1, "/dev/zero is not a regular file"},
        {"a data file linked to an endless one",
         [&] {
             fs::remove(images / "row13.bin");
             fs::create_symlink("/dev/zero", images / "row13.bin");
         },
         [&] { return check(); }, 1, "row 13: " + (images / "row13.bin").string() + " is not a regular file"},
        {"a FIFO as a data file",
         [&] {
             fs::remove(images / "row12.bin");
             // Opening a FIFO for reading normally waits for a writer, so a tool that opened it
             // without checking its type would run into the 30 s deadline and give -1.
             ASSERT_EQ(::mkfifo((images / "row12.bin").c_str(), 0600), 0);
         },
         [&] { return check(); }, 1, "row 12: " + (images / "row12.bin").string() + " is not a regular file"},
        {"a zeros row longer than its flash",
         [&] { editRecipe("4096  0x00000000 0x00003EF0 zeros", "4000000000 0x00000000 0x00003EF0 zeros"); },
         [&] { return check(); }, 1,
         "(row 9): length 4000000000 is more than the 16384 bytes its device's flash holds"},
        {"a wired image of 100 MB", [] {}, [&] { return pack(huge, "7"); }, 1,
         huge.string() + ": 104857600 bytes, more than the 62464 bytes row 7's device can hold"},
        {"a row that is not in the table", [] {}, [&] { return pack(firmware, "16"); }, 2,
         "--row must be a number from 0 to 15, not '16'"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(images);
        fs::copy(KESTREL_IMAGE_DIR, images);
        c.arrange();
        const std::string recipeBefore = textOf(recipe);
        const ToolRun run = c.act();
        EXPECT_EQ(run.code, c.code) << run.output;
        EXPECT_NE(run.output.find(c.message), std::string::npos) << run.output;
        EXPECT_EQ(textOf(recipe), recipeBefore);
    }
}

TEST_F(ImagepackSafety, ASymlinkedRecipeIsWrittenThroughItsTarget) {
    const fs::path kept = work / "kept" / "recipe.txt";
    fs::create_directories(kept.parent_path());
    // The data files stay in `images`, so the check below also shows that they are looked up
    // beside the link, not beside its target.
    fs::rename(recipe, kept);
    fs::create_symlink(kept, recipe);
    const ToolRun run = pack(firmware);
    ASSERT_EQ(run.code, 0) << run.output;
    EXPECT_TRUE(fs::is_symlink(recipe));
    EXPECT_EQ(fs::read_symlink(recipe), kept);
    // Read from the target directly: the new length proves that the update went there.
    EXPECT_EQ(imagepack::ReadRecipe(kept).rows[13].length, 2000u);
    EXPECT_EQ(check().code, 0) << check().output;
    EXPECT_EQ(fs::directory_iterator(kept.parent_path())->path(), kept); // no temporary beside it
}

// A data file linked from outside the images folder, private to its owner: rewritten through the
// link, it stays as private as it was, and so does any file the set replaces.
TEST_F(ImagepackSafety, AReplacedFileKeepsItsModeAndOwnerThroughALinkOrNot) {
    const fs::path outside = work / "private" / "row13.bin";
    fs::create_directories(outside.parent_path());
    fs::rename(images / "row13.bin", outside);
    fs::create_symlink(outside, images / "row13.bin");
    ASSERT_EQ(::chmod(outside.c_str(), 0600), 0);
    // Differs from 0600 and from the usual 0644 of a new file, so a mode that was not carried over
    // shows up.
    ASSERT_EQ(::chmod(recipe.c_str(), 0640), 0);
    // Giving a file to another user needs root, so the owner is tested in root runs alone.
    const bool root = ::geteuid() == 0;
    if (root) {
        ASSERT_EQ(::chown(outside.c_str(), 65534, 65534), 0);
    }
    const ToolRun run = pack(firmware);
    ASSERT_EQ(run.code, 0) << run.output;
    EXPECT_TRUE(fs::is_symlink(images / "row13.bin"));
    struct stat status {};
    ASSERT_EQ(::stat(outside.c_str(), &status), 0);
    // The mask drops the file type bits and keeps the permission and set-id bits.
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    if (root) {
        EXPECT_EQ(status.st_uid, 65534u);
        EXPECT_EQ(status.st_gid, 65534u);
    }
    ASSERT_EQ(::stat(recipe.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0640u);
    // The link's target holds the new data: its size matches the length the recipe now records.
    EXPECT_EQ(imagepack::ReadFile(outside).size(), imagepack::ReadRecipe(recipe).rows[13].length);
}

} // namespace
} // namespace kestrel
