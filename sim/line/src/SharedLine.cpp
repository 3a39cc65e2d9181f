/*
 * Runs one simulated bench for several processes through locked files: a bench file says which
 * scanner sits where, and one file per scanner holds its record and flash. Looking for devices
 * calls synchronise(), which takes refused scanners away, plugs in due ones and rebuilds this
 * process's mirrors on its own bus. A claim locks a position and loads its scanner, each transfer
 * stores what changed, and closing the claiming handle saves the scanner and then drops the lock.
 * Scanner files are read and written under the bench lock. Locks are taken in the order mutex_,
 * bench, position.
 */
#include "SharedLine.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kestrel/sim/ReceiverDevice.h"
#include "kestrel/sim/WirelessLine.h"

namespace kestrel::sim {

namespace {

constexpr std::uint32_t kBenchMagic = 0x4B53424E;   // "KSBN"
constexpr std::uint32_t kScannerMagic = 0x4B53534E; // "KSSN"
// A longer mix is cut to its first 16 entries, because BenchState has a fixed size on disk.
constexpr std::size_t kMaxMix = 16;
constexpr auto kWirelessSyncInterval = std::chrono::milliseconds(10);

using Clock = std::chrono::steady_clock;

// CLOCK_MONOTONIC in nanoseconds: one clock for every process of the machine.
std::int64_t nowNanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}
std::int64_t nanosOf(std::chrono::milliseconds ms) { return std::int64_t(ms.count()) * 1'000'000; }

struct BenchPort {
    std::uint32_t scanner; // 0: empty
    std::uint32_t reserved;
    std::int64_t emptySince;  // when the last scanner left (ns)
    std::int64_t lastRequest; // when a host first let go of the scanner here after talking to it (ns), 0: not yet
};

// This struct is the bench file, byte for byte, so changing a field changes the format for every
// process on the line. All kMaxLinePorts positions are stored, however many are in use.
struct BenchState {
    std::uint32_t magic;
    std::uint32_t ports;
    std::uint32_t devices; // 0: no end
    std::uint32_t arrived; // scanners that came so far; scanner numbers run 1..arrived
    std::uint32_t arrivalMs;
    std::uint32_t plugMs;
    std::uint32_t patienceMs;
    std::uint32_t wireless;
    std::uint32_t mixSize;
    std::uint8_t mix[kMaxMix];
    std::int64_t lastPlug;
    BenchPort port[kMaxLinePorts];
};

// The head of a scanner's file, written as raw bytes with the flash straight after it. `requests`
// adds up over every process that held the scanner, and `finished` is never cleared once set.
struct ScannerRecord {
    std::uint32_t magic;
    std::uint32_t kind;
    std::uint32_t requests;
    std::uint8_t bootVersion;
    std::uint8_t finished;
    std::uint8_t present;
    std::uint8_t dataChannel; // wireless
    std::int64_t lastRequest;
};

std::runtime_error systemFailure(const std::string &what, int error) {
    return std::runtime_error("simulated comm: " + what + ": " + std::strerror(error));
}

// Waits until the lock is granted. A signal that interrupts the wait starts it again, and any
// other error throws.
void lockFile(int fd, int operation) {
    while (::flock(fd, operation) != 0)
        if (errno != EINTR)
            throw systemFailure("flock", errno);
}

// Loops because pread may return fewer bytes than asked for. Reaching the end of the file early
// counts as failure, so an empty or cut-off file is reported as false, with `data` possibly half
// filled.
bool readWhole(int fd, void *data, std::size_t size, off_t offset) {
    auto *bytes = static_cast<std::uint8_t *>(data);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t got = ::pread(fd, bytes + done, size - done, offset + off_t(done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        done += std::size_t(got);
    }
    return true;
}

bool writeWhole(int fd, const void *data, std::size_t size, off_t offset) {
    const auto *bytes = static_cast<const std::uint8_t *>(data);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t put = ::pwrite(fd, bytes + done, size - done, offset + off_t(done));
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            return false;
        done += std::size_t(put);
    }
    return true;
}

int openFile(const std::string &path) {
    // O_CLOEXEC matters for the lock files: a program started by this process would otherwise
    // inherit the descriptor and keep its lock alive after this process has closed it. O_NOFOLLOW
    // makes the open fail on a symbolic link.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        throw systemFailure("cannot open " + path, errno);
    return fd;
}

std::string scannerPath(const std::string &folder, unsigned number) {
    return folder + "/scanner-" + std::to_string(number);
}
std::string portPath(const std::string &folder, unsigned port) { return folder + "/port-" + std::to_string(port); }

std::size_t flashBytes(bool wireless) { return wireless ? kWirelessFlashBytes : kScannerFlashBytes; }

// A scanner's file: the record, then its whole flash.
bool readScanner(const std::string &folder, unsigned number, bool wireless, ScannerRecord &record,
                 std::vector<std::uint8_t> &flash) {
    const int fd = ::open(scannerPath(folder, number).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return false;
    flash.resize(flashBytes(wireless));
    // A missing file, a wrong magic and a short file all give false. `record` and `flash` may
    // already be overwritten by then, so callers must not use them after a failure.
    const bool ok = readWhole(fd, &record, sizeof record, 0) && record.magic == kScannerMagic &&
                    readWhole(fd, flash.data(), flash.size(), sizeof record);
    ::close(fd);
    return ok;
}

void writeScanner(const std::string &folder, unsigned number, const ScannerRecord &record,
                  const std::vector<std::uint8_t> &flash) {
    const int fd = openFile(scannerPath(folder, number));
    const bool ok = writeWhole(fd, &record, sizeof record, 0) &&
                    writeWhole(fd, flash.data(), flash.size(), sizeof record);
    // Kept before close(), which may change errno.
    const int error = errno;
    ::close(fd);
    if (!ok)
        throw systemFailure("cannot write " + scannerPath(folder, number), error);
}

ScannerRecord recordOf(const ScannerBootloader &scanner, ScannerKind kind) {
    ScannerRecord record{};
    record.magic = kScannerMagic;
    record.kind = static_cast<std::uint32_t>(kind);
    record.bootVersion = scanner.bootVersion();
    record.present = 1;
    return record;
}

// True when nobody holds the claim lock on `port` now (the bench lock keeps claims still).
bool unclaimed(const std::string &folder, unsigned port) {
    // flock locks belong to the open file, not to the process, so this fresh descriptor also
    // collides with a claim held by this same process. A file that cannot be opened counts as
    // claimed, which leaves its scanner in place.
    const int fd = ::open(portPath(folder, port).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return false;
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd); // closing the descriptor drops the test lock
    return free;
}

// The name becomes part of one path component, so '/' is refused along with everything else
// outside the list.
bool validName(const std::string &name) {
    if (name.empty() || name.size() > 64 || name[0] == '.')
        return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
               c == '-';
    });
}

} // namespace

