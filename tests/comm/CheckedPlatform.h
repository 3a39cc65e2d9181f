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
    explicit CheckedPlatform(sim::SimBus &bus) : m_bus(bus) {}

    // ---- faults (set them before the call they affect) ----
    std::optional<Operation> throwIn;                 // std::bad_alloc from this operation
    std::uint32_t eventError = 24; // the code of a failed event creation (EMFILE)
    // The n-th createEvent from now (counting from 1) fails; 0: none.
    void failEvent(int n) {
        std::lock_guard lock(m_mutex);
        m_eventsCreated = 0;
        m_failEventNumber = n;
    }
    std::set<std::uint32_t> detailFailedMembers;      // these members' paths cannot be read
    std::set<std::uint32_t> noMemoryMembers;          // these members' detail blocks cannot be allocated
    bool noDeviceSet = false;                         // the present devices cannot be listed
    std::optional<Access> refusedAccess;              // opening any path for this fails
    std::optional<TransferOutcome::Kind> transferEnd; // transfers end so, without the bus
    std::chrono::milliseconds closeDelay{0};          // each closeHandle takes this long

    // ---- what comm did ----
    template <typename Body> auto locked(Body body) const {
        std::lock_guard lock(m_mutex);
        return body();
    }
    int doubleCloses() const { return locked([&] { return m_doubleCloses; }); }
    int closedEventUses() const { return locked([&] { return m_closedEventUses; }); }
    int cancels() const { return locked([&] { return m_cancels; }); }
    std::size_t heldHandles() const { return locked([&] { return m_handles.size(); }); }
    std::size_t heldEvents() const { return locked([&] { return m_events.size(); }); }

    Event createEvent(std::uint32_t &systemError) override {
        maybeThrow(Operation::NewEvent);
        if (locked([&] { return ++m_eventsCreated == m_failEventNumber; })) {
            systemError = eventError;
            return kNoEvent;
        }
        const Event event = m_bus.createEvent(systemError);
        std::lock_guard lock(m_mutex);
        m_events.insert(event);
        m_everEvents.insert(event);
        return event;
    }
    void resetEvent(Event event) override {
        use(event);
        m_bus.resetEvent(event);
    }
    void setEvent(Event event) override {
        use(event);
        m_bus.setEvent(event);
    }
    void closeEvent(Event event) override {
        {
            std::lock_guard lock(m_mutex);
            if (m_events.erase(event) == 0)
                ++m_closedEventUses;
        }
        m_bus.closeEvent(event);
    }

    std::unique_ptr<DeviceSet> presentDevices() override {
        maybeThrow(Operation::PresentDevices);
        if (noDeviceSet)
            return nullptr;
        std::unique_ptr<DeviceSet> set = m_bus.presentDevices();
        if (!set)
            return nullptr;
        return std::make_unique<CheckedSet>(*this, std::move(set));
    }
    Handle openPath(std::u16string_view path, Access access) override {
        maybeThrow(Operation::OpenPath);
        if (refusedAccess == access)
            return kInvalidHandle;
        const Handle handle = m_bus.openPath(path, access);
        if (handle != kInvalidHandle) {
            std::lock_guard lock(m_mutex);
            m_handles.insert(handle);
        }
        return handle;
    }
    void closeHandle(Handle handle) override {
        {
            std::lock_guard lock(m_mutex);
            if (m_handles.erase(handle) == 0)
                ++m_doubleCloses;
        }
        if (closeDelay.count() > 0)
            std::this_thread::sleep_for(closeDelay);
        m_bus.closeHandle(handle);
    }
    bool attributes(Handle query, Attributes &out) override {
        maybeThrow(Operation::Attributes);
        return m_bus.attributes(query, out);
    }
    bool productString(Handle query, char16_t *units, std::size_t capacity) override {
        return m_bus.productString(query, units, capacity);
    }
    Claim claim(Handle query, std::u16string_view path) override { return m_bus.claim(query, path); }
    TransferOutcome write(Handle handle, Event wake, const std::uint8_t *data, std::uint32_t length,
                          std::uint32_t timeoutMs) override {
        maybeThrow(Operation::Write);
        use(wake);
        if (transferEnd)
            return {*transferEnd, 0, 0};
        return m_bus.write(handle, wake, data, length, timeoutMs);
    }
    TransferOutcome read(Handle handle, Event wake, std::uint8_t *data, std::uint32_t length,
                         std::uint32_t timeoutMs) override {
        maybeThrow(Operation::Read);
        use(wake);
        if (transferEnd)
            return {*transferEnd, 0, 0};
        return m_bus.read(handle, wake, data, length, timeoutMs);
    }
    void cancel(Handle handle) override {
        locked([&] { return ++m_cancels; });
        m_bus.cancel(handle);
    }
    std::uint32_t setFeature(Handle query, const std::uint8_t *data, std::uint32_t length) override {
        maybeThrow(Operation::SetFeature);
        return m_bus.setFeature(query, data, length);
    }
    std::uint32_t getFeature(Handle query, std::uint8_t *data, std::uint32_t length) override {
        maybeThrow(Operation::GetFeature);
        return m_bus.getFeature(query, data, length);
    }
    void sleep(std::uint32_t milliseconds) override { m_bus.sleep(milliseconds); }

private:
    class CheckedSet final : public DeviceSet {
    public:
        CheckedSet(CheckedPlatform &owner, std::unique_ptr<DeviceSet> inner) : m_owner(owner), m_inner(std::move(inner)) {}
        MemberResult member(std::uint32_t memberIndex, std::u16string &path) override {
            m_owner.maybeThrow(Operation::Member);
            const MemberResult result = m_inner->member(memberIndex, path);
            if (result == MemberResult::Found && m_owner.detailFailedMembers.count(memberIndex)) {
                path.clear();
                return MemberResult::DetailFailed;
            }
            if (result == MemberResult::Found && m_owner.noMemoryMembers.count(memberIndex)) {
                path.clear();
                return MemberResult::NoMemory;
            }
            return result;
        }

    private:
        CheckedPlatform &m_owner;
        std::unique_ptr<DeviceSet> m_inner;
    };

    void maybeThrow(Operation operation) const {
        if (throwIn == operation)
            throw std::bad_alloc();
    }
    // An event that was created here and is already closed must not be used again.
    void use(Event event) {
        std::lock_guard lock(m_mutex);
        if (m_everEvents.count(event) && !m_events.count(event))
            ++m_closedEventUses;
    }

    sim::SimBus &m_bus;
    mutable std::mutex m_mutex;
    std::set<Handle> m_handles;
    std::set<Event> m_events;
    std::set<Event> m_everEvents;
    int m_eventsCreated = 0;
    int m_failEventNumber = 0;
    int m_doubleCloses = 0;
    int m_closedEventUses = 0;
    int m_cancels = 0;
};

} // namespace kestrel::comm::testing
