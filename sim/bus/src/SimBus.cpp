/*
 * Simulates a HID bus in memory: devices are attached and given paths, and a host lists them,
 * opens handles and runs reads, writes and feature reports with the delays the timing profile
 * sets. mutex_ guards the attachments, handles and events, and changed_ wakes waiting transfers to
 * look at that state again. A handle shares its attachment, so after an unplug it still exists but
 * its transfers fail. Device callbacks run with mutex_ released, because a device may call back
 * into the bus through sendInput or charge. Those calls take the device's hostMutex_ first and
 * mutex_ second.
 */
#include "kestrel/sim/SimBus.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

namespace kestrel::sim {

using comm::Access;
using comm::TransferOutcome;
using namespace std::chrono_literals;

namespace {

TransferOutcome Failed(std::uint32_t error) { return {TransferOutcome::Kind::Failed, 0, error}; }
TransferOutcome TimedOut() { return {TransferOutcome::Kind::TimedOut, 0, 0}; }

// The errors a transfer on hidraw shows for a device that left and for a wake by Close.
constexpr std::uint32_t kGone = ENODEV;
constexpr std::uint32_t kWoken = ECANCELED;
// Answers a handle that is unknown, already closed, or opened for another access than the transfer
// needs.
constexpr std::uint32_t kBadHandle = EBADF;

// Walks its own copy of the paths, so devices that come or go during an enumeration do not shift
// the indexes.
class PathList final : public comm::DeviceSet {
public:
    explicit PathList(std::vector<std::u16string> paths) : paths_(std::move(paths)) {}
    comm::MemberResult member(std::uint32_t memberIndex, std::u16string &path) override {
        if (memberIndex >= paths_.size())
            return comm::MemberResult::End;
        path = paths_[memberIndex];
        return comm::MemberResult::Found;
    }

private:
    std::vector<std::u16string> paths_;
};

} // namespace

// With zero report times a write skips its bus wait and a feature report returns as soon as the
// device has answered.
TimingProfile TimingProfile::instant() { return TimingProfile{"instant", {}, {}, {}, false, {}}; }
TimingProfile TimingProfile::usbFullSpeed() { return TimingProfile{"usb-fs", 1ms, 1ms, 1ms, true, {}}; }
std::optional<TimingProfile> TimingProfile::named(std::string_view name) {
    if (name == "instant")
        return instant();
    if (name == "usb-fs")
        return usbFullSpeed();
    return std::nullopt;
}

// Only adds to a tally; the waiting, if any, is done by the transfers.
void BusClock::charge(Duration cost) {
    std::lock_guard lock(mutex_);
    charged_ += cost;
}
Duration BusClock::charged() const {
    std::lock_guard lock(mutex_);
    return charged_;
}
void BusClock::resetCharged() {
    std::lock_guard lock(mutex_);
    charged_ = {};
}

// ---- device side ----------------------------------------------------------------------------

bool DeviceHost::bind(SimDevice &device, DeviceHost *host, DeviceHost *expected) {
    // Compare and set under the device's lock: the host changes only while it is still the
    // expected one. attach expects null, so a device that already sits on a bus is refused.
    std::lock_guard lock(device.hostMutex_);
    if (device.host_ != expected)
        return false;
    device.host_ = host;
    return true;
}

SimDevice::SimDevice(DeviceIdentity identity) : identity_(std::move(identity)) {}
SimDevice::~SimDevice() = default;

OutputAcceptance SimDevice::onOutputReport(std::span<const std::uint8_t>) { return OutputAcceptance::Taken; }
// Unless a device overrides these, feature reports fail with EPIPE, the error Linux gives for a
// stalled control transfer.
std::uint32_t SimDevice::onSetFeature(std::span<const std::uint8_t>) { return EPIPE; }
std::uint32_t SimDevice::onGetFeature(std::span<std::uint8_t>) { return EPIPE; }

// False means unplugged. True does not promise that the report was queued: the bus drops it when
// no read handle is open. hostMutex_ stays held during the delivery, so unplug cannot clear host_
// halfway through; it also means that bus code must not take hostMutex_ while holding mutex_.
bool SimDevice::sendInput(std::span<const std::uint8_t> report, InputTiming timing) {
    std::lock_guard lock(hostMutex_);
    if (!host_)
        return false;
    host_->deliverInput(*this, report, timing);
    return true;
}

void SimDevice::charge(Duration cost) {
    std::lock_guard lock(hostMutex_);
    if (host_)
        host_->chargeWork(*this, cost);
}

// Clears host_ under the lock before telling the host, so of two concurrent calls only one
// detaches, and input sent from then on is refused. A second call does nothing.
void SimDevice::unplug() {
    DeviceHost *host = nullptr;
    {
        std::lock_guard lock(hostMutex_);
        host = host_;
        host_ = nullptr;
    }
    if (host)
        host->detach(*this);
}

bool SimDevice::plugged() const {
    std::lock_guard lock(hostMutex_);
    return host_ != nullptr;
}

TimePoint SimDevice::now() const {
    std::lock_guard lock(hostMutex_);
    // An unplugged device has no bus clock to ask, so it falls back to the steady clock.
    return host_ ? host_->now() : std::chrono::steady_clock::now();
}

// ---- the bus --------------------------------------------------------------------------------

SimBus::SimBus(TimingProfile profile) : profile_(profile) {}

SimBus::~SimBus() {
    std::vector<std::shared_ptr<Attachment>> present;
    {
        // Works on a copy because unplug comes back through detach, which takes mutex_ and erases
        // from present_. Looping over present_ itself under the lock would deadlock and invalidate
        // the iterator.
        std::lock_guard lock(mutex_);
        present = present_;
    }
    for (const auto &attachment : present)
        attachment->device->unplug();
}

// Gives an empty path for a null device or one that already has a host. Binding comes first, so a
// refused device uses up no path number.
std::u16string SimBus::attach(std::shared_ptr<SimDevice> device) {
    if (!device || !bind(*device, this, nullptr))
        return {};
    std::lock_guard lock(mutex_);
    auto attachment = std::make_shared<Attachment>();
    attachment->device = std::move(device);
    // Numbers only go up, so a device that is attached again gets a new path and an old path does
    // not come to mean another device. The digits are ASCII, so widening them char by char is
    // enough.
    const std::string number = std::to_string(nextPathNumber_++);
    attachment->path = u"/sim/hidraw" + std::u16string(number.begin(), number.end());
    present_.push_back(attachment);
    return attachment->path;
}

std::vector<std::u16string> SimBus::paths() const {
    std::lock_guard lock(mutex_);
    std::vector<std::u16string> out;
    for (const auto &attachment : present_)
        out.push_back(attachment->path);
    return out;
}

std::size_t SimBus::openHandleCount() const {
    std::lock_guard lock(mutex_);
    return handles_.size();
}

std::size_t SimBus::eventCount() const {
    std::lock_guard lock(mutex_);
    return events_.size();
}

void SimBus::detach(SimDevice &device) {
    std::lock_guard lock(mutex_);
    const auto found = std::find_if(present_.begin(), present_.end(),
                                    [&](const auto &attachment) { return attachment->device.get() == &device; });
    if (found == present_.end())
        return;
    (*found)->present = false;
    (*found)->input.clear();
    // Open handles still share the attachment. Its cleared present flag is how their transfers
    // learn that the device left, and the notify makes waiting ones look.
    present_.erase(found);
    changed_.notify_all();
}

void SimBus::deliverInput(SimDevice &device, std::span<const std::uint8_t> report, InputTiming timing) {
    std::lock_guard lock(mutex_);
    const auto found = std::find_if(present_.begin(), present_.end(),
                                    [&](const auto &attachment) { return attachment->device.get() == &device; });
    // Without a reader the report is lost rather than queued, so a handle opened later starts with
    // no old input.
    if (found == present_.end() || (*found)->readers == 0)
        return;
    Attachment &attachment = **found;
    const TimePoint now = clock_.now();
    // A report leaves once the device is no longer busy and takes one report time, at least one
    // report time after the previous one. With 1 ms reports and an idle device, two reports sent
    // at 10 ms are ready at 11 ms and 12 ms. Ready times thus never fall along the queue, which
    // read relies on when it looks only at the front.
    TimePoint ready = std::max(now, attachment.busyUntil) + profile_.inputReport;
    if (profile_.inputReport > Duration::zero())
        ready = std::max(ready, attachment.lastInputReady + profile_.inputReport);
    else
        ready = std::max(ready, attachment.lastInputReady);
    attachment.lastInputReady = ready;
    clock_.charge(profile_.inputReport);
    attachment.input.push_back(
        {std::vector<std::uint8_t>(report.begin(), report.end()), ready, timing == InputTiming::AfterHostTimeOut});
    changed_.notify_all();
}

void SimBus::chargeWork(SimDevice &device, Duration cost) {
    std::lock_guard lock(mutex_);
    // The cost is counted under any profile, but only a profile where devices take time lets it
    // delay later input and feature reports.
    clock_.charge(cost);
    if (!profile_.devicesTakeTime)
        return;
    // Work queues up behind work still running: at 10 ms, with the device busy until 12 ms, a cost
    // of 3 ms makes it busy until 15 ms.
    for (const auto &attachment : present_)
        if (attachment->device.get() == &device)
            attachment->busyUntil = std::max(clock_.now(), attachment->busyUntil) + cost;
}

// ---- events ---------------------------------------------------------------------------------

comm::Event SimBus::createEvent(std::uint32_t &) {
    std::lock_guard lock(mutex_);
    const comm::Event event = nextEvent_++;
    events_[event] = false;
    return event;
}

void SimBus::resetEvent(comm::Event event) {
    std::lock_guard lock(mutex_);
    if (auto found = events_.find(event); found != events_.end())
        found->second = false;
}

// The event stays set until resetEvent, so a transfer started after this call still ends as woken.
// All waiters share changed_, hence notify_all: each one checks its own event.
void SimBus::setEvent(comm::Event event) {
    std::lock_guard lock(mutex_);
    if (auto found = events_.find(event); found != events_.end())
        found->second = true;
    changed_.notify_all();
}

void SimBus::closeEvent(comm::Event event) {
    std::lock_guard lock(mutex_);
    events_.erase(event);
    changed_.notify_all();
}

// Call with mutex_ held. An unknown or closed event counts as not set, so closing an event does
// not wake the transfer that waits on it.
bool SimBus::eventSet(comm::Event event) const {
    const auto found = events_.find(event);
    return found != events_.end() && found->second;
}

// ---- enumeration and handles ----------------------------------------------------------------

std::unique_ptr<comm::DeviceSet> SimBus::presentDevices() { return std::make_unique<PathList>(paths()); }

comm::Handle SimBus::openPath(std::u16string_view path, Access access) {
    std::lock_guard lock(mutex_);
    const auto found = std::find_if(present_.begin(), present_.end(),
                                    [&](const auto &attachment) { return attachment->path == path; });
    // A device can be present and still refuse to open, through the openError of its identity.
    // Claims are not looked at here; claim does that on an open handle.
    if (found == present_.end() || (*found)->device->identity().openError != 0)
        return comm::kInvalidHandle;
    const comm::Handle handle = nextHandle_++;
    handles_[handle] = HandleEntry{*found, access};
    // Only read handles count as readers; deliverInput drops reports while there are none.
    if (access == Access::Read)
        ++(*found)->readers;
    return handle;
}

// Releases the claim this handle holds, if any. A transfer already waiting keeps its own reference
// to the attachment and goes on; ending it takes its wake event, an unplug or its deadline.
void SimBus::closeHandle(comm::Handle handle) {
    std::lock_guard lock(mutex_);
    const auto found = handles_.find(handle);
    if (found == handles_.end())
        return;
    if (found->second.attachment->claimedBy == handle)
        found->second.attachment->claimedBy = comm::kInvalidHandle;
    if (found->second.access == Access::Read && --found->second.attachment->readers == 0)
        found->second.attachment->input.clear(); // stale input goes with the last reader
    handles_.erase(found);
    changed_.notify_all();
}

// Call with mutex_ held. Null means an unknown handle; an unplugged device still gives its
// attachment, so callers check present themselves.
std::shared_ptr<SimBus::Attachment> SimBus::attachmentOf(comm::Handle handle) const {
    const auto found = handles_.find(handle);
    return found == handles_.end() ? nullptr : found->second.attachment;
}

// As above, but a handle opened for another access also gives null, so a write on a read handle
// fails as a bad handle.
std::shared_ptr<SimBus::Attachment> SimBus::attachmentOf(comm::Handle handle, Access wanted) const {
    const auto found = handles_.find(handle);
    return found == handles_.end() || found->second.access != wanted ? nullptr : found->second.attachment;
}

bool SimBus::attributes(comm::Handle query, comm::Attributes &out) {
    std::lock_guard lock(mutex_);
    const auto attachment = attachmentOf(query);
    if (!attachment || !attachment->present)
        return false;
    const DeviceIdentity &identity = attachment->device->identity();
    out = {identity.vendorId, identity.productId, identity.versionNumber};
    return true;
}

bool SimBus::productString(comm::Handle query, char16_t *units, std::size_t capacity) {
    std::lock_guard lock(mutex_);
    const auto attachment = attachmentOf(query);
    if (!attachment || !attachment->present || !attachment->device->identity().hasProductString || capacity == 0)
        return false;
    const std::u16string &text = attachment->device->identity().productString;
    const std::size_t count = std::min(text.size(), capacity);
    std::copy_n(text.begin(), count, units);
    // The terminator is written only if there is room: 5 units into a capacity of 8 get one, 8
    // units into 8 do not, so the caller must bound its reading by the capacity.
    if (count < capacity)
        units[count] = 0;
    return true;
}

comm::Claim SimBus::claim(comm::Handle query, std::u16string_view) {
    std::lock_guard lock(mutex_);
    const auto attachment = attachmentOf(query);
    if (!attachment)
        return comm::Claim::Taken; // nothing to claim: the next step fails on the handle
    // Claiming again through the same handle succeeds, unless the device is marked as claimed
    // elsewhere, which beats a claim already held.
    if (attachment->claimedElsewhere ||
        (attachment->claimedBy != comm::kInvalidHandle && attachment->claimedBy != query))
        return comm::Claim::Elsewhere;
    attachment->claimedBy = query;
    return comm::Claim::Taken;
}

bool SimBus::claimElsewhere(std::u16string_view path, bool held) {
    std::lock_guard lock(mutex_);
    for (const auto &attachment : present_)
        if (attachment->path == path) {
            attachment->claimedElsewhere = held;
            return true;
        }
    return false;
}

bool SimBus::claimed(std::u16string_view path) const {
    std::lock_guard lock(mutex_);
    for (const auto &attachment : present_)
        if (attachment->path == path)
            return attachment->claimedElsewhere || attachment->claimedBy != comm::kInvalidHandle;
    return false;
}

// ---- transfers ------------------------------------------------------------------------------

void SimBus::waitTowards(std::unique_lock<std::mutex> &lock, TimePoint until) {
    if (profile_.wakeAhead > Duration::zero() && until - clock_.now() <= profile_.wakeAhead) {
        lock.unlock();
        std::this_thread::yield();
        lock.lock();
        return;
    }
    changed_.wait_until(lock, until - profile_.wakeAhead);
}

// sleep_for in a loop, not sleep_until: mingw-w64's std::this_thread::sleep_until returns at
// once (GCC 12), which made every feature report free on Windows.
void SimBus::sleepUntil(TimePoint until) const {
    const TimePoint sleepEnd = until - profile_.wakeAhead;
    for (TimePoint now = clock_.now(); now < sleepEnd; now = clock_.now())
        std::this_thread::sleep_for(sleepEnd - now);
    // The last wakeAhead is spent yielding, so a late wake from the sleep does not overshoot the
    // goal by as much.
    while (clock_.now() < until)
        std::this_thread::yield();
}

SimBus::WaitEnd SimBus::waitUntil(std::unique_lock<std::mutex> &lock, TimePoint until, comm::Event wake,
                                  const Attachment &attachment) {
    // The order decides ties: a set wake event wins over an unplug, and both win over the time
    // being reached.
    for (;;) {
        if (eventSet(wake))
            return WaitEnd::Woken;
        if (!attachment.present)
            return WaitEnd::Gone;
        if (clock_.now() >= until)
            return WaitEnd::Reached;
        waitTowards(lock, until);
    }
}

comm::TransferOutcome SimBus::write(comm::Handle handle, comm::Event wake, const std::uint8_t *data,
                                    std::uint32_t length, std::uint32_t timeoutMs) {
    std::unique_lock lock(mutex_);
    // One deadline covers both waits, the one for the bus and the one for a device that does not
    // take the report.
    const TimePoint deadline = clock_.now() + std::chrono::milliseconds(timeoutMs);
    const auto attachment = attachmentOf(handle, Access::Write);
    if (!attachment)
        return Failed(kBadHandle);
    if (!attachment->present)
        return Failed(kGone);
    if (profile_.outputReport > Duration::zero()) {
        // Writes to one device line up behind each other: with 1 ms reports, two writes started
        // together at 0 go out at 1 ms and 2 ms. A write whose turn ends after its deadline times
        // out without the device seeing the report.
        const TimePoint sent = std::max(clock_.now(), attachment->outputFree) + profile_.outputReport;
        attachment->outputFree = sent;
        switch (waitUntil(lock, std::min(sent, deadline), wake, *attachment)) {
        case WaitEnd::Woken:
            return Failed(kWoken);
        case WaitEnd::Gone:
            return Failed(kGone);
        case WaitEnd::Reached:
            if (sent > deadline)
                return TimedOut();
            break;
        }
        clock_.charge(profile_.outputReport);
    }
    const std::shared_ptr<SimDevice> device = attachment->device;
    // onOutputReport may answer at once with sendInput, which locks mutex_ again in deliverInput;
    // holding it here would deadlock.
    lock.unlock();
    const OutputAcceptance accepted = device->onOutputReport({data, length});
    if (accepted == OutputAcceptance::Taken)
        return {TransferOutcome::Kind::Completed, length, 0};
    // A report the device does not take leaves the write pending, so it ends only by wake, unplug
    // or deadline and never completes.
    lock.lock();
    switch (waitUntil(lock, deadline, wake, *attachment)) {
    case WaitEnd::Woken:
        return Failed(kWoken);
    case WaitEnd::Gone:
        return Failed(kGone);
    case WaitEnd::Reached:
        break;
    }
    return TimedOut();
}

comm::TransferOutcome SimBus::read(comm::Handle handle, comm::Event wake, std::uint8_t *data, std::uint32_t length,
                                   std::uint32_t timeoutMs) {
    std::unique_lock lock(mutex_);
    const TimePoint deadline = clock_.now() + std::chrono::milliseconds(timeoutMs);
    const auto attachment = attachmentOf(handle, Access::Read);
    if (!attachment)
        return Failed(kBadHandle);
    for (;;) {
        if (eventSet(wake))
            return Failed(kWoken);
        if (!attachment->present)
            return Failed(kGone);
        const TimePoint now = clock_.now();
        // A held report at the front also blocks those queued behind it, which keeps the order of
        // arrival.
        const bool held = !attachment->input.empty() && attachment->input.front().heldForTimeOut;
        // Checked before the deadline, so a report that is ready is delivered even with a timeout
        // of 0. What does not fit into length is cut off and lost.
        if (!attachment->input.empty() && !held && attachment->input.front().readyAt <= now) {
            const std::vector<std::uint8_t> report = std::move(attachment->input.front().report);
            attachment->input.pop_front();
            const std::uint32_t count = static_cast<std::uint32_t>(std::min<std::size_t>(report.size(), length));
            std::copy_n(report.begin(), count, data);
            return {TransferOutcome::Kind::Completed, count, 0};
        }
        // The held reports are released only here, so the next read gets them.
        if (now >= deadline) {
            // This read waited in vain: what was held for a time-out is late now, and readable.
            for (PendingInput &pending : attachment->input) {
                pending.readyAt = std::max(pending.readyAt, now);
                pending.heldForTimeOut = false;
            }
            return TimedOut();
        }
        TimePoint until = deadline;
        if (!attachment->input.empty() && !held)
            until = std::min(until, attachment->input.front().readyAt);
        waitTowards(lock, until);
    }
}

void SimBus::cancel(comm::Handle) {
    // A transfer on the bus ends inside its own call: nothing stays pending.
}

// Returns 0 and sets device on success, otherwise an error with device left alone. The shared
// pointer keeps the device alive while the exchange runs without the lock.
std::uint32_t SimBus::featureStart(comm::Handle query, std::uint32_t length, std::shared_ptr<SimDevice> &device) {
    std::lock_guard lock(mutex_);
    const auto attachment = attachmentOf(query, Access::Query);
    if (!attachment)
        return kBadHandle;
    if (!attachment->present)
        return kGone;
    if (length > kMaxFeatureLength)
        return EINVAL;
    device = attachment->device;
    return 0;
}

// A control transfer ends a frame after the device is done with whatever it was charged for.
void SimBus::featureFinish(comm::Handle query) {
    if (profile_.featureReport <= Duration::zero())
        return;
    std::unique_lock lock(mutex_);
    TimePoint done = clock_.now();
    // If the handle was closed during the exchange, only the report time itself is waited for.
    if (const auto attachment = attachmentOf(query))
        done = std::max(done, attachment->busyUntil);
    done += profile_.featureReport;
    clock_.charge(profile_.featureReport);
    // Sleeping with mutex_ held would stall the whole bus. Neither a wake event nor an unplug cuts
    // this sleep short.
    lock.unlock();
    sleepUntil(done);
}

// Shared path of both feature directions. A request refused at the start costs no time; one the
// device answers, even with an error, pays the full transfer time.
template <typename Exchange>
std::uint32_t SimBus::feature(comm::Handle query, std::uint32_t length, Exchange exchange) {
    std::shared_ptr<SimDevice> device;
    if (const std::uint32_t error = featureStart(query, length, device))
        return error;
    const std::uint32_t error = exchange(*device);
    featureFinish(query);
    return error;
}

std::uint32_t SimBus::setFeature(comm::Handle query, const std::uint8_t *data, std::uint32_t length) {
    return feature(query, length, [&](SimDevice &device) { return device.onSetFeature({data, length}); });
}

std::uint32_t SimBus::getFeature(comm::Handle query, std::uint8_t *data, std::uint32_t length) {
    return feature(query, length, [&](SimDevice &device) { return device.onGetFeature({data, length}); });
}

void SimBus::sleep(std::uint32_t milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }

} // namespace kestrel::sim