std::string sharedLineFolder(const std::string &name, std::string &error) {
    if (!validName(name)) {
        error = "KESTREL_SIM_LINE=" + name + " is not a name of letters, digits, '.', '_' and '-'";
        return {};
    }
    const char *runtime = std::getenv("XDG_RUNTIME_DIR");
    // The runtime directory is used only if it is an absolute path to an existing directory owned
    // by the effective user. Otherwise the folder goes to /tmp, with the user id in its name to
    // keep the lines of different users apart.
    struct stat info {};
    if (runtime != nullptr && runtime[0] == '/' && ::stat(runtime, &info) == 0 && S_ISDIR(info.st_mode) &&
        info.st_uid == ::geteuid())
        return std::string(runtime) + "/kestrel-sim-line-" + name;
    return "/tmp/kestrel-sim-line-" + std::to_string(::geteuid()) + "-" + name;
}

// Holds the bench file's exclusive lock for one scope. All uses in a process share one descriptor,
// and flock grants a lock again at once on a descriptor that already has it. So this does not keep
// threads apart (mutex_ does), and it must not be nested: the inner destructor would release the
// outer lock.
class SharedLine::BenchLock {
public:
    explicit BenchLock(int fd) : fd_(fd) { lockFile(fd_, LOCK_EX); }
    ~BenchLock() { ::flock(fd_, LOCK_UN); }
    BenchLock(const BenchLock &) = delete;
    BenchLock &operator=(const BenchLock &) = delete;

