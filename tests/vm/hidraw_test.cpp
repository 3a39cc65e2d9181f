// comm's hidraw backend against the real kernel HID stack, with uhid devices standing in for
// USB ones. Runs inside the test VM only (the host kernel has no uhid); see run-vm.sh.
#include <comm/comm.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <poll.h>
#include <set>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "kestrel/sim/uhid/UhidDevice.h"

extern char **environ;

namespace {

// Started again as a helper (KESTREL_VM_CLAIM=<vendor hex>:<product hex>): opens the first free
// device through libcomm.so, prints "open <result> <path>" and holds it until its standard
// input ends. Runs before the tests, which then never start in the helper.
const bool g_claimHelper = [] {
    const char *wanted = std::getenv("KESTREL_VM_CLAIM");
    if (wanted == nullptr)
        return false;
    unsigned vendor = 0, product = 0;
    if (std::sscanf(wanted, "%x:%x", &vendor, &product) != 2)
        ::_exit(3);
    const std::uint32_t opened = OpenIndex(vendor, product, 1);
    std::string path;
    for (const comm_char16 *unit = GetDevPath(); *unit != 0; ++unit)
        path += static_cast<char>(*unit);
    std::printf("open %u %s\n", opened, path.c_str());
    std::fflush(stdout);
    char drain[16];
    while (::read(0, drain, sizeof drain) > 0) {
    }
    Close();
    ::_exit(0);
}();

// This program as a claim helper in a process of its own.
class Claimant {
public:
    Claimant(std::uint16_t vendor, std::uint16_t product) {
        int toChild[2], fromChild[2];
        if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
        posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
        char variable[64];
        std::snprintf(variable, sizeof variable, "KESTREL_VM_CLAIM=%x:%x", vendor, product);
        std::vector<char *> environment;
        for (char **entry = environ; *entry; ++entry)
            environment.push_back(*entry);
        environment.push_back(variable);
        environment.push_back(nullptr);
        char self[] = "/proc/self/exe";
        char *arguments[] = {self, nullptr};
        if (posix_spawn(&pid_, self, &actions, nullptr, arguments, environment.data()) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(toChild[0]);
        ::close(fromChild[1]);
        input_ = toChild[1];
        output_ = fromChild[0];
    }
    ~Claimant() {
        if (input_ >= 0)
            ::close(input_); // end of input: the helper closes and ends
        if (pid_ > 0)
            ::waitpid(pid_, nullptr, 0);
        if (output_ >= 0)
            ::close(output_);
    }
    Claimant(const Claimant &) = delete;
    Claimant &operator=(const Claimant &) = delete;

    // "open <result> <path>"; empty if the helper ended without a word.
    std::string line() {
        std::string text;
        char c = 0;
        while (::read(output_, &c, 1) == 1 && c != '\n')
            text += c;
        return text;
    }
    void kill() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

private:
    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
};

using kestrel::sim::kUhidFeatureBytes;
using kestrel::sim::kUhidReportBytes;
using kestrel::sim::UhidDevice;
using kestrel::sim::UhidHandler;
using kestrel::sim::UhidIdentity;

constexpr std::uint16_t kTestVendor = 0x1209;
constexpr std::uint8_t kEcho = 0x01;           // answer with our number in front of the rest
constexpr std::uint8_t kSilent = 0x02;         // answer nothing
constexpr std::uint8_t kUnplug = 0x03;         // leave the bus once the host's read is inside comm
constexpr std::uint8_t kEchoThenUnplug = 0x04; // answer, then leave the bus at once
constexpr std::uint8_t kRejectFeature = 0xEE;

// A read clears the record's byte count once it is inside comm, past its checks: set to this
// first, the count tells another thread that the read is under way.
constexpr std::uint32_t kNoReadYet = 0xFFFFFFFFu;
void MarkNoReadYet() { static_cast<volatile std::uint32_t &>(GetDevItem()->BytesRead) = kNoReadYet; }
bool ReadUnderWay() { return static_cast<volatile std::uint32_t &>(GetDevItem()->BytesRead) == 0; }

// One device with a fixed number, answering the commands above.
class TestDevice : public UhidHandler {
public:
    explicit TestDevice(std::uint8_t number) : number_(number) {}

