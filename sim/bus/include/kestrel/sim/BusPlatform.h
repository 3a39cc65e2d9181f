// comm's platform over a SimBus of its own: every call goes to the bus. A simulated line derives
// from it and takes over the calls at which it moves (the enumeration, claims, transfers).
//
// Threads: as SimBus, every member may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "comm/Platform.h"
#include "kestrel/sim/SimBus.h"

namespace kestrel::sim {

// Passes each call on unchanged to a SimBus held by value, so the bus with its handles and events
// lives exactly as long as this object. SimBus is final and cannot be derived from; a class
// derived from this one overrides the calls it needs and reaches the plain behaviour through the
// bus member. There is no other state and no lock here.
class BusPlatform : public comm::Platform {
public:
    explicit BusPlatform(TimingProfile profile) : bus_(profile) {}

    comm::Event createEvent(std::uint32_t &systemError) override { return bus_.createEvent(systemError); }
    void resetEvent(comm::Event event) override { bus_.resetEvent(event); }
    void setEvent(comm::Event event) override { bus_.setEvent(event); }
    void closeEvent(comm::Event event) override { bus_.closeEvent(event); }
    std::unique_ptr<comm::DeviceSet> presentDevices() override { return bus_.presentDevices(); }
    // The handle is the bus's own and means something only to calls that end at the same bus.
    comm::Handle openPath(std::u16string_view path, comm::Access access) override {
        return bus_.openPath(path, access);
    }
    void closeHandle(comm::Handle handle) override { bus_.closeHandle(handle); }
    bool attributes(comm::Handle query, comm::Attributes &out) override { return bus_.attributes(query, out); }
    bool productString(comm::Handle query, char16_t *units, std::size_t capacity) override {
        return bus_.productString(query, units, capacity);
    }
    comm::Claim claim(comm::Handle query, std::u16string_view path) override { return bus_.claim(query, path); }
    // Device callbacks run inside this call on the caller's thread, so an override that holds a
    // lock across it holds that lock during the callbacks too.
    comm::TransferOutcome write(comm::Handle handle, comm::Event wake, const std::uint8_t *data, std::uint32_t length,
                                std::uint32_t timeoutMs) override {
        return bus_.write(handle, wake, data, length, timeoutMs);
    }
    comm::TransferOutcome read(comm::Handle handle, comm::Event wake, std::uint8_t *data, std::uint32_t length,
                               std::uint32_t timeoutMs) override {
        return bus_.read(handle, wake, data, length, timeoutMs);
    }
    void cancel(comm::Handle handle) override { bus_.cancel(handle); }
    std::uint32_t setFeature(comm::Handle query, const std::uint8_t *data, std::uint32_t length) override {
        return bus_.setFeature(query, data, length);
    }
    std::uint32_t getFeature(comm::Handle query, std::uint8_t *data, std::uint32_t length) override {
        return bus_.getFeature(query, data, length);
    }
    void sleep(std::uint32_t milliseconds) override { bus_.sleep(milliseconds); }

    // For attaching devices and checking for leaks. Platform calls made directly on this reference
    // bypass a derived class's overrides.
    SimBus &bus() { return bus_; }

protected:
    SimBus bus_;
};

} // namespace kestrel::sim