    BenchState read() const {
        BenchState state{};
        if (!readWhole(fd_, &state, sizeof state, 0) || state.magic != kBenchMagic)
            throw std::runtime_error("simulated comm: the shared line's bench file is damaged");
        return state;
    }
    void write(const BenchState &state) const {
        if (!writeWhole(fd_, &state, sizeof state, 0))
            throw systemFailure("cannot write the shared line's bench", errno);
    }

private:
    int fd_;
};

SharedLine::SharedLine(LineSettings settings) : settings_(std::move(settings)), bus_(settings_.profile) {
    std::string error;
    folder_ = sharedLineFolder(settings_.sharedName, error);
    if (folder_.empty())
        throw std::runtime_error("simulated comm: " + error);
    // EEXIST is the normal case for every process after the first.
    if (::mkdir(folder_.c_str(), 0700) != 0 && errno != EEXIST)
        throw systemFailure("cannot make " + folder_, errno);
    struct stat info {};
    // lstat looks at the entry itself, so a symbolic link fails the directory test below. Any
    // permission bit for group or others is refused too: mode 0755 leaves 0055 after the mask,
    // while 0700 leaves 0.
    if (::lstat(folder_.c_str(), &info) != 0)
        throw systemFailure("cannot look at " + folder_, errno);
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & 0077) != 0)
        throw std::runtime_error("simulated comm: " + folder_ + " is not a private folder of this user");

    benchFd_ = openFile(folder_ + "/bench");
    membersFd_ = openFile(folder_ + "/members");
    {
        // Held across both the test for other members and the switch to the shared lock. Without
        // it, two processes starting together could each reset the line, or one could join while
        // another is still writing the fresh state.
        BenchLock lock(benchFd_);
        // Nobody else holds the line: it starts afresh with this process's settings.
        if (::flock(membersFd_, LOCK_EX | LOCK_NB) == 0) {
            BenchState state{};
            state.magic = kBenchMagic;
            state.ports = settings_.ports;
            state.devices = settings_.devices;
            state.arrivalMs = static_cast<std::uint32_t>(settings_.arrivalDelay.count());
            state.plugMs = static_cast<std::uint32_t>(settings_.plugInterval.count());
            state.patienceMs = static_cast<std::uint32_t>(settings_.operatorPatience.count());
            state.wireless = settings_.wireless ? 1 : 0;
            const auto &mix = settings_.mix.empty() ? std::vector<ScannerKind>{ScannerKind::Fresh} : settings_.mix;
            state.mixSize = static_cast<std::uint32_t>(std::min(mix.size(), kMaxMix));
            for (std::uint32_t i = 0; i < state.mixSize; ++i)
                state.mix[i] = static_cast<std::uint8_t>(mix[i]);
            const std::int64_t now = nowNanos();
            // Both times are set back by their full delay, so the first scanner is due on the
            // first look and the other positions wait only for the plug interval.
            state.lastPlug = now - nanosOf(settings_.plugInterval);
            for (unsigned port = 0; port < kMaxLinePorts; ++port)
                state.port[port] = {0, 0, now - nanosOf(settings_.arrivalDelay), 0};
            if (::ftruncate(benchFd_, 0) != 0)
                throw systemFailure("cannot reset the shared line's bench", errno);
            lock.write(state);
            // Scanner files are numbered from 1 without gaps, so the first number that cannot be
            // removed ends the old line.
            for (unsigned number = 1;; ++number)
                if (::unlink(scannerPath(folder_, number).c_str()) != 0)
                    break;
        }
        // Turns the exclusive lock into a shared one, or takes a shared one when joining. It is
        // held until destruction and is what tells later processes that the line is in use.
        lockFile(membersFd_, LOCK_SH);
        // The line's own settings hold for every process that joins it.
        const BenchState state = lock.read();
        // Only these two are copied, since the constructor and later methods use them directly.
        // The operator's times and the mix are read from the bench on every pass. The clamp turns
        // a stored 0 into 1 position.
        settings_.ports = std::clamp<std::uint32_t>(state.ports, 1, kMaxLinePorts);
        settings_.wireless = state.wireless != 0;
    }
    mirrors_.resize(settings_.ports);
    if (settings_.wireless) {
        const bool usbFs = settings_.profile.name == "usb-fs";
        for (Mirror &mirror : mirrors_) {
            mirror.receiver = std::make_shared<RadioReceiver>(
                0x5A3C, 0x03, usbFs ? ReceiverTiming::usbFs() : ReceiverTiming::instant());
            // Receivers are attached once and keep their path. Wireless scanners come and go
            // behind them without changing the bus.
            mirror.path = bus_.attach(std::make_shared<ReceiverDevice>(mirror.receiver));
        }
    }
}

