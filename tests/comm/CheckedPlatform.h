// comm's Platform over a SimBus, watched and with faults on demand: it records every handle and
// event comm holds, flags a handle closed twice or an event used after it was closed, and fails
// or throws in the operation a test names. Everything it does not change goes to the bus.
#pragma once

#include "comm/Platform.h"
#include "kestrel/sim/SimBus.h"

#include <chrono>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <thread>

namespace kestrel::comm::testing {

enum class Operation { NewEvent, PresentDevices, Member, OpenPath, Attributes, Write, Read, SetFeature, GetFeature };

class CheckedPlatform final : public Platform {
public:
    explicit CheckedPlatform(sim::SimBus &bus) : bus_(bus) {}

    // ---- faults (set them before the call they affect) ----
    std::optional<Operation> throwIn; // std::bad_alloc from this operation
    std::uint32_t eventError = 24;    // the code of a failed event creation (EMFILE)
    // The n-th createEvent from now (counting from 1) fails; 0: none.
    void failEvent(int n) {
        std::lock_guard lock(mutex_);
        eventsCreated_ = 0;
        failEventNumber_ = n;
    }
    std::set<std::uint32_t> detailFailedMembers;      // these members' paths cannot be read
    std::set<std::uint32_t> noMemoryMembers;          // these members' detail blocks cannot be allocated
    bool noDeviceSet = false;                         // the present devices cannot be listed
    std::optional<Access> refusedAccess;              // opening any path for this fails
    std::optional<TransferOutcome::Kind> transferEnd; // transfers end so, without the bus
    std::chrono::milliseconds closeDelay{0};          // each closeHandle takes this long

    // ---- what comm did ----
    template <typename Body>
    auto locked(Body body) const {
        std::lock_guard lock(mutex_);
        return body();
    }
    int doubleCloses() const {
        return locked([&] { return doubleCloses_; });
    }
    int closedEventUses() const {
        return locked([&] { return closedEventUses_; });
    }
    int cancels() const {
        return locked([&] { return cancels_; });
    }
    std::size_t heldHandles() const {
        return locked([&] { return handles_.size(); });
    }
    std::size_t heldEvents() const {
        return locked([&] { return events_.size(); });
    }
    // Transfers that reached the platform: a call counted here is past comm's own checks and
    // about to wait on the bus, so a Close or an unplug from another thread from now on meets it
    // inside the transfer, whether it is already waiting or not.
    int transfersEntered() const {
        return locked([&] { return transfersEntered_; });
    }
    // Waits (bounded) until more than `count` transfers have reached the platform.
    bool waitForTransfersEntered(int count, std::chrono::milliseconds limit = std::chrono::seconds(30)) const {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (transfersEntered() <= count) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return true;
    }

    Event createEvent(std::uint32_t &systemError) override {
        maybeThrow(Operation::NewEvent);
        if (locked([&] { return ++eventsCreated_ == failEventNumber_; })) {
            systemError = eventError;
            return kNoEvent;
        }
        const Event event = bus_.createEvent(systemError);
        std::lock_guard lock(mutex_);
        events_.insert(event);
        everEvents_.insert(event);
        return event;
    }
    void resetEvent(Event event) override {
        use(event);
        bus_.resetEvent(event);
    }
    void setEvent(Event event) override {
        use(event);
        bus_.setEvent(event);
    }
    void closeEvent(Event event) override {
        {
            std::lock_guard lock(mutex_);
            if (events_.erase(event) == 0)
                ++closedEventUses_;
        }
        bus_.closeEvent(event);
    }

