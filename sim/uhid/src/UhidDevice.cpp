/*
 * Exchanges uhid_event records with the kernel over one /dev/uhid descriptor to make a HID device
 * exist, answer its host and disappear. create opens the descriptor and registers the device;
 * after that the owner calls pump repeatedly, and each call takes at most one event, updates the
 * state and counters, and passes reports to the handler. Whatever goes to the kernel passes
 * through writeEvent. A descriptor of -1 marks an unplugged device, on which pumping and sending
 * fail.
 */
#include "kestrel/sim/uhid/UhidDevice.h"

#include <linux/uhid.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace kestrel::sim {
namespace {

// Vendor-defined page; no Report ID item, so every report is report number 0 on the host side.
constexpr std::uint8_t kReportDescriptor[] = {
    0x06, 0x00, 0xFF, // Usage Page (vendor 0xFF00)
    0x09, 0x01,       // Usage (1)
    0xA1, 0x01,       // Collection (Application)
    0x15, 0x00,       //   Logical Minimum (0)
    0x26, 0xFF, 0x00, //   Logical Maximum (255)
    0x75, 0x08,       //   Report Size (8 bits)
    0x95, 0x40,       //   Report Count (64)
    0x09, 0x01,       //   Usage (1)
    0x81, 0x02,       //   Input (Data, Variable, Absolute)
    0x95, 0x40,       //   Report Count (64)
    0x09, 0x01,       //   Usage (1)
    0x91, 0x02,       //   Output (Data, Variable, Absolute)
    0x95, 0x08,       //   Report Count (8)
    0x09, 0x01,       //   Usage (1)
    0xB1, 0x02,       //   Feature (Data, Variable, Absolute)
    0xC0,             // End Collection
};

constexpr std::uint16_t kBusUsb = 0x03;

// The kernel passes hidraw's buffer through, report number first; a USB device never sees it.
// Returns the data that follows it, bounded by what the kernel said it sent.
std::span<const std::uint8_t> AfterReportNumber(const std::uint8_t *data, std::size_t size,
                                                std::uint8_t &reportNumber) {
    // The size comes from the event, so it is capped at the data array's capacity before a span is
    // built on it. A 65-byte report gives number data[0] and 64 data bytes; an empty one gives
    // number 0 and no data.
    size = std::min<std::size_t>(size, UHID_DATA_MAX);
    if (size == 0) {
        reportNumber = 0;
        return {};
    }
    reportNumber = data[0];
    return {data + 1, size - 1};
}

} // namespace

std::span<const std::uint8_t> UhidReportDescriptor() { return kReportDescriptor; }

std::unique_ptr<UhidDevice> UhidDevice::create(const UhidIdentity &identity, std::string &error) {
    // Non-blocking, so that a read finding no event after poll returns EAGAIN, which pump reports
    // as Idle, instead of stalling the thread.
    int fd = ::open("/dev/uhid", O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        error = std::string("open /dev/uhid: ") + std::strerror(errno);
        return nullptr;
    }
    // The object owns the descriptor from here on, so a failed registration below closes it
    // through the destructor. The error text is built before that happens, while errno still
    // belongs to the failed write.
    std::unique_ptr<UhidDevice> device(new UhidDevice(fd));
    uhid_event event{};
    event.type = UHID_CREATE2;
    auto &create = event.u.create2;
    // A name too long for the field is cut to fit, terminator included.
    std::snprintf(reinterpret_cast<char *>(create.name), sizeof create.name, "%s", identity.name.c_str());
    std::snprintf(reinterpret_cast<char *>(create.phys), sizeof create.phys, "kestrel-uhid");
    create.rd_size = sizeof kReportDescriptor;
    std::memcpy(create.rd_data, kReportDescriptor, sizeof kReportDescriptor);
    create.bus = kBusUsb;
    create.vendor = identity.vendorId;
    create.product = identity.productId;
    create.version = identity.version;
    if (!device->writeEvent(&event, sizeof event)) {
        error = std::string("UHID_CREATE2: ") + std::strerror(errno);
        return nullptr;
    }
    return device;
}

UhidDevice::~UhidDevice() { unplug(); }

// Succeeds only when the whole event was taken in one write; after a failed write, errno tells the
// caller why.
bool UhidDevice::writeEvent(const void *event, std::size_t bytes) {
    if (fd_ < 0)
        return false;
    for (;;) {
        ssize_t written = ::write(fd_, event, bytes);
        if (written == static_cast<ssize_t>(bytes))
            return true;
        if (written < 0 && errno == EINTR)
            continue;
        // A short write does not set errno, so EIO is stored for callers that print it.
        if (written >= 0)
            errno = EIO;
        return false;
    }
}

void UhidDevice::unplug() {
    if (fd_ < 0)
        return;
    uhid_event event{};
    event.type = UHID_DESTROY;
    // The result can be ignored, because closing the descriptor makes the kernel destroy the
    // device anyway.
    writeEvent(&event, sizeof event);
    ::close(fd_);
    // The -1 turns later calls, the destructor's included, into no-ops. The other two fields are
    // reset by hand because no stop or close event can be read any more.
    fd_ = -1;
    started_ = false;
    openCount_ = 0;
}