SharedLine::~SharedLine() {
    std::lock_guard guard(mutex_);
    for (Mirror &mirror : mirrors_)
        if (mirror.claimFd >= 0) {
            // A destructor must not let an exception out, so a failed save is only printed and the
            // remaining positions are still saved and released.
            try {
                saveScanner(mirror);
            } catch (const std::exception &error) {
                std::fprintf(stderr, "%s\n", error.what());
            }
            ::close(mirror.claimFd);
            mirror.claimFd = -1;
        }
    if (membersFd_ >= 0)
        ::close(membersFd_);
    if (benchFd_ >= 0)
        ::close(benchFd_);
}

// A wired position without a scanner has an empty path and is skipped, so an empty `path` matches
// nothing and gives -1.
int SharedLine::portOf(std::u16string_view path) const {
    for (std::size_t port = 0; port < mirrors_.size(); ++port)
        if (!mirrors_[port].path.empty() && mirrors_[port].path == path)
            return static_cast<int>(port);
    return -1;
}

std::unique_ptr<comm::DeviceSet> SharedLine::presentDevices() {
    {
        std::lock_guard guard(mutex_);
        synchronise();
    }
    return bus_.presentDevices();
}

std::uint32_t SharedLine::getFeature(comm::Handle query, std::uint8_t *data, std::uint32_t length) {
    // An idle wireless job sits in its device search, reading the receiver: the line moves then.
    if (settings_.wireless) {
        std::lock_guard guard(mutex_);
        // Searches may read the receiver in a tight loop. The interval limits them to one locked
        // pass over the bench file every 10 ms, counting passes made by presentDevices() as well.
        if (Clock::now() - lastSynchronised_ >= kWirelessSyncInterval)
            synchronise();
    }
    return bus_.getFeature(query, data, length);
}