    void onOutput(UhidDevice &device, std::span<const std::uint8_t, kUhidReportBytes> data) override {
        std::lock_guard lock(mutex_);
        if (data[0] == kEcho) {
            std::array<std::uint8_t, kUhidReportBytes> reply{};
            std::copy(data.begin(), data.end(), reply.begin());
            reply[0] = number_;
            device.sendInput(reply);
        } else if (data[0] == kUnplug) {
            unplugWhenRead_ = true;
        }
        if (data[0] == kEchoThenUnplug) {
            std::array<std::uint8_t, kUhidReportBytes> reply{};
            std::copy(data.begin(), data.end(), reply.begin());
            reply[0] = number_;
            device.sendInput(reply);
            unplugAt_ = std::chrono::steady_clock::now();
        }
    }
    bool onSetFeature(UhidDevice &, std::span<const std::uint8_t, kUhidFeatureBytes> data) override {
        std::lock_guard lock(mutex_);
        if (data[0] == kRejectFeature)
            return false;
        std::copy(data.begin(), data.end(), feature_.begin());
        return true;
    }
    bool onGetFeature(UhidDevice &, std::array<std::uint8_t, kUhidFeatureBytes> &out) override {
        std::lock_guard lock(mutex_);
        if (feature_[0] == kRejectFeature)
            return false;
        out = feature_;
        out[7] = number_;
        return true;
    }

    std::atomic<bool> gone{false}; // set by the serving thread once the device left the bus

    bool unplugDue() {
        std::lock_guard lock(mutex_);
        return (unplugAt_ && std::chrono::steady_clock::now() >= *unplugAt_) || (unplugWhenRead_ && ReadUnderWay());
    }
    std::array<std::uint8_t, kUhidFeatureBytes> feature() {
        std::lock_guard lock(mutex_);
        return feature_;
    }
    void setFeature(std::array<std::uint8_t, kUhidFeatureBytes> value) {
        std::lock_guard lock(mutex_);
        feature_ = value;
    }

private:
    std::uint8_t number_;
    std::mutex mutex_;
    std::array<std::uint8_t, kUhidFeatureBytes> feature_{};
    std::optional<std::chrono::steady_clock::time_point> unplugAt_;
    bool unplugWhenRead_ = false;
};

// Devices that share one product id, served by one thread for as long as the fleet lives.
class Fleet {
public:
    Fleet(std::uint16_t productId, int count) : productId_(productId) {
        for (int i = 0; i < count; ++i) {
            std::string error;
            auto device = UhidDevice::create(
                {"kestrel test device " + std::to_string(i + 1), kTestVendor, productId, 0x0100}, error);
            if (!device) {
                failure_ = error;
                return;
            }
            devices_.push_back(std::move(device));
            handlers_.push_back(std::make_unique<TestDevice>(std::uint8_t(i + 1)));
        }
        pump_ = std::thread([this] { serve(); });
    }
    ~Fleet() {
        running_ = false;
        if (pump_.joinable())
            pump_.join();
    }

    const std::string &failure() const { return failure_; }
    TestDevice &handler(int number) { return *handlers_.at(number - 1); }
    UhidDevice &device(int number) { return *devices_.at(number - 1); }

