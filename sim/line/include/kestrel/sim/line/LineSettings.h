// The simulated line's settings, as the simulated libcomm.so reads them from its environment
// when it is loaded, and the kinds of scanner its mix is made of. Any thread.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "kestrel/sim/SimBus.h"

namespace kestrel::sim {

enum class ScannerKind {
    Fresh,         // blank application area: gets the firmware and the page
    UpToDate,      // already holds the shipped firmware and page: told so and sent away
    WrongModel,    // holds another family's firmware: refused
    OldBootloader, // bootloader 0x10: refused unless force-upgrade is ticked
    OlderRelease,  // the shipped family's previous firmware: updated
    PulledOut,     // a fresh scanner pulled out in the middle of its firmware write
};

const char *KindName(ScannerKind kind);

// The most positions a shared line's bench has.
inline constexpr unsigned kMaxLinePorts = 16;

struct LineSettings {
    TimingProfile profile = TimingProfile::usbFullSpeed();
    std::vector<ScannerKind> mix;                 // repeated in order
    unsigned devices = 0;                         // how many scanners arrive in all; 0: no end
    std::chrono::milliseconds arrivalDelay{1500}; // from one scanner leaving to the next arriving
    // A scanner the host has left alone this long after talking to it was refused: the
    // operator takes it away. Longer than any gap inside a session, shorter than the host's
    // 1.2 s between a refusal and its next try.
    std::chrono::milliseconds operatorPatience{400};
    std::string reportPath; // empty: no report
    bool wireless = false;  // scenario "wireless": scanners behind a radio receiver
    // A line several processes share (FileStore.h): its name, empty for a line of this
    // process alone; its positions; the operator's least time between two plugs anywhere.
    std::string sharedName;
    unsigned ports = 1;
    std::chrono::milliseconds plugInterval{0};

    // From KESTREL_SIM_PROFILE, KESTREL_SIM_SCENARIO, KESTREL_SIM_DEVICES, KESTREL_SIM_ARRIVAL_MS
    // KESTREL_SIM_REPORT, KESTREL_SIM_LINE, KESTREL_SIM_PORTS and KESTREL_SIM_PLUG_MS; unknown
    // values fall back to the defaults (with a note on stderr).
    static LineSettings fromEnvironment();
};

} // namespace kestrel::sim