// One pass reads the bench, changes a local copy, writes it back and then updates the mirrors, all
// under one bench lock. Claims take the same lock, so none can begin between the unclaimed() test
// and the removal of a scanner.
void SharedLine::synchronise() {
    lastSynchronised_ = Clock::now();
    BenchLock lock(benchFd_);
    BenchState state = lock.read();
    const std::int64_t now = nowNanos();
    const bool wired = state.wireless == 0;
    for (unsigned port = 0; port < settings_.ports; ++port) {
        BenchPort &position = state.port[port];
        // A refused scanner that nobody holds, refused a while ago: taken away.
        if (wired && position.scanner != 0 && position.lastRequest != 0 &&
            now - position.lastRequest >= nanosOf(std::chrono::milliseconds(state.patienceMs)) &&
            unclaimed(folder_, port)) {
            // The scanner's file stays, marked as not present, because the report covers every
            // scanner that ever arrived.
            ScannerRecord record{};
            std::vector<std::uint8_t> flash;
            if (readScanner(folder_, position.scanner, false, record, flash)) {
                record.present = 0;
                writeScanner(folder_, position.scanner, record, flash);
            }
            position.scanner = 0;
            // The arrival delay starts now. With a delay of 0 the next scanner can take the
            // position in this same pass, if the plug interval has passed.
            position.emptySince = now;
            position.lastRequest = 0;
        }
        const bool more = state.devices == 0 || state.arrived < state.devices;
        // Both waits must be over. With arrivalMs 2000 and plugMs 500, two positions emptied
        // together are both due after 2000 ms. The first is filled and sets lastPlug to now, so
        // the second waits for a pass at least 500 ms later.
        if (position.scanner == 0 && more &&
            now - position.emptySince >= nanosOf(std::chrono::milliseconds(state.arrivalMs)) &&
            now - state.lastPlug >= nanosOf(std::chrono::milliseconds(state.plugMs))) {
            const unsigned number = ++state.arrived;
            // The mix repeats in order: with three entries, scanners 1, 2, 3 and 4 get entries 0,
            // 1, 2 and 0. The max() keeps the remainder from dividing by zero.
            const auto kind = static_cast<ScannerKind>(
                state.mix[(number - 1) % std::max<std::uint32_t>(state.mixSize, 1)]);
            ScannerRecord record{};
            std::vector<std::uint8_t> flash;
            if (wired) {
                const auto scanner = ProductionLine::makeScanner(kind);
                record = recordOf(scanner->bootloader(), kind);
                flash = scanner->bootloader().flash();
            } else {
                const WirelessScanner scanner(wirelessLineAddress(number));
                record.magic = kScannerMagic;
                record.present = 1;
                record.dataChannel = scanner.dataChannel();
                flash = scanner.flash();
            }
            // The file is written before the bench names the scanner. If the process dies in
            // between, `arrived` has not moved on, so the next arrival gets the same number and
            // overwrites the file.
            writeScanner(folder_, number, record, flash);
            position.scanner = number;
            position.lastRequest = 0;
            state.lastPlug = now;
        }
    }
    lock.write(state);
    // Compares numbers only. A scanner that stayed in place but was changed by another process is
    // not reloaded here; claim() does that before anyone talks to it.
    for (unsigned port = 0; port < settings_.ports; ++port)
        if (mirrors_[port].number != state.port[port].scanner)
            mirror(port, state.port[port].scanner);
}

// Puts scanner `number` (0: none) on this process's copy of position `port`.
void SharedLine::mirror(unsigned port, unsigned number) {
    Mirror &mirror = mirrors_[port];
    // A scanner held here stays until this process lets go of it; a receiver held here gets
    // the scanner that came into its range.
    if (mirror.claimFd >= 0 && !settings_.wireless)
        return;
    // Clearing the path along with the scanner keeps portOf() from finding a device that is gone.
    if (mirror.scanner) {
        mirror.scanner->unplug();
        mirror.scanner.reset();
        mirror.path.clear();
    }
    if (mirror.receiver)
        mirror.receiver->placeScanner(nullptr);
    mirror.wirelessScanner.reset();
    mirror.number = number;
    if (number == 0)
        return;
    ScannerRecord record{};
    std::vector<std::uint8_t> flash;
    // This read is needed for the kind, which decides which device to build; loadScanner() reads
    // the file again to fill it. On failure the number goes back to 0, so the next pass sees a
    // difference from the bench and tries again.
    if (!readScanner(folder_, number, settings_.wireless, record, flash)) {
        mirror.number = 0;
        return;
    }
    mirror.kind = static_cast<ScannerKind>(record.kind);
    if (settings_.wireless) {
        mirror.wirelessScanner = std::make_shared<WirelessScanner>(wirelessLineAddress(number));
        mirror.receiver->placeScanner(mirror.wirelessScanner);
    } else {
        mirror.scanner = ProductionLine::makeScanner(mirror.kind);
        mirror.path = bus_.attach(mirror.scanner);
    }
    loadScanner(mirror);
}

// Replaces the mirrored scanner's contents with those in its file. The device object must already
// exist. The caller holds the bench lock, so the file cannot change during the read.
void SharedLine::loadScanner(Mirror &mirror) {
    ScannerRecord record{};
    std::vector<std::uint8_t> flash;
    if (!readScanner(folder_, mirror.number, settings_.wireless, record, flash))
        return;
    if (settings_.wireless) {
        mirror.wirelessScanner->writeFlash(0, flash);
        mirror.wirelessScanner->setDataChannel(record.dataChannel);
    } else {
        ScannerBootloader &bootloader = mirror.scanner->bootloader();
        bootloader.writeFlash(kScannerFlashBase, flash);
        bootloader.setBootVersion(record.bootVersion);
        // The device's own counter runs on across claims, while the file holds the total.
        // Remembering where the counter stood lets later stores add only the difference.
        mirror.baselineRequests = bootloader.exchanges();
    }
    // What was just loaded is what the file holds: nothing to store yet.
    std::uint32_t offset = 0;
    if (settings_.wireless)
        mirror.wirelessScanner->takeFlashChanges(offset);
    else
        mirror.scanner->bootloader().takeFlashChanges(offset);
    mirror.leftSaved = false;
}

