// The station file as both windows read it at start-up, before the window is built and before
// comm is loaded: the values to run with, or the text of the box that refuses the file. The
// program ends once the box is confirmed, with kExitStationRefused. Any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "kestrel/station/Station.h"

namespace kestrel::app {

// The windows' exit code after a refused station file (kestrel-cli's for the same is 2 too).
inline constexpr int kExitStationRefused = 2;

struct StationStart {
    std::optional<station::StationConfig> config; // none: refused
    std::u16string refusal;                       // the box's text when refused
    std::vector<std::string> notices;             // for standard error, where there is one
};

// Reads the station's file (station::LoadStation without an explicit one).
StationStart ReadStationFile();
// The same for a load already made (tests).
StationStart StationStartOf(const station::StationLoad &load);

} // namespace kestrel::app
