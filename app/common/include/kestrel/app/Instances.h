// Several Kestrel windows on one station, each updating a scanner of its own (comm claims the
// device each one opens). The windows share nothing else; they only find each other so that a
// new window does not lie exactly on top of the last one and so that each says which instance
// it is while more than one runs.
//
// An instance is a number from 1 to kMostInstances, held as a lock on a numbered file in the
// user's runtime folder (Linux: `$XDG_RUNTIME_DIR/kestrel`, else `/tmp/kestrel-<uid>`; flock
// LOCK_EX | LOCK_NB. Windows: `%LOCALAPPDATA%\Kestrel\instances`; LockFileEx on a byte far past
// the file's text). A new window takes the lowest free number; the system drops the lock when a
// process ends, however it ends, so a killed window frees its number at once. The file holds
// when the instance started and where its window was put, for the next one to read.
//
// Toolkit-free. Not thread-safe: the UI thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kestrel::app {

inline constexpr unsigned kMostInstances = 9; // as many as the window lists device positions

struct WindowPlace {
    int x = 0;
    int y = 0;
    bool operator==(const WindowPlace &) const = default;
};

struct ScreenArea {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

// The folder the instances meet in; empty when there is none to be had.
std::string DefaultInstanceFolder();

class InstanceClaim {
public:
    // Takes the lowest free number in `folder` (made, private to the user, if missing). Null when
    // every number is taken or the folder cannot be used: the window then runs as a single one.
    static std::unique_ptr<InstanceClaim> take(const std::string &folder);
    ~InstanceClaim();
    InstanceClaim(const InstanceClaim &) = delete;
    InstanceClaim &operator=(const InstanceClaim &) = delete;

    unsigned number() const { return number_; }
    // How many instances run now, this one included.
    unsigned running() const;
    // Where the window of the other running instance that started last was put, if it said.
    std::optional<WindowPlace> lastOthersPlace() const;
    // Records where this instance's window is, for instances that start later.
    void recordPlace(WindowPlace place);

private:
    struct Lock;
    InstanceClaim(std::string folder, unsigned number, std::unique_ptr<Lock> lock, std::int64_t started);
    void write(std::optional<WindowPlace> place);

    std::string folder_;
    unsigned number_;
    std::unique_ptr<Lock> lock_;
    std::int64_t started_; // ns since the epoch of the system clock, to order instances
};

// The title of instance `number` while `running` instances run: `title` alone for a single one,
// else `title` followed by " [number]".
std::string InstanceTitle(std::string_view title, unsigned number, unsigned running);

// Where a window of `width` by `height` goes when the last other window is at `last`: one step
// right and down of it, back to the area's top left corner when it would leave `area`.
WindowPlace OffsetPlace(WindowPlace last, int width, int height, const ScreenArea &area);

// The step between two windows, in pixels: about a caption bar.
inline constexpr int kWindowOffset = 32;
// The farthest a place read from another instance's file may be from the origin, either way.
inline constexpr int kFarthestPlace = 1 << 20;

} // namespace kestrel::app