comm::TransferOutcome SharedLine::write(comm::Handle handle, comm::Event wake, const std::uint8_t *data,
                                        std::uint32_t length, std::uint32_t timeoutMs) {
    // The transfer runs without mutex_, so one that waits for its timeout does not block other
    // threads. The scanner is stored before the outcome is returned, whatever that outcome is.
    const comm::TransferOutcome outcome = bus_.write(handle, wake, data, length, timeoutMs);
    storeHeldScanners();
    return outcome;
}

comm::TransferOutcome SharedLine::read(comm::Handle handle, comm::Event wake, std::uint8_t *data, std::uint32_t length,
                                       std::uint32_t timeoutMs) {
    const comm::TransferOutcome outcome = bus_.read(handle, wake, data, length, timeoutMs);
    storeHeldScanners();
    return outcome;
}

// Goes through every position claimed here, not just the one the transfer used, since a handle is
// not mapped to its position. Failures are printed rather than thrown, so the caller still gets
// the transfer's outcome.
void SharedLine::storeHeldScanners() {
    std::lock_guard guard(mutex_);
    for (Mirror &mirror : mirrors_) {
        if (mirror.claimFd < 0)
            continue;
        try {
            storeScanner(mirror);
        } catch (const std::exception &error) {
            std::fprintf(stderr, "%s\n", error.what());
        }
    }
}

// Writes what the mirrored scanner holds now to its file. Its place on the bench is left to
// saveScanner, but for a scanner that left the bus (it finished, or was pulled out), whose place
// is free at once. `mutex_` held.
void SharedLine::storeScanner(Mirror &mirror) {
    if (mirror.number == 0)
        return;
    const bool left = settings_.wireless ? mirror.wirelessScanner->finished() : !mirror.scanner->plugged();
    if (left) {
        // saveScanner() takes the bench lock itself, so it has to be called before this method
        // takes its own. The flag is set only after it returns: if it throws, the next transfer
        // tries again, and otherwise later transfers skip it.
        if (!mirror.leftSaved)
            saveScanner(mirror);
        mirror.leftSaved = true;
        return;
    }
    // Only what changed since the last store goes to the file: a transfer writes a few bytes.
    std::uint32_t offset = 0;
    const std::vector<std::uint8_t> changed = settings_.wireless
                                                  ? mirror.wirelessScanner->takeFlashChanges(offset)
                                                  : mirror.scanner->bootloader().takeFlashChanges(offset);
    // Wireless scanners have no request count here. Both sides of the comparison stay 0, so only
    // changed flash leads to a store.
    const unsigned exchanges = settings_.wireless ? 0 : mirror.scanner->bootloader().exchanges();
    if (changed.empty() && exchanges == mirror.baselineRequests)
        return;
    BenchLock lock(benchFd_);
    const std::string path = scannerPath(folder_, mirror.number);
    // No O_CREAT: a scanner file that has disappeared is an error and is not started again with
    // only a few bytes in it.
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        throw systemFailure("cannot open " + path, errno);
    ScannerRecord record{};
    bool ok = readWhole(fd, &record, sizeof record, 0) && record.magic == kScannerMagic;
    if (ok) {
        if (settings_.wireless) {
            record.dataChannel = mirror.wirelessScanner->dataChannel();
        } else {
            const ScannerBootloader &scanner = mirror.scanner->bootloader();
            record.bootVersion = scanner.bootVersion();
            record.finished = record.finished || scanner.finished();
            // If the counter stood at 40 when last stored and is 55 now, 15 is added to the total
            // and 55 becomes the new baseline.
            record.requests += exchanges - mirror.baselineRequests;
        }
        // `offset` counts from the start of the flash, which follows the 24-byte record, so a
        // change at flash offset 256 goes to byte 280 of the file.
        ok = writeWhole(fd, &record, sizeof record, 0) &&
             (changed.empty() || writeWhole(fd, changed.data(), changed.size(), off_t(sizeof record + offset)));
    }
    const int error = errno;
    ::close(fd);
    if (!ok)
        throw systemFailure("cannot write " + path, error);
    mirror.baselineRequests = exchanges;
}

