#include "kestrel/cli/LineForward.h"

namespace kestrel::cli {

// No libpq for mingw: a Windows station's record reaches the line through kestrel-report
// --import on a Linux machine.
struct LineForward::Impl {};

LineForward::LineForward() = default;
LineForward::~LineForward() = default;
void LineForward::start(const station::StationConfig &, const std::string &) {}
bool LineForward::running() const { return false; }
void LineForward::poke() {}
std::optional<std::string> LineForward::finish(std::chrono::milliseconds, const std::function<bool()> &) {
    return std::nullopt;
}

} // namespace kestrel::cli
