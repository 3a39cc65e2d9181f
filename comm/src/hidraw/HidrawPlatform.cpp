#include "comm/hidraw/HidrawPlatform.h"
#include "comm/hidraw/HidrawReports.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <libudev.h>
#include <linux/hidraw.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrel::comm::hidraw {
namespace {

// The ioctl number carries the length in 14 bits; anything longer cannot even be asked for.
constexpr std::uint32_t kMaxFeatureLength = (1u << 14) - 1;
// The largest input report a HID device can declare; hidraw drops what does not fit the read.
constexpr std::size_t kMaxInputReport = 16384;

using Clock = std::chrono::steady_clock;

int FdOf(Handle handle) { return static_cast<int>(handle); }

class UdevSet final : public DeviceSet {
public:
    explicit UdevSet(std::vector<std::string> nodes) : nodes_(std::move(nodes)) {}
    MemberResult member(std::uint32_t memberIndex, std::u16string &path) override {
        if (memberIndex >= nodes_.size())
            return MemberResult::End;
        if (nodes_[memberIndex].empty())
            return MemberResult::DetailFailed;
        path = Utf16FromUtf8(nodes_[memberIndex]);
        return MemberResult::Found;
    }

private:
    std::vector<std::string> nodes_; // empty entry: a hidraw device without a node
};

class HidrawPlatform final : public Platform {
public:
    ~HidrawPlatform() override {
        if (udev_)
            udev_unref(udev_);
    }

    Event createEvent(std::uint32_t &systemError) override {
        const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (fd < 0)
            systemError = static_cast<std::uint32_t>(errno);
        return fd < 0 ? kNoEvent : fd;
    }
    void resetEvent(Event event) override {
        std::uint64_t count = 0;
        while (::read(static_cast<int>(event), &count, sizeof count) == static_cast<ssize_t>(sizeof count)) {
        }
    }
    void setEvent(Event event) override {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(static_cast<int>(event), &one, sizeof one);
    }
    void closeEvent(Event event) override { ::close(static_cast<int>(event)); }

    std::unique_ptr<DeviceSet> presentDevices() override {
        std::lock_guard lock(mutex_);
        udev *context = udevContext();
        if (!context)
            return nullptr;
        udev_enumerate *enumerate = udev_enumerate_new(context);
        if (!enumerate)
            return nullptr;
        std::vector<std::string> nodes;
        if (udev_enumerate_add_match_subsystem(enumerate, "hidraw") >= 0 &&
            udev_enumerate_scan_devices(enumerate) >= 0) {
            udev_list_entry *entry = nullptr;
            udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(enumerate)) {
                udev_device *device = udev_device_new_from_syspath(context, udev_list_entry_get_name(entry));
                const char *node = device ? udev_device_get_devnode(device) : nullptr;
                nodes.emplace_back(node ? node : "");
                if (device)
                    udev_device_unref(device);
            }
        }
        udev_enumerate_unref(enumerate);
        return std::make_unique<UdevSet>(std::move(nodes));
    }