// Writes the mirrored scanner back and frees the position it left. `mutex_` held.
void SharedLine::saveScanner(Mirror &mirror) {
    if (mirror.number == 0)
        return;
    // The bench is read afresh under the lock, because other processes may have moved the line
    // since this process last looked. Callers must not hold a BenchLock already.
    BenchLock lock(benchFd_);
    BenchState state = lock.read();
    ScannerRecord record{};
    std::vector<std::uint8_t> flash;
    if (!readScanner(folder_, mirror.number, settings_.wireless, record, flash))
        return;
    bool present = true;
    std::int64_t lastRequest = 0;
    if (settings_.wireless) {
        const WirelessScanner &scanner = *mirror.wirelessScanner;
        flash = scanner.flash();
        record.dataChannel = scanner.dataChannel();
        record.finished = record.finished || scanner.finished();
        // A wireless scanner leaves when it finishes, and a wired one when it is no longer plugged
        // in. lastRequest stays 0 for wireless, so the operator's patience never starts for it.
        present = !scanner.finished();
    } else {
        const ScannerBootloader &scanner = mirror.scanner->bootloader();
        flash = scanner.flash();
        record.bootVersion = scanner.bootVersion();
        record.finished = record.finished || scanner.finished();
        record.requests += scanner.exchanges() - mirror.baselineRequests;
        mirror.baselineRequests = scanner.exchanges();
        present = mirror.scanner->plugged();
        if (const auto at = scanner.lastRequestAt())
            lastRequest = std::chrono::duration_cast<std::chrono::nanoseconds>(at->time_since_epoch()).count();
    }
    record.present = present ? 1 : 0;
    record.lastRequest = lastRequest;
    writeScanner(folder_, mirror.number, record, flash);
    // Works only for an element of mirrors_ itself, not a copy. The vector is not resized after
    // construction.
    const unsigned port = static_cast<unsigned>(&mirror - mirrors_.data());
    BenchPort &position = state.port[port];
    // The position may already hold a newer scanner: one that finished was saved when it left, and
    // closing its handle saves it again. Its file is then rewritten, but the newer scanner's
    // position is left alone.
    if (position.scanner == mirror.number) {
        if (!present) {
            position.scanner = 0;
            position.emptySince = nowNanos();
            position.lastRequest = 0;
        } else if (position.lastRequest == 0 && lastRequest != 0) {
            // Left on the bench after a host talked to it: refused. The operator's patience runs
            // from the first refusal, however many instances try it again in the meantime.
            position.lastRequest = nowNanos();
        }
        lock.write(state);
    }
}

comm::Claim SharedLine::claim(comm::Handle query, std::u16string_view path) {
    std::lock_guard guard(mutex_);
    // A path that is not a position of this line has nothing to lock and counts as taken by the
    // caller.
    const int port = portOf(path);
    if (port < 0)
        return comm::Claim::Taken;
    Mirror &mirror = mirrors_[std::size_t(port)];
    // Claiming again through the same handle succeeds without reloading, which would overwrite the
    // scanner's state in memory. Another handle of this process is turned away like another
    // process.
    if (mirror.claimFd >= 0)
        return mirror.claimQuery == query ? comm::Claim::Taken : comm::Claim::Elsewhere;
    const int fd = ::open(portPath(folder_, unsigned(port)).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return comm::Claim::Taken; // as comm on a node without locks
    BenchLock lock(benchFd_);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return comm::Claim::Elsewhere;
    }
    // The position may have changed since this process last looked: a scanner that has left
    // in the meantime is not there any more.
    const BenchState state = lock.read();
    // The caller's path belongs to the old wired scanner, so the claim is refused and the next
    // synchronise() brings the mirror up to date. A wireless path belongs to the receiver and
    // stays valid, so there the new scanner is loaded below.
    if (!settings_.wireless && state.port[port].scanner != mirror.number) {
        ::close(fd);
        return comm::Claim::Elsewhere;
    }
    mirror.claimFd = fd;
    mirror.claimQuery = query;
    if (state.port[port].scanner != mirror.number)
        this->mirror(unsigned(port), state.port[port].scanner); // a receiver's scanner moved on; loads the new one
    else
        loadScanner(mirror);
    return comm::Claim::Taken;
}

