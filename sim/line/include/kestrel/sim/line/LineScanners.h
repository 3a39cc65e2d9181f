// The scanners of the simulated line: how a scanner of each kind arrives on the bench, and the
// report of what every scanner holds (see sim/README.md), written to KESTREL_SIM_REPORT.
// Any thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "kestrel/sim/ScannerBootloader.h"
#include "kestrel/sim/ScannerDevice.h"
#include "kestrel/sim/line/LineSettings.h"

namespace kestrel::sim {

// A scanner of `kind` as it arrives on the bench.
std::shared_ptr<ScannerDevice> MakeScanner(ScannerKind kind);

// One report line per scanner (see sim/README.md), from what it holds and what it went through.
struct ScannerSummary {
    unsigned number;
    ScannerKind kind;
    const ScannerBootloader *scanner;
    unsigned requests;
    bool finished;
    bool present;
};
std::string DescribeScanners(const std::vector<ScannerSummary> &scanners);

// Writes `text` to `path`; with `aside` (a report several processes write) to a file of this
// process first, renamed over `path`, so that a reader never sees half a report. A report that
// cannot be written is said to be missing on standard error.
void WriteReportFile(const std::string &path, const std::string &text, bool aside);

} // namespace kestrel::sim