bool UhidDevice::sendInput(std::span<const std::uint8_t> data) {
    uhid_event event{};
    event.type = UHID_INPUT2;
    // The kernel is told 64 bytes whatever the caller passed: with 10 bytes of data, bytes 10 to
    // 63 stay zero from the initialisation above, and anything past 64 is dropped. No report
    // number goes in front, since the descriptor declares none.
    event.u.input2.size = kUhidReportBytes;
    std::memcpy(event.u.input2.data, data.data(), std::min(data.size(), kUhidReportBytes));
    return writeEvent(&event, sizeof event);
}

UhidDevice::PumpResult UhidDevice::pump(UhidHandler &handler, int timeoutMs) {
    if (fd_ < 0)
        return PumpResult::Error;
    pollfd waiter{fd_, POLLIN, 0};
    int ready = ::poll(&waiter, 1, timeoutMs);
    // A signal during the wait counts as Idle, so the caller's loop gets to test its own end
    // condition before waiting again.
    if (ready < 0)
        return errno == EINTR ? PumpResult::Idle : PumpResult::Error;
    if (ready == 0)
        return PumpResult::Idle;
    if (waiter.revents & (POLLERR | POLLHUP | POLLNVAL))
        return PumpResult::Error;

    uhid_event event{};
    ssize_t got = ::read(fd_, &event, sizeof event);
    if (got < 0)
        return (errno == EAGAIN || errno == EINTR) ? PumpResult::Idle : PumpResult::Error;
    // Without a complete type field there is nothing to dispatch on. A longer but partial event is
    // accepted, its unread remainder being zero.
    if (got < static_cast<ssize_t>(sizeof event.type))
        return PumpResult::Error;

    switch (event.type) {
    case UHID_START:
        started_ = true;
        break;
    case UHID_STOP:
        started_ = false;
        break;
    case UHID_OPEN:
        ++openCount_;
        ++stats_.opens;
        break;
    case UHID_CLOSE:
        // Keeps an unmatched close from driving the count negative, which would make hostOpen miss
        // the next open.
        if (openCount_ > 0)
            --openCount_;
        ++stats_.closes;
        break;
    case UHID_OUTPUT: {
        const auto &output = event.u.output;
        if (output.rtype != UHID_OUTPUT_REPORT)
            break;
        ++stats_.outputs;
        stats_.lastOutputSize = output.size;
        auto data = AfterReportNumber(output.data, output.size, stats_.lastReportNumber);
        std::array<std::uint8_t, kUhidReportBytes> report{};
        // A 17-byte write, for example, carries 16 data bytes after the number, and the handler
        // sees those followed by 48 zeros.
        std::copy_n(data.begin(), std::min(data.size(), report.size()), report.begin());
        handler.onOutput(*this, report);
        break;
    }
    case UHID_SET_REPORT: {
        const auto &request = event.u.set_report;
        ++stats_.setFeatures;
        stats_.lastSetFeatureSize = request.size;
        std::uint8_t numberInData = 0;
        auto data = AfterReportNumber(request.data, request.size, numberInData);
        // The number recorded is the request's own field; the byte stripped from the data is
        // discarded.
        stats_.lastReportNumber = request.rnum;
        bool accepted = false;
        // Other report types and numbers never reach the handler, yet they still get a reply, with
        // EIO, because the host's call waits for one.
        if (request.rtype == UHID_FEATURE_REPORT && request.rnum == 0) {
            std::array<std::uint8_t, kUhidFeatureBytes> feature{};
            std::copy_n(data.begin(), std::min(data.size(), feature.size()), feature.begin());
            accepted = handler.onSetFeature(*this, feature);
        }
        uhid_event reply{};
        reply.type = UHID_SET_REPORT_REPLY;
        // The kernel matches a reply to the waiting request by this id.
        reply.u.set_report_reply.id = request.id;
        reply.u.set_report_reply.err = accepted ? 0 : EIO;
        if (!writeEvent(&reply, sizeof reply))
            return PumpResult::Error;
        break;
    }
    case UHID_GET_REPORT: {
        const auto &request = event.u.get_report;
        ++stats_.getFeatures;
        stats_.lastReportNumber = request.rnum;
        std::array<std::uint8_t, kUhidFeatureBytes> feature{};
        // The handler is asked last, so it runs only for feature report 0; a false from it ends in
        // EIO just like an unsupported request.
        bool answered = request.rtype == UHID_FEATURE_REPORT && request.rnum == 0 &&
                        handler.onGetFeature(*this, feature);
        uhid_event reply{};
        reply.type = UHID_GET_REPORT_REPLY;
        auto &answer = reply.u.get_report_reply;
        answer.id = request.id;
        answer.err = answered ? 0 : EIO;
        // An answer is 9 bytes long, the number and 8 data bytes; a refusal leaves the size at 0.
        if (answered) {
            // A USB control transfer of an unnumbered report lands in hidraw's buffer after the
            // report number; uhid copies our reply as it stands, so we put the 0 in front.
            answer.size = 1 + kUhidFeatureBytes;
            answer.data[0] = 0;
            std::memcpy(answer.data + 1, feature.data(), feature.size());
        }
        if (!writeEvent(&reply, sizeof reply))
            return PumpResult::Error;
        break;
    }
    // Unhandled event types are consumed and still reported as Event.
    default:
        break;
    }
    return PumpResult::Event;
}

} // namespace kestrel::sim
