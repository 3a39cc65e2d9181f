/*
 * Turns recipe text into sixteen checked rows and back, and reads and replaces whole files with a
 * size limit on reading and an undo on writing. ReadRecipe passes the bytes from ReadFile to
 * ParseRecipe, then compares the named files on disk; WriteRecipe sends RecipeText through
 * WriteFileReplacing, which is a FileSet of one file. A FileSet needs an add for each file and
 * then one commit: add writes a full temporary beside its target, commit renames the temporaries
 * into place. Both work on entries_, and whatever is still listed there when the set is destroyed
 * gets deleted by discard.
 */
#include "Recipe.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <sys/stat.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace kestrel::imagepack {

namespace {

bool IsTagText(const std::string &text) {
    // The first character has to be a letter, so that four digits such as 1234 stay a number; AB12
    // is a tag.
    if (text.size() != 4 || !std::isupper(static_cast<unsigned char>(text[0])))
        return false;
    for (char c : text)
        if (!std::isupper(static_cast<unsigned char>(c)) && !std::isdigit(static_cast<unsigned char>(c)))
            return false;
    return true;
}

std::uint32_t ParseWord(const std::string &text, int line) {
    if (IsTagText(text))
        return FamilyTag({text[0], text[1], text[2], text[3], '\0'});
    // Base 0 lets the prefix choose: 0x10 is 16, 010 is octal 8 and 10 is ten. stoull throws on
    // text with no number or one past 64 bits; the empty handler lets those cases fall through to
    // the one error below, which names the recipe line.
    try {
        std::size_t used = 0;
        const unsigned long long value = std::stoull(text, &used, 0);
        // Comparing used with the length refuses trailing characters, as in 12ab, which stoull
        // alone would read as 12.
        if (used == text.size() && value <= 0xFFFFFFFFull)
            return std::uint32_t(value);
    } catch (const std::exception &) {
    }
    throw std::runtime_error("recipe line " + std::to_string(line) + ": '" + text +
                             "' is neither a 32-bit number nor a four-letter tag");
}

// Unpacks the highest byte first, so 0x41423132 gives AB12. An empty result means the value does
// not spell a tag and has to be written as a number.
std::string TagText(std::uint32_t value) {
    const std::string letters{char(value >> 24), char(value >> 16), char(value >> 8), char(value)};
    return IsTagText(letters) ? letters : std::string();
}

std::string HexWord(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

// Tags as letters, zero as 0, small counts in decimal, everything else in hexadecimal.
std::string WordText(std::uint32_t value, bool mayBeTag) {
    if (mayBeTag && !TagText(value).empty())
        return TagText(value);
    // 65535 is written in decimal and 65536 as 0x00010000; ParseWord reads both forms back to the
    // same value.
    if (value <= 0xFFFF)
        return std::to_string(value);
    return HexWord(value);
}

std::string RowsText(const RecipeRow &a, const RecipeRow &b) {
    return "rows " + std::to_string(a.row) + " and " + std::to_string(b.row);
}

// File names as a case-folding file system (Windows, macOS) compares them.
bool SameName(const std::string &a, const std::string &b) {
    // The sizes are compared first because std::equal reads as many characters from b as a has.
    // The casts matter too: tolower is undefined for a negative char.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::string SystemError(int error) { return std::strerror(error); }

// A size of 0 stands for a length that is not known, when reading stopped as soon as the limit was
// passed; the message then says "more" in place of a byte count.
[[noreturn]] void TooLarge(const std::filesystem::path &path, std::uintmax_t size, std::size_t most,
                           const std::string &limit) {
    throw std::runtime_error(path.string() + ": " + (size ? std::to_string(size) + " bytes" : "more") +
                             ", more than the " + std::to_string(most) + " bytes " + limit);
}

#ifdef _WIN32
using Descriptor = int;
int OpenNew(const std::filesystem::path &path) {
    // _O_EXCL makes a taken name fail with EEXIST, which add answers by trying the next one.
    // _O_BINARY keeps '\n' from being written as two bytes.
    return ::_wopen(path.c_str(), _O_CREAT | _O_EXCL | _O_WRONLY | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
}
long WriteSome(int fd, const std::uint8_t *bytes, std::size_t count) {
    // _write takes an unsigned count, so one call is held to 1 MiB; the loop in add writes the
    // rest.
    return ::_write(fd, bytes, unsigned(std::min<std::size_t>(count, 1u << 20)));
}
bool KeepModeAndOwner(int, const std::filesystem::path &) { return true; } // no modes to keep
int FlushToDisk(int fd) { return ::_commit(fd); }
int CloseFile(int fd) { return ::_close(fd); }
int ProcessId() { return ::_getpid(); }
void SyncDirectory(const std::filesystem::path &) {}
#else
int OpenNew(const std::filesystem::path &path) {
    // O_EXCL refuses a name that exists, even as a dangling link, so a temporary cannot overwrite
    // another file. The umask narrows 0666, and KeepModeAndOwner then sets the final mode when an
    // old file is being replaced.
    return ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666);
}
// The new file takes the mode and owner of the one it replaces, so that replacing a file
// (through a link or not) never opens it to more readers than it had. False, with errno, when
// the owner cannot be kept (another user's file, and no right to give it away).
bool KeepModeAndOwner(int fd, const std::filesystem::path &target) {
    struct stat old {};
    if (::stat(target.c_str(), &old) != 0)
        return errno == ENOENT; // a new file: the umask's mode
    struct stat fresh {};
    if (::fstat(fd, &fresh) != 0)
        return false;
    // The owner is changed before the mode because chown may clear the set-user-ID and
    // set-group-ID bits, which fchmod then puts back. An owner that already matches needs no call,
    // and so no special right.
    if ((fresh.st_uid != old.st_uid || fresh.st_gid != old.st_gid) && ::fchown(fd, old.st_uid, old.st_gid) != 0)
        return false;
    // The mask keeps the permission, set-ID and sticky bits and drops the file type, which st_mode
    // also holds.
    return ::fchmod(fd, old.st_mode & 07777) == 0;
}
long WriteSome(int fd, const std::uint8_t *bytes, std::size_t count) { return long(::write(fd, bytes, count)); }
int FlushToDisk(int fd) { return ::fsync(fd); }
int CloseFile(int fd) { return ::close(fd); }
int ProcessId() { return int(::getpid()); }
// Makes the renames themselves durable. A file system that cannot sync a directory still
// holds either set, so a failure here changes nothing.
void SyncDirectory(const std::filesystem::path &directory) {
    // A bare file name has an empty parent path, which stands for the current directory; open
    // needs it spelled as a dot.
    const int fd = ::open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}
#endif

// A name beside `target` that nothing uses: ".<name>.<kind>-<pid>-<n>".
std::filesystem::path BesideName(const std::filesystem::path &target, const char *kind, unsigned attempt) {
    // Staying in the target's own directory keeps the later rename within one file system. This
    // only builds the name, for example .a.bin.new-71-0; the callers find out whether it is free,
    // add through OpenNew and commit through symlink_status.
    std::filesystem::path name = target.parent_path();
    name /= "." + target.filename().string() + "." + kind + "-" + std::to_string(ProcessId()) + "-" +
            std::to_string(attempt);
    return name;
}

// Where a write to `path` must go: the file a symbolic link names, never the link itself; and
// never over anything but a regular file.
std::filesystem::path WriteTarget(const std::filesystem::path &path) {
    std::error_code error;
    std::filesystem::path target = path;
    if (std::filesystem::is_symlink(std::filesystem::symlink_status(path, error))) {
        // canonical follows the whole chain of links and fails if its end does not exist, so a
        // dangling link is refused here. Renaming onto the resolved path leaves the link itself in
        // place.
        target = std::filesystem::canonical(path, error);
        if (error)
            throw std::runtime_error(path.string() + " is a symbolic link to nothing that can be written (" +
                                     error.message() + ")");
    }
    const std::filesystem::file_status status = std::filesystem::status(target, error);
    // A target that does not exist yet passes and is later created; a directory, device or FIFO is
    // refused.
    if (std::filesystem::exists(status) && !std::filesystem::is_regular_file(status))
        throw std::runtime_error(target.string() + " is not a regular file: not replaced");
    return target;
}

// Termination signals wait while the files are switched, so a Ctrl-C cannot leave half of a
// set renamed.
class SignalsHeld {
public:
#ifdef _WIN32
    SignalsHeld() {}
#else
    SignalsHeld() {
        sigset_t held;
        sigemptyset(&held);
        for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
            sigaddset(&held, signal);
        // Blocked signals are not lost: they stay pending until the old mask returns.
        sigprocmask(SIG_BLOCK, &held, &previous_);
    }
    // Restores the saved mask instead of unblocking the four signals, so one the caller had
    // already blocked stays blocked. This runs on a throw from commit as well.
    ~SignalsHeld() { sigprocmask(SIG_SETMASK, &previous_, nullptr); }

private:
    sigset_t previous_;
#endif
};

} // namespace

std::uint32_t FlashBytes(const RecipeRow &row) {
    // 0x10000 - 0xC00 is 0xF400, or 62464 bytes.
    constexpr std::uint32_t kWiredFlash = 0x10000 - 0xC00;
    if (row.wired())
        return kWiredFlash;
    // For other rows the size is the first power of two, from 0x400 up, that lies above
    // configBase: 0xFC00 gives 0x10000, while 0x10000 itself gives 0x20000. The kMostFileBytes
    // bound also ends the loop for a huge configBase, where doubling would otherwise wrap end to 0
    // and go on forever.
    std::uint32_t end = 0x400;
    while (end <= row.configBase && end < kMostFileBytes)
        end <<= 1;
    return end;
}

Recipe ParseRecipe(std::string_view text, const std::string &recipeName) {
    Recipe recipe;
    int line = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        // The last line may lack its '\n': end is then the text's size, and at moves past it and
        // stops the loop. Text that does end in '\n' yields no extra empty line.
        std::size_t end = text.find('\n', at);
        if (end == std::string_view::npos)
            end = text.size();
        std::string_view content = text.substr(at, end - at);
        at = end + 1;
        ++line;
        // Every carriage return before the line's end goes: one kept on a comment would not
        // survive the write back, which ends lines with '\n' alone.
        while (!content.empty() && content.back() == '\r')
            content.remove_suffix(1);
        if (content.size() > kRecipeLineMax) {
            const std::string_view first = content.substr(0, content.find_first_of(" \t"));
            // The row is named only when the first word is all digits, so an overlong comment is
            // reported by its line number alone.
            const bool numbered = !first.empty() && first.find_first_not_of("0123456789") == std::string_view::npos;
            throw std::runtime_error("recipe line " + std::to_string(line) +
                                     (numbered ? " (row " + std::string(first) + ")" : std::string()) + ": " +
                                     std::to_string(content.size()) + " characters, more than the " +
                                     std::to_string(kRecipeLineMax) + " a recipe line may hold");
        }
        const std::string lineText(content);
        // Comments and empty lines are stored until the first row is read and skipped after it, so
        // RecipeText can write them only at the top.
        if (lineText.empty() || lineText[0] == '#') {
            if (recipe.rows.empty())
                recipe.comments.push_back(lineText);
            continue;
        }
        // Fields split at white space, so a data file name holding a space gives an eleventh field
        // and is refused.
        std::istringstream fields(lineText);
        std::vector<std::string> f;
        for (std::string field; fields >> field;)
            f.push_back(field);
        if (f.empty())
            continue;
        if (f.size() != 10)
            throw std::runtime_error("recipe line " + std::to_string(line) + ": expected 10 fields");
        RecipeRow row;
        row.row = ParseWord(f[0], line);
        // Each row number must equal the count of rows read so far, which rules out gaps, repeats
        // and disorder at once. A row numbered 16 still passes here; the count after the loop
        // refuses it.
        if (row.row != recipe.rows.size())
            throw std::runtime_error("recipe line " + std::to_string(line) + ": rows must be 0..15 in order");
        if (f[1].size() != 2 * kImageSeedBytes)
            throw std::runtime_error("recipe line " + std::to_string(line) + ": seed must be 32 hex digits");
        for (std::size_t i = 0; i < kImageSeedBytes; ++i) {
            const std::string pair = f[1].substr(2 * i, 2);
            // Both characters are tested before stoul, which would accept a sign or a prefix: +1
            // would read as 1.
            if (!std::isxdigit(static_cast<unsigned char>(pair[0])) ||
                !std::isxdigit(static_cast<unsigned char>(pair[1])))
                throw std::runtime_error("recipe line " + std::to_string(line) + ": seed is not hexadecimal");
            row.seed[i] = std::uint8_t(std::stoul(pair, nullptr, 16));
        }
        row.tag = ParseWord(f[2], line);
        row.buildDate = ParseWord(f[3], line);
        row.variant = ParseWord(f[4], line);
        row.configStamp = ParseWord(f[5], line);
        row.length = ParseWord(f[6], line);
        row.crc = ParseWord(f[7], line);
        row.configBase = ParseWord(f[8], line);
        row.data = f[9];
        // The cast keeps bytes above 0x7F, as in UTF-8 names, from turning negative where char is
        // signed and being taken for control characters.
        const bool control = std::any_of(row.data.begin(), row.data.end(),
                                         [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
        // Without separators or a leading dot the name cannot lead out of the recipe's directory,
        // nor match the dotted names BesideName makes. Zero-filled rows skip the file name checks.
        if (!row.zeroFilled() && (row.data.find('/') != std::string::npos || row.data.find('\\') != std::string::npos ||
                                  row.data.empty() || row.data[0] == '.' || control))
            throw std::runtime_error("recipe line " + std::to_string(line) + ": data must be a plain file name");
        // FlashBytes works from configBase, so this check has to follow the parsing of that field.
        if (row.length > FlashBytes(row))
            throw std::runtime_error("recipe line " + std::to_string(line) + " (row " + std::to_string(row.row) +
                                     "): length " + std::to_string(row.length) + " is more than the " +
                                     std::to_string(FlashBytes(row)) + " bytes its device's flash holds");
        if (!row.zeroFilled() && SameName(row.data, recipeName))
            throw std::runtime_error("row " + std::to_string(row.row) + " names the recipe itself (" + row.data +
                                     ") as its data file");
        for (const RecipeRow &earlier : recipe.rows)
            if (!earlier.zeroFilled() && !row.zeroFilled() && SameName(earlier.data, row.data))
                throw std::runtime_error(RowsText(earlier, row) + " both name the data file " + row.data);
        recipe.rows.push_back(row);
    }
    if (recipe.rows.size() != kImageCount)
        throw std::runtime_error("recipe " + recipeName + ": expected 16 rows, found " +
                                 std::to_string(recipe.rows.size()));
    return recipe;
}

Recipe ReadRecipe(const std::filesystem::path &path) {
    const std::vector<std::uint8_t> bytes = ReadFile(path, kMostFileBytes, "a recipe may hold");
    Recipe recipe = ParseRecipe(std::string_view(reinterpret_cast<const char *>(bytes.data()), bytes.size()),
                                path.filename().string());
    // Two names for one file (a link) damage each other as surely as one name twice.
    const std::filesystem::path directory = path.parent_path();
    std::error_code error;
    for (std::size_t i = 0; i < recipe.rows.size(); ++i) {
        const RecipeRow &row = recipe.rows[i];
        if (row.zeroFilled())
            continue;
        // ParseRecipe compared only spellings; this asks the file system. A data file that does
        // not exist sets error and yields false, so a recipe can be read before its files are
        // made.
        if (std::filesystem::equivalent(directory / row.data, path, error))
            throw std::runtime_error("row " + std::to_string(row.row) + " names the recipe itself (" + row.data +
                                     ") as its data file");
        for (std::size_t j = 0; j < i; ++j)
            if (!recipe.rows[j].zeroFilled() &&
                std::filesystem::equivalent(directory / recipe.rows[j].data, directory / row.data, error))
                throw std::runtime_error(RowsText(recipe.rows[j], row) + " name the same data file (" +
                                         recipe.rows[j].data + " and " + row.data + ")");
    }
    return recipe;
}

std::string RecipeText(const Recipe &recipe) {
    std::string out;
    for (const std::string &comment : recipe.comments)
        out += comment + '\n';
    for (const RecipeRow &row : recipe.rows) {
        std::string seed;
        for (std::uint8_t byte : row.seed) {
            // Two digits and the terminator. The padding in %02x matters: 0x0A must become 0a,
            // since ParseRecipe takes exactly two characters a byte.
            char pair[3];
            std::snprintf(pair, sizeof pair, "%02x", byte);
            seed += pair;
        }
        const std::string tag = WordText(row.tag, true), buildDate = WordText(row.buildDate, false),
                          variant = WordText(row.variant, true), stamp = WordText(row.configStamp, false),
                          crc = HexWord(row.crc), base = HexWord(row.configBase);
        // The widths only pad short values to align the columns; a longer value pushes the rest
        // along, and the parser does not mind how many spaces part two fields.
        const char *format = "%-2u %s %-4s %-10s %-4s %-10s %-5u %s %-10s %s";
        // A null buffer makes snprintf return the length without writing. The format and arguments
        // must match those of the second call, or the line buffer will not fit.
        const int size = std::snprintf(nullptr, 0, format, row.row, seed.c_str(), tag.c_str(), buildDate.c_str(),
                                       variant.c_str(), stamp.c_str(), row.length, crc.c_str(), base.c_str(),
                                       row.data.c_str());
        // The size excludes the newline, just as ParseRecipe measures a line, so a line accepted
        // here is not too long to be read back.
        if (size < 0 || std::size_t(size) > kRecipeLineMax)
            throw std::runtime_error("row " + std::to_string(row.row) + ": its recipe line would be " +
                                     std::to_string(size) + " characters, more than the " +
                                     std::to_string(kRecipeLineMax) + " a recipe line may hold (data file name " +
                                     std::to_string(row.data.size()) + " characters long)");
        std::string line(std::size_t(size) + 1, '\0');
        std::snprintf(line.data(), line.size(), format, row.row, seed.c_str(), tag.c_str(), buildDate.c_str(),
                      variant.c_str(), stamp.c_str(), row.length, crc.c_str(), base.c_str(), row.data.c_str());
        // The extra character held snprintf's terminator. With a size of 120 the string has 121
        // characters, and index 120 becomes the newline.
        line.back() = '\n';
        out += line;
    }
    return out;
}

void WriteRecipe(const std::filesystem::path &path, const Recipe &recipe) {
    const std::string text = RecipeText(recipe);
    WriteFileReplacing(path, std::vector<std::uint8_t>(text.begin(), text.end()));
}

std::vector<std::uint8_t> ReadFile(const std::filesystem::path &path, std::size_t most, const std::string &limit) {
    std::vector<std::uint8_t> bytes;
#ifdef _WIN32
    std::error_code error;
    const std::filesystem::file_status status = std::filesystem::status(path, error);
    if (!std::filesystem::exists(status))
        throw std::runtime_error("cannot read " + path.string());
    if (!std::filesystem::is_regular_file(status))
        throw std::runtime_error(path.string() + " is not a regular file");
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path.string());
    char buffer[8192];
    // The last block is usually short: read then fails, but gcount is still above 0 and its bytes
    // are kept.
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        bytes.insert(bytes.end(), buffer, buffer + in.gcount());
        if (bytes.size() > most)
            TooLarge(path, 0, most, limit);
    }
    if (in.bad())
        throw std::runtime_error("error reading " + path.string());
#else
    // Non-blocking, so that opening a FIFO does not wait for a writer; it is refused next.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        throw std::runtime_error("cannot read " + path.string() + ": " + SystemError(errno));
    struct Closer {
        // Closes the descriptor on the normal return and on every throw below.
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat status {};
    // Asks about the open descriptor, not the path, so the answer holds for the very file being
    // read even if the name is switched meanwhile.
    if (::fstat(fd, &status) != 0)
        throw std::runtime_error("cannot read " + path.string() + ": " + SystemError(errno));
    if (!S_ISREG(status.st_mode))
        throw std::runtime_error(path.string() + " is not a regular file");
    if (std::uintmax_t(status.st_size) > most)
        TooLarge(path, std::uintmax_t(status.st_size), most, limit);
    // The size is read again as the bytes come: a file that grows meanwhile stays bounded.
    bytes.resize(most + 1);
    std::size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t part = ::read(fd, bytes.data() + got, bytes.size() - got);
        if (part < 0 && errno == EINTR)
            continue;
        if (part < 0)
            throw std::runtime_error("error reading " + path.string() + ": " + SystemError(errno));
        if (part == 0)
            break;
        got += std::size_t(part);
    }
    // The buffer has one byte more than the limit to make an excess visible: with a limit of 100,
    // reading 100 bytes is accepted and the 101st is refused.
    if (got > most)
        TooLarge(path, 0, most, limit);
    bytes.resize(got);
#endif
    return bytes;
}

void WriteFileReplacing(const std::filesystem::path &path, const std::vector<std::uint8_t> &bytes) {
    FileSet set;
    set.add(path, bytes);
    set.commit();
}

FileSet::~FileSet() { discard(); }

// Runs from the destructor, so failed removals are ignored instead of thrown. After a commit that
// succeeded the list is empty and nothing is deleted.
void FileSet::discard() noexcept {
    std::error_code ignored;
    for (const Entry &entry : entries_) {
        std::filesystem::remove(entry.temporary, ignored);
        if (!entry.backup.empty())
            std::filesystem::remove(entry.backup, ignored);
    }
    entries_.clear();
}

void FileSet::add(const std::filesystem::path &path, const std::vector<std::uint8_t> &bytes) {
    const std::filesystem::path target = WriteTarget(path);
    // Targets are compared after links are resolved, so a link and the file it names count as the
    // same one.
    for (const Entry &entry : entries_)
        if (entry.target == target)
            throw std::runtime_error(target.string() + " would be written twice");
    int fd = -1;
    std::filesystem::path temporary;
    for (unsigned attempt = 0; fd < 0 && attempt < 100; ++attempt) {
        temporary = BesideName(target, "new", attempt);
        fd = OpenNew(temporary);
        // Only a taken name is worth another attempt; an error such as a missing directory would
        // come back each time.
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0)
        throw std::runtime_error("cannot write " + temporary.string() + ": " + SystemError(errno));
    // Listed as soon as the temporary exists, so that discard removes it if a later step throws.
    entries_.push_back({target, temporary, {}});
    if (!KeepModeAndOwner(fd, target)) {
        // Saved first, because closing the file may change errno.
        const int error = errno;
        CloseFile(fd);
        throw std::runtime_error("cannot keep the mode and owner of " + target.string() + ": " + SystemError(error));
    }

    std::size_t done = 0;
    while (done < bytes.size()) {
        const long part = WriteSome(fd, bytes.data() + done, bytes.size() - done);
        if (part < 0 && errno == EINTR)
            continue;
        if (part <= 0) {
            // A write that accepts nothing would repeat forever, so it is reported as a full disk.
            const int error = part < 0 ? errno : ENOSPC;
            CloseFile(fd);
            throw std::runtime_error("cannot write " + temporary.string() + ": " + SystemError(error));
        }
        done += std::size_t(part);
    }
    // The data has to reach the disk before commit renames the file; otherwise a crash could leave
    // the new name on incomplete contents.
    if (FlushToDisk(fd) != 0) {
        const int error = errno;
        CloseFile(fd);
        throw std::runtime_error("cannot write " + temporary.string() + ": " + SystemError(error));
    }
    if (CloseFile(fd) != 0)
        throw std::runtime_error("cannot write " + temporary.string() + ": " + SystemError(errno));
}

void FileSet::commit() {
    SignalsHeld held;
    std::error_code error;
    // Every old file keeps a second name until the switch is done, so that a failed rename
    // can put the old set back.
    for (Entry &entry : entries_) {
        // A target that is new gets no backup, and the empty path later tells the undo to delete
        // it.
        if (!std::filesystem::exists(entry.target, error))
            continue;
        for (unsigned attempt = 0; entry.backup.empty() && attempt < 100; ++attempt) {
            const std::filesystem::path backup = BesideName(entry.target, "old", attempt);
            // symlink_status looks at the name itself, so a dangling link also counts as taken.
            if (std::filesystem::exists(std::filesystem::symlink_status(backup, error)))
                continue;
            // The link is a second name for the old data. The rename below replaces only the
            // target's name, so the old contents live on under the backup.
            std::filesystem::create_hard_link(entry.target, backup, error);
            if (error) // a file system without hard links: a copy does as well
                std::filesystem::copy_file(entry.target, backup, error);
            if (error)
                throw std::runtime_error("cannot keep the old " + entry.target.string() +
                                         " while it is replaced: " + error.message());
            entry.backup = backup;
        }
        if (entry.backup.empty())
            throw std::runtime_error("cannot keep the old " + entry.target.string() + " while it is replaced");
    }
    for (std::size_t switched = 0; switched < entries_.size(); ++switched) {
        std::filesystem::rename(entries_[switched].temporary, entries_[switched].target, error);
        if (!error)
            continue;
        std::string failure = "cannot replace " + entries_[switched].target.string() + ": " + error.message();
        std::string kept;
        // If the third of three renames fails, switched is 2 and entries 0 and 1 are undone. Later
        // targets were not touched yet; discard removes their temporaries and backups.
        for (std::size_t back = 0; back < switched; ++back) {
            Entry &entry = entries_[back];
            std::error_code undo;
            if (entry.backup.empty()) {
                std::filesystem::remove(entry.target, undo);
            } else {
                std::filesystem::rename(entry.backup, entry.target, undo);
                if (undo) // never lost: it stays under its second name
                    kept += "; the old " + entry.target.string() + " is kept as " + entry.backup.string();
                // Cleared even when the undo failed, since discard would otherwise delete the only
                // copy of the old file.
                entry.backup.clear();
            }
            // The rename used up this name, so there is no temporary left to remove.
            entry.temporary.clear();
        }
        throw std::runtime_error(failure + (kept.empty() ? " (the old files are back in place)" : kept));
    }
    // Backups go only after every rename has succeeded, since until then any of them may be
    // needed. A removal that fails is ignored: the new set is already in place.
    for (Entry &entry : entries_) {
        if (!entry.backup.empty())
            std::filesystem::remove(entry.backup, error);
        SyncDirectory(entry.target.parent_path());
    }
    entries_.clear();
}

} // namespace kestrel::imagepack