    // The hidraw nodes appear asynchronously after creation: wait (bounded) until comm sees
    // the last one.
    bool waitUntilVisible() {
        for (int attempt = 0; attempt < 100; ++attempt) {
            if (OpenIndex(kTestVendor, productId_, std::uint32_t(devices_.size()))) {
                Close();
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

private:
    void serve() {
        while (running_) {
            std::vector<pollfd> waiters;
            std::vector<std::size_t> owners;
            for (std::size_t i = 0; i < devices_.size(); ++i) {
                if (devices_[i]->present() && handlers_[i]->unplugDue()) {
                    devices_[i]->unplug();
                    handlers_[i]->gone = true;
                }
                if (devices_[i]->present()) {
                    waiters.push_back({devices_[i]->fd(), POLLIN, 0});
                    owners.push_back(i);
                }
            }
            if (::poll(waiters.data(), waiters.size(), 10) <= 0)
                continue;
            for (std::size_t k = 0; k < waiters.size(); ++k)
                if (waiters[k].revents)
                    devices_[owners[k]]->pump(*handlers_[owners[k]], 0);
        }
    }

    std::uint16_t productId_;
    std::string failure_;
    std::vector<std::unique_ptr<UhidDevice>> devices_;
    std::vector<std::unique_ptr<TestDevice>> handlers_;
    std::atomic<bool> running_{true};
    std::thread pump_;
};

using Report = std::array<std::uint8_t, 65>;

Report command(std::uint8_t code) {
    Report report{};
    report[0] = 0; // report number
    report[1] = code;
    for (std::size_t i = 2; i < report.size(); ++i)
        report[i] = std::uint8_t(0x40 + i);
    return report;
}

class Hidraw : public ::testing::Test {
protected:
    void TearDown() override { Close(); }
};

TEST_F(Hidraw, ThreeIdenticalDevicesAreReachedByIndex) {
    Fleet fleet(0x0001, 3);
    ASSERT_EQ(fleet.failure(), "");
    ASSERT_TRUE(fleet.waitUntilVisible());

    std::set<int> numbers;
    for (std::uint32_t index = 1; index <= 3; ++index) {
        SCOPED_TRACE(index);
        ASSERT_EQ(OpenIndex(kTestVendor, 0x0001, index), 1u) << std::hex << GetErrorCode();
        EXPECT_EQ(GetDevItem()->VendorId, kTestVendor);
        EXPECT_EQ(GetDevItem()->ProductId, 0x0001u);
        std::u16string path(GetDevPath());
        EXPECT_EQ(path.rfind(u"/dev/hidraw", 0), 0u);
        // A uhid device has no USB device above it, so there is no bcdDevice to read.
        std::cout << "observed: version number " << GetDevItem()->VersionNumber << " on uhid\n";

        ASSERT_EQ(SetRcvTimeOut(1000), 1u);
        Report sent = command(kEcho);
        ASSERT_EQ(SndData(sent.data(), sent.size()), 1u) << std::hex << GetErrorCode();
        Report got{};
        got.fill(0xAA);
        ASSERT_EQ(RcvData(got.data(), got.size()), 1u) << std::hex << GetErrorCode();
        // hidraw returns the 64 data bytes alone; callers still see the report number first.
        EXPECT_EQ(got[0], 0);
        EXPECT_TRUE(std::equal(got.begin() + 2, got.end(), sent.begin() + 2));
        numbers.insert(got[1]);
        // What the kernel gave the device: the whole write, report number first.
        EXPECT_EQ(fleet.device(got[1]).stats().lastOutputSize, 65u);
        EXPECT_EQ(Close(), 1u);
    }
    EXPECT_EQ(numbers, (std::set<int>{1, 2, 3}));

    EXPECT_EQ(OpenIndex(kTestVendor, 0x0001, 4), 0u);
    EXPECT_EQ(GetErrorCode(), COMM_ERR_NOT_FOUND);
    // Only the low byte of the index counts: 0x102 is the second device.
    ASSERT_EQ(OpenIndex(kTestVendor, 0x0001, 0x102), 1u);
    std::u16string second(GetDevPath());
    Close();
    ASSERT_EQ(OpenIndex(kTestVendor, 0x0001, 2), 1u);
    EXPECT_EQ(std::u16string(GetDevPath()), second);
}

TEST_F(Hidraw, SilentDeviceTimesOutAndStaysUsable) {
    Fleet fleet(0x0002, 1);
    ASSERT_EQ(fleet.failure(), "");
    ASSERT_TRUE(fleet.waitUntilVisible());
    ASSERT_EQ(OpenIndex(kTestVendor, 0x0002, 1), 1u);
    ASSERT_EQ(SetRcvTimeOut(100), 1u);

    Report silent = command(kSilent);
    ASSERT_EQ(SndData(silent.data(), silent.size()), 1u);
    Report got{};
    EXPECT_EQ(RcvData(got.data(), got.size()), 0u);
    EXPECT_EQ(GetErrorCode(), COMM_ERR_TIMEOUT);

    Report echo = command(kEcho);
    ASSERT_EQ(SndData(echo.data(), echo.size()), 1u);
    ASSERT_EQ(RcvData(got.data(), got.size()), 1u) << std::hex << GetErrorCode();
    EXPECT_EQ(got[1], 1);
}

TEST_F(Hidraw, FeatureReportsCarryEightBytesAfterTheReportNumber) {
    Fleet fleet(0x0003, 1);
    ASSERT_EQ(fleet.failure(), "");
    ASSERT_TRUE(fleet.waitUntilVisible());
    ASSERT_EQ(OpenIndex(kTestVendor, 0x0003, 1), 1u);

    std::array<std::uint8_t, 9> set{0, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
    ASSERT_EQ(SetRep(set.data(), set.size()), 1u) << std::hex << GetErrorCode();
    EXPECT_EQ(fleet.handler(1).feature(),
              (std::array<std::uint8_t, 8>{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}));
    EXPECT_EQ(fleet.device(1).stats().lastSetFeatureSize, 9u);

    std::array<std::uint8_t, 9> got{};
    got.fill(0xAA);
    got[0] = 0; // the caller names the report
    ASSERT_EQ(GetRep(got.data(), got.size()), 1u) << std::hex << GetErrorCode();
    EXPECT_EQ(got, (std::array<std::uint8_t, 9>{0, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 1}));

    // A device that stalls the control transfer: both directions fail with the system's code.
    std::array<std::uint8_t, 9> rejected{0, kRejectFeature, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(SetRep(rejected.data(), rejected.size()), 0u);
    EXPECT_LT(GetErrorCode(), COMM_ERR_NONE);
    fleet.handler(1).setFeature({kRejectFeature});
    got[0] = 0;
    EXPECT_EQ(GetRep(got.data(), got.size()), 0u);
    EXPECT_LT(GetErrorCode(), COMM_ERR_NONE);
}

TEST_F(Hidraw, UnplugDuringReadFailsWithTheSystemCode) {
    Fleet fleet(0x0004, 1);
    ASSERT_EQ(fleet.failure(), "");
    ASSERT_TRUE(fleet.waitUntilVisible());
    ASSERT_EQ(OpenIndex(kTestVendor, 0x0004, 1), 1u);
    ASSERT_EQ(SetRcvTimeOut(20000), 1u);

    MarkNoReadYet(); // a write leaves the read count alone
    Report unplug = command(kUnplug);
    ASSERT_EQ(SndData(unplug.data(), unplug.size()), 1u);
    Report got{};
    EXPECT_EQ(RcvData(got.data(), got.size()), 0u);
    std::uint32_t code = GetErrorCode();
    EXPECT_NE(code, COMM_ERR_TIMEOUT);
    EXPECT_LT(code, COMM_ERR_NONE) << std::hex << code;
    std::cout << "observed: read during unplug fails with " << code << " (" << std::strerror(int(code)) << ")\n";

    Report echo = command(kEcho);
    EXPECT_EQ(SndData(echo.data(), echo.size()), 0u);
    code = GetErrorCode();
    EXPECT_LT(code, COMM_ERR_NONE) << std::hex << code;
    std::cout << "observed: write after unplug fails with " << code << " (" << std::strerror(int(code)) << ")\n";
    std::array<std::uint8_t, 9> feature{};
    EXPECT_EQ(GetRep(feature.data(), feature.size()), 0u);
    std::cout << "observed: feature read after unplug fails with " << GetErrorCode() << "\n";
    EXPECT_EQ(OpenIndex(kTestVendor, 0x0004, 1), 0u);
}

// The device answers and leaves before the host reads: the kernel keeps the report queued on
// the open node (and polls POLLIN with POLLHUP), so the answer must still reach the caller;
// only the next read sees the disconnect.
TEST_F(Hidraw, ReportQueuedBeforeUnplugIsStillDelivered) {
    Fleet fleet(0x0006, 1);
    ASSERT_EQ(fleet.failure(), "");
    ASSERT_TRUE(fleet.waitUntilVisible());
    ASSERT_EQ(OpenIndex(kTestVendor, 0x0006, 1), 1u);
    ASSERT_EQ(SetRcvTimeOut(2000), 1u);

    Report last = command(kEchoThenUnplug);
    ASSERT_EQ(SndData(last.data(), last.size()), 1u);
    for (int attempt = 0; attempt < 200 && !fleet.handler(1).gone; ++attempt)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(fleet.handler(1).gone);

    Report got{};
    ASSERT_EQ(RcvData(got.data(), got.size()), 1u) << std::hex << GetErrorCode();
    EXPECT_EQ(got[1], 1);
    EXPECT_TRUE(std::equal(got.begin() + 2, got.end(), last.begin() + 2));
    EXPECT_EQ(RcvData(got.data(), got.size()), 0u);
    EXPECT_LT(GetErrorCode(), COMM_ERR_NONE);
}

TEST_F(Hidraw, CloseFromAnotherThreadEndsAWaitingRead) {
    Fleet fleet(0x0005, 1);
    ASSERT_EQ(fleet.failure(), "");
    ASSERT_TRUE(fleet.waitUntilVisible());
    ASSERT_EQ(OpenIndex(kTestVendor, 0x0005, 1), 1u);
    ASSERT_EQ(SetRcvTimeOut(20000), 1u);

    MarkNoReadYet();
    std::thread closer([] {
        // Once the read is inside comm, whether it waits already or is on its way there.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!ReadUnderWay() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        Close();
    });
    Report got{};
    EXPECT_EQ(RcvData(got.data(), got.size()), 0u);
    EXPECT_NE(GetErrorCode(), COMM_ERR_TIMEOUT);
    closer.join();
    EXPECT_EQ(GetDevItem()->IsOpen, 0u);
    // The library is usable again after such a close.
    ASSERT_EQ(OpenIndex(kTestVendor, 0x0005, 1), 1u);
    Report echo = command(kEcho);
    ASSERT_EQ(SndData(echo.data(), echo.size()), 1u);
    ASSERT_EQ(SetRcvTimeOut(1000), 1u);
    EXPECT_EQ(RcvData(got.data(), got.size()), 1u) << std::hex << GetErrorCode();
}

// Two processes on two identical devices: the one a process holds is passed over by the other's
// enumeration, so OpenIndex(..., 1) gives each a device of its own; a killed holder's device is
// free at once.
TEST_F(Hidraw, EachProcessOpensADeviceNobodyElseHolds) {
    Fleet fleet(0x0007, 2);
    ASSERT_EQ(fleet.failure(), "");
    ASSERT_TRUE(fleet.waitUntilVisible());

    Claimant holder(kTestVendor, 0x0007);
    const std::string held = holder.line();
    ASSERT_EQ(held.rfind("open 1 /dev/hidraw", 0), 0u) << held;
    ASSERT_EQ(OpenIndex(kTestVendor, 0x0007, 1), 1u) << std::hex << GetErrorCode();
    std::string mine;
    for (const comm_char16 *unit = GetDevPath(); *unit != 0; ++unit)
        mine += static_cast<char>(*unit);
    EXPECT_NE(held.substr(7), mine) << "the other device";
    Report echo = command(kEcho);
    ASSERT_EQ(SndData(echo.data(), echo.size()), 1u);
    ASSERT_EQ(SetRcvTimeOut(1000), 1u);
    Report got{};
    ASSERT_EQ(RcvData(got.data(), got.size()), 1u) << "and it is ours to use";
    {
        Claimant third(kTestVendor, 0x0007);
        EXPECT_EQ(third.line().rfind("open 0", 0), 0u) << "both devices are held";
    }
    Close();
    EXPECT_EQ(OpenIndex(kTestVendor, 0x0007, 2), 0u) << "only one device is free";
    EXPECT_EQ(GetErrorCode(), COMM_ERR_NOT_FOUND);
    Close();

    holder.kill();
    EXPECT_EQ(OpenIndex(kTestVendor, 0x0007, 2), 1u) << "the killed holder's device is free at once";
}

TEST_F(Hidraw, OfTwoProcessesOpeningOneDeviceAtOnceExactlyOneGetsIt) {
    Fleet fleet(0x0008, 1);
    ASSERT_EQ(fleet.failure(), "");
    ASSERT_TRUE(fleet.waitUntilVisible());
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        Claimant first(kTestVendor, 0x0008);
        Claimant second(kTestVendor, 0x0008);
        const std::string a = first.line();
        const std::string b = second.line();
        const int opened = (a.rfind("open 1", 0) == 0) + (b.rfind("open 1", 0) == 0);
        EXPECT_EQ(opened, 1) << a << " / " << b;
    }
}

// hidraw's write on uhid: the kernel queues the report for the uhid side and returns, whether
// or not that side reads, so a write never waits there (on USB it is a synchronous interrupt
// or control transfer bounded by the kernel's 5 s). A feature read does wait for the device.
TEST_F(Hidraw, WriteToADeviceThatReadsNothingDoesNotStallOnUhid) {
    std::string error;
    auto deaf = UhidDevice::create({"kestrel deaf device", kTestVendor, 0x0009, 0x0100}, error);
    ASSERT_NE(deaf, nullptr) << error;
    bool visible = false;
    for (int attempt = 0; attempt < 100 && !visible; ++attempt) {
        visible = OpenIndex(kTestVendor, 0x0009, 1) != 0;
        if (!visible)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(visible);
    ASSERT_EQ(SetSndTimeOut(500), 1u);
    Report report = command(kSilent);
    std::chrono::steady_clock::duration longest{};
    for (int i = 0; i < 100; ++i) {
        const auto started = std::chrono::steady_clock::now();
        ASSERT_EQ(SndData(report.data(), report.size()), 1u) << i << " " << std::hex << GetErrorCode();
        longest = std::max(longest, std::chrono::steady_clock::now() - started);
    }
    const auto longestUs = std::chrono::duration_cast<std::chrono::microseconds>(longest).count();
    std::cout << "observed: 100 writes to a uhid device that reads nothing, longest " << longestUs << " us\n";
    EXPECT_LT(longestUs, 500000) << "within SndTimeOut";

    std::array<std::uint8_t, 9> feature{};
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(GetRep(feature.data(), feature.size()), 0u);
    const auto tookMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    std::cout << "observed: a feature read from that device fails with " << GetErrorCode() << " after " << tookMs
              << " ms\n";
}

} // namespace