// Any handle may come here; only one that made a claim releases a position.
void SharedLine::closeHandle(comm::Handle handle) {
    {
        std::lock_guard guard(mutex_);
        for (Mirror &mirror : mirrors_)
            if (mirror.claimFd >= 0 && mirror.claimQuery == handle) {
                try {
                    // Must come before the descriptor is closed. Closing it frees the position,
                    // and another process could then claim it and load the state from before this
                    // save.
                    saveScanner(mirror);
                } catch (const std::exception &error) {
                    std::fprintf(stderr, "%s\n", error.what());
                }
                ::close(mirror.claimFd); // lets go of the position
                mirror.claimFd = -1;
                mirror.claimQuery = comm::kInvalidHandle;
            }
    }
    // Done after the save, outside mutex_, and for every handle, claimed or not.
    bus_.closeHandle(handle);
}

std::string SharedLine::report() {
    std::lock_guard guard(mutex_);
    BenchLock lock(benchFd_);
    return reportOf(lock.read().arrived);
}

// Builds the report from the scanner files rather than the mirrors, so it covers scanners other
// processes worked on. The caller holds the bench lock, which keeps a file from being read half
// written. Scanners whose files cannot be read are left out.
std::string SharedLine::reportOf(unsigned arrived) const {
    std::string out;
    std::vector<ScannerSummary> wired;
    // The summaries in `wired` point into these bootloaders, so they must live until
    // describeScanners() has run.
    std::vector<std::unique_ptr<ScannerBootloader>> held;
    for (unsigned number = 1; number <= arrived; ++number) {
        ScannerRecord record{};
        std::vector<std::uint8_t> flash;
        if (!readScanner(folder_, number, settings_.wireless, record, flash))
            continue;
        if (settings_.wireless) {
            WirelessScanner scanner(wirelessLineAddress(number));
            scanner.writeFlash(0, flash);
            out += describeWirelessScanner(number, scanner, record.finished != 0);
        } else {
            auto scanner = std::make_unique<ScannerBootloader>();
            scanner->writeFlash(kScannerFlashBase, flash);
            scanner->setBootVersion(record.bootVersion);
            wired.push_back({number, static_cast<ScannerKind>(record.kind), scanner.get(), record.requests,
                             record.finished != 0, record.present != 0});
            held.push_back(std::move(scanner));
        }
    }
    return settings_.wireless ? out : describeScanners(wired);
}

void SharedLine::writeReport() {
    if (settings_.reportPath.empty())
        return;
    // Every process of the line writes the whole line's report as it leaves; the last one
    // to leave has seen every scanner. Written aside and renamed, so a reader never sees half.
    std::lock_guard guard(mutex_);
    BenchLock lock(benchFd_);
    const std::string text = reportOf(lock.read().arrived);
    // The process id keeps two processes from writing the same temporary file. It sits next to the
    // report, so rename() stays within one folder and replaces the old report in one step.
    const std::string aside = settings_.reportPath + "." + std::to_string(::getpid());
    std::FILE *file = std::fopen(aside.c_str(), "w");
    bool ok = file != nullptr && std::fwrite(text.data(), 1, text.size(), file) == text.size();
    // fclose() comes first in the condition so that the file is closed even after a failed write.
    // Its result counts because buffered text may only reach the file at that point.
    if (file != nullptr)
        ok = std::fclose(file) == 0 && ok;
    if (!ok || std::rename(aside.c_str(), settings_.reportPath.c_str()) != 0) {
        std::fprintf(stderr, "simulated comm: could not write %s\n", settings_.reportPath.c_str());
        std::remove(aside.c_str());
    }
}

} // namespace kestrel::sim