    Handle openPath(std::u16string_view path, Access access) override {
        const std::string node = Utf8FromUtf16(path);
        const int mode = access == Access::Read ? O_RDONLY : access == Access::Write ? O_WRONLY : O_RDWR;
        const int fd = ::open(node.c_str(), mode | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            return kInvalidHandle;
        if (access == Access::Read) {
            try {
                ReadState state{usesReportNumbers(fd), std::make_unique<std::uint8_t[]>(kMaxInputReport)};
                std::lock_guard lock(mutex_);
                readers_[fd] = std::move(state);
            } catch (...) {
                ::close(fd);
                throw;
            }
        }
        return fd;
    }
    void closeHandle(Handle handle) override {
        {
            std::lock_guard lock(mutex_);
            readers_.erase(FdOf(handle));
        }
        ::close(FdOf(handle));
    }

    bool attributes(Handle query, Attributes &out) override {
        hidraw_devinfo info{};
        if (::ioctl(FdOf(query), HIDIOCGRAWINFO, &info) < 0)
            return false;
        std::lock_guard lock(mutex_);
        out = AttributesFrom(RawIdentity{info.vendor, info.product},
                             ParseBcdDevice(usbAttribute(query, "bcdDevice").c_str()));
        return true;
    }

    bool productString(Handle query, char16_t *units, std::size_t capacity) override {
        std::lock_guard lock(mutex_);
        bool present = false;
        const std::u16string text = Utf16FromUtf8(usbAttribute(query, "product", &present));
        if (!present || capacity == 0)
            return false;
        const std::size_t count = text.size() < capacity ? text.size() : capacity;
        std::memcpy(units, text.data(), count * sizeof(char16_t));
        if (count < capacity)
            units[count] = 0;
        return true;
    }

    // An advisory lock on the node, held by the query descriptor's open file: closing that
    // descriptor (or the process ending) releases it. The descriptor is close-on-exec, so no
    // child program inherits the claim.
    Claim claim(Handle query, std::u16string_view) override {
        for (;;) {
            if (::flock(FdOf(query), LOCK_EX | LOCK_NB) == 0)
                return Claim::Taken;
            if (errno == EINTR)
                continue;
            // Any other failure (no locks on this node) leaves the device usable, as without claims.
            return errno == EWOULDBLOCK ? Claim::Elsewhere : Claim::Taken;
        }
    }

    TransferOutcome write(Handle handle, Event wake, const std::uint8_t *data, std::uint32_t length,
                          std::uint32_t timeoutMs) override {
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            TransferOutcome waited;
            if (!waitReady(handle, wake, POLLOUT, deadline, waited))
                return waited;
            const ssize_t written = ::write(FdOf(handle), data, length);
            if (written >= 0)
                return {TransferOutcome::Kind::Completed, static_cast<std::uint32_t>(written), 0};
            if (errno != EAGAIN && errno != EINTR)
                return failed(errno);
        }
    }

    TransferOutcome read(Handle handle, Event wake, std::uint8_t *data, std::uint32_t length,
                         std::uint32_t timeoutMs) override {
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        // The descriptor's own buffer: it lives until the descriptor is closed, which Close does
        // only once no transfer is inside, so the transfer path allocates nothing.
        bool numbered = false;
        std::uint8_t *raw = nullptr;
        {
            std::lock_guard lock(mutex_);
            const auto found = readers_.find(FdOf(handle));
            if (found == readers_.end())
                return failed(EBADF);
            numbered = found->second.numbered;
            raw = found->second.buffer.get();
        }
        for (;;) {
            TransferOutcome waited;
            if (!waitReady(handle, wake, POLLIN, deadline, waited))
                return waited;
            const ssize_t received = ::read(FdOf(handle), raw, kMaxInputReport);
            if (received > 0)
                return {TransferOutcome::Kind::Completed,
                        DeliverInputReport(raw, static_cast<std::size_t>(received), numbered, data, length), 0};
            if (received == 0)
                return failed(ENODEV);
            if (errno != EAGAIN && errno != EINTR)
                return failed(errno);
        }
    }

    void cancel(Handle) override {
        // Every transfer here ends inside its own call: nothing is left pending on the handle.
    }

    std::uint32_t setFeature(Handle query, const std::uint8_t *data, std::uint32_t length) override {
        if (length > kMaxFeatureLength)
            return EINVAL;
        return ::ioctl(FdOf(query), HIDIOCSFEATURE(length), data) < 0 ? static_cast<std::uint32_t>(errno) : 0;
    }
    std::uint32_t getFeature(Handle query, std::uint8_t *data, std::uint32_t length) override {
        if (length > kMaxFeatureLength)
            return EINVAL;
        return ::ioctl(FdOf(query), HIDIOCGFEATURE(length), data) < 0 ? static_cast<std::uint32_t>(errno) : 0;
    }

    void sleep(std::uint32_t milliseconds) override {
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
    }

private:
    static TransferOutcome failed(int error) {
        return {TransferOutcome::Kind::Failed, 0, static_cast<std::uint32_t>(error)};
    }