    std::unique_ptr<DeviceSet> presentDevices() override {
        maybeThrow(Operation::PresentDevices);
        if (noDeviceSet)
            return nullptr;
        std::unique_ptr<DeviceSet> set = bus_.presentDevices();
        if (!set)
            return nullptr;
        return std::make_unique<CheckedSet>(*this, std::move(set));
    }
    Handle openPath(std::u16string_view path, Access access) override {
        maybeThrow(Operation::OpenPath);
        if (refusedAccess == access)
            return kInvalidHandle;
        const Handle handle = bus_.openPath(path, access);
        if (handle != kInvalidHandle) {
            std::lock_guard lock(mutex_);
            handles_.insert(handle);
        }
        return handle;
    }
    void closeHandle(Handle handle) override {
        {
            std::lock_guard lock(mutex_);
            if (handles_.erase(handle) == 0)
                ++doubleCloses_;
        }
        if (closeDelay.count() > 0)
            std::this_thread::sleep_for(closeDelay);
        bus_.closeHandle(handle);
    }
    bool attributes(Handle query, Attributes &out) override {
        maybeThrow(Operation::Attributes);
        return bus_.attributes(query, out);
    }
    bool productString(Handle query, char16_t *units, std::size_t capacity) override {
        return bus_.productString(query, units, capacity);
    }
    Claim claim(Handle query, std::u16string_view path) override { return bus_.claim(query, path); }
    TransferOutcome write(Handle handle, Event wake, const std::uint8_t *data, std::uint32_t length,
                          std::uint32_t timeoutMs) override {
        maybeThrow(Operation::Write);
        use(wake);
        locked([&] { return ++transfersEntered_; });
        if (transferEnd)
            return {*transferEnd, 0, 0};
        return bus_.write(handle, wake, data, length, timeoutMs);
    }
    TransferOutcome read(Handle handle, Event wake, std::uint8_t *data, std::uint32_t length,
                         std::uint32_t timeoutMs) override {
        maybeThrow(Operation::Read);
        use(wake);
        locked([&] { return ++transfersEntered_; });
        if (transferEnd)
            return {*transferEnd, 0, 0};
        return bus_.read(handle, wake, data, length, timeoutMs);
    }
    void cancel(Handle handle) override {
        locked([&] { return ++cancels_; });
        bus_.cancel(handle);
    }
    std::uint32_t setFeature(Handle query, const std::uint8_t *data, std::uint32_t length) override {
        maybeThrow(Operation::SetFeature);
        return bus_.setFeature(query, data, length);
    }
    std::uint32_t getFeature(Handle query, std::uint8_t *data, std::uint32_t length) override {
        maybeThrow(Operation::GetFeature);
        return bus_.getFeature(query, data, length);
    }
    void sleep(std::uint32_t milliseconds) override { bus_.sleep(milliseconds); }

private:
    class CheckedSet final : public DeviceSet {
    public:
        CheckedSet(CheckedPlatform &owner, std::unique_ptr<DeviceSet> inner)
            : owner_(owner), inner_(std::move(inner)) {}
        MemberResult member(std::uint32_t memberIndex, std::u16string &path) override {
            owner_.maybeThrow(Operation::Member);
            const MemberResult result = inner_->member(memberIndex, path);
            if (result == MemberResult::Found && owner_.detailFailedMembers.count(memberIndex)) {
                path.clear();
                return MemberResult::DetailFailed;
            }
            if (result == MemberResult::Found && owner_.noMemoryMembers.count(memberIndex)) {
                path.clear();
                return MemberResult::NoMemory;
            }
            return result;
        }

    private:
        CheckedPlatform &owner_;
        std::unique_ptr<DeviceSet> inner_;
    };

    void maybeThrow(Operation operation) const {
        if (throwIn == operation)
            throw std::bad_alloc();
    }
    // An event that was created here and is already closed must not be used again.
    void use(Event event) {
        std::lock_guard lock(mutex_);
        if (everEvents_.count(event) && !events_.count(event))
            ++closedEventUses_;
    }

    sim::SimBus &bus_;
    mutable std::mutex mutex_;
    std::set<Handle> handles_;
    std::set<Event> events_;
    std::set<Event> everEvents_;
    int eventsCreated_ = 0;
    int failEventNumber_ = 0;
    int doubleCloses_ = 0;
    int closedEventUses_ = 0;
    int cancels_ = 0;
    int transfersEntered_ = 0;
};

} // namespace kestrel::comm::testing
