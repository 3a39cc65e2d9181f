/*
 * Runs a linestore::Forwarder for the station's record store and reports at the end what stayed
 * unsent. start creates it, poke passes a call on while it exists, and finish drains it for a
 * limited time, then stops and drops it. The pointer itself is the running state, so poke and
 * finish do nothing without a started forwarder.
 */
#include "kestrel/cli/LineForward.h"

#include <algorithm>

#include "kestrel/linestore/Forwarder.h"

namespace kestrel::cli {

// `target` is kept apart because finish names it after the forwarder is gone.
struct LineForward::Impl {
    std::unique_ptr<linestore::Forwarder> forwarder;
    std::string target;
};

LineForward::LineForward() : impl_(std::make_unique<Impl>()) {}

// Defaulted here because destroying impl_ needs the complete Impl.
LineForward::~LineForward() = default;

void LineForward::start(const station::StationConfig &station, const std::string &storePath) {
    // A second start keeps the forwarder already there.
    if (!station.lineStore || impl_->forwarder)
        return;
    impl_->target = *station.lineStore;
    impl_->forwarder = std::make_unique<linestore::Forwarder>(
        linestore::StationForwarderOptions(storePath, *station.lineStore, station.lineSslMode, "kestrel-cli"));
    impl_->forwarder->start();
}

bool LineForward::running() const { return impl_->forwarder != nullptr; }

void LineForward::poke() {
    if (impl_->forwarder)
        impl_->forwarder->poke();
}

std::optional<std::string> LineForward::finish(std::chrono::milliseconds wait,
                                               const std::function<bool()> &stopRequested) {
    if (!impl_->forwarder)
        return std::nullopt;
    // In slices, so that a stop signal is answered at once.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    std::optional<std::uint64_t> left;
    for (;;) {
        const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                     std::chrono::steady_clock::now());
        // With 500 ms to wait the slices are at most 200, 200 and 100 ms; a wait of 0 still drains
        // once.
        left = impl_->forwarder->drain(
            std::clamp(remaining, std::chrono::milliseconds(0), std::chrono::milliseconds(200)));
        if (!left || *left == 0 || remaining.count() <= 0 || (stopRequested && stopRequested()))
            break;
    }
    // Read before stop and reset, while there is still a forwarder to ask.
    const linestore::Forwarder::Status status = impl_->forwarder->status();
    impl_->forwarder->stop();
    impl_->forwarder.reset();
    if (left && *left == 0)
        return std::nullopt;
    std::string text = left ? std::to_string(*left) + (*left == 1 ? " row stays" : " rows stay")
                            : std::string("the rows left could not be counted: they stay");
    text += " unsent to the line's store " + impl_->target;
    if (!status.lastError.empty())
        text += " (" + status.lastError + ")";
    else if (!status.holdsLock)
        text += " (another program on this station forwards them)";
    return text + "; the next start on this station sends them";
}

} // namespace kestrel::cli