    // Waits until `handle` is ready for `events`. False with `outcome` set on time-out, wake,
    // disconnect or failure of the wait.
    static bool waitReady(Handle handle, Event wake, short events, Clock::time_point deadline,
                          TransferOutcome &outcome) {
        for (;;) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            pollfd fds[2] = {{FdOf(handle), events, 0}, {static_cast<int>(wake), POLLIN, 0}};
            const nfds_t count = wake == kNoEvent ? 1 : 2;
            const int ready = ::poll(fds, count, left > 0 ? static_cast<int>(left) : 0);
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready < 0) {
                outcome = failed(errno);
                return false;
            }
            if (count == 2 && (fds[1].revents & POLLIN)) {
                outcome = failed(ECANCELED);
                return false;
            }
            if (fds[0].revents & POLLNVAL) {
                outcome = failed(EBADF);
                return false;
            }
            // A report the device sent before it left stays queued on the open node, and the
            // kernel then signals it together with the hang-up: hand it over first. (hidraw
            // always signals POLLOUT, so a write must not take this path past a hang-up.)
            if (events == POLLIN && (fds[0].revents & POLLIN))
                return true;
            if (fds[0].revents & (POLLHUP | POLLERR)) {
                // A read names the reason (the device is gone); without one call it ENODEV.
                std::uint8_t probe[1];
                const bool readable = events == POLLIN;
                if (readable && ::read(FdOf(handle), probe, 0) < 0 && errno != EAGAIN)
                    outcome = failed(errno);
                else
                    outcome = failed(ENODEV);
                return false;
            }
            if (fds[0].revents & events)
                return true;
            if (ready == 0 && Clock::now() >= deadline) {
                outcome = {TransferOutcome::Kind::TimedOut, 0, 0};
                return false;
            }
        }
    }

    static bool usesReportNumbers(int fd) {
        int size = 0;
        if (::ioctl(fd, HIDIOCGRDESCSIZE, &size) < 0 || size <= 0)
            return false;
        hidraw_report_descriptor descriptor{};
        descriptor.size = static_cast<std::uint32_t>(size) < HID_MAX_DESCRIPTOR_SIZE ? static_cast<std::uint32_t>(size)
                                                                                     : HID_MAX_DESCRIPTOR_SIZE;
        if (::ioctl(fd, HIDIOCGRDESC, &descriptor) < 0)
            return false;
        return DeclaresReportIds(descriptor.value, descriptor.size);
    }

    udev *udevContext() {
        if (!udev_)
            udev_ = udev_new();
        return udev_;
    }

    // A sysfs attribute of the USB device above the hidraw node behind `handle`; "" if none.
    // Caller holds mutex_.
    std::string usbAttribute(Handle handle, const char *name, bool *present = nullptr) {
        if (present)
            *present = false;
        struct stat status {};
        udev *context = udevContext();
        if (!context || ::fstat(FdOf(handle), &status) < 0 || !S_ISCHR(status.st_mode))
            return {};
        udev_device *node = udev_device_new_from_devnum(context, 'c', status.st_rdev);
        if (!node)
            return {};
        std::string value;
        // The parent is owned by `node`: not unreferenced separately.
        if (udev_device *usb = udev_device_get_parent_with_subsystem_devtype(node, "usb", "usb_device")) {
            if (const char *text = udev_device_get_sysattr_value(usb, name)) {
                value = text;
                if (present)
                    *present = true;
            }
        }
        udev_device_unref(node);
        while (!value.empty() && (value.back() == '\n' || value.back() == '\r'))
            value.pop_back();
        return value;
    }

    // What a read descriptor needs: whether its reports carry a number, and room for the largest
    // report the kernel can hand over.
    struct ReadState {
        bool numbered = false;
        std::unique_ptr<std::uint8_t[]> buffer;
    };

    std::mutex mutex_;
    udev *udev_ = nullptr;
    std::map<int, ReadState> readers_; // by read descriptor
};

} // namespace

std::unique_ptr<Platform> MakeHidrawPlatform() { return std::make_unique<HidrawPlatform>(); }

} // namespace kestrel::comm::hidraw
