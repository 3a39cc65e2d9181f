// The simulated libcomm.so: comm's exports, unchanged, over a simulated production line. The
// line is built when the library is loaded and reports what each scanner holds when it is
// unloaded (KESTREL_SIM_REPORT), as a real comm closes its device on detach. With
// KESTREL_SIM_LINE the line is one that several processes share (FileStore.h).

#include <cstdio>
#include <exception>
#include <memory>

#include "comm/comm.h"
#include "kestrel/sim/line/MemoryStore.h"
#include "kestrel/sim/line/ProductionLine.h"
#ifndef _WIN32
#include "kestrel/sim/line/FileStore.h"
#endif

namespace {

kestrel::sim::ProductionLine *g_line = nullptr;

std::unique_ptr<kestrel::sim::LineStore> StoreFor(kestrel::sim::LineSettings &settings) {
    if (!settings.sharedName.empty()) {
#ifdef _WIN32
        std::fprintf(stderr,
                     "simulated comm: KESTREL_SIM_LINE is not available on Windows: this process has a "
                     "line of its own\n");
#else
        return std::make_unique<kestrel::sim::FileStore>(settings.sharedName);
#endif
    }
    // A line of this process alone: one position, and the operator plugs as soon as it is empty.
    settings.ports = 1;
    settings.plugInterval = std::chrono::milliseconds(0);
    return std::make_unique<kestrel::sim::MemoryStore>();
}

__attribute__((constructor)) void LoadSimulatedComm() {
    auto settings = kestrel::sim::LineSettings::fromEnvironment();
    try {
        auto store = StoreFor(settings);
        g_line = new kestrel::sim::ProductionLine(std::move(settings), std::move(store));
        kestrel::comm::InstallPlatform(g_line);
    } catch (const std::exception &error) {
        // No platform: every open fails, as on a machine without scanners.
        std::fprintf(stderr, "%s\n", error.what());
    }
}

__attribute__((destructor)) void UnloadSimulatedComm() {
    Close();
    kestrel::comm::InstallPlatform(nullptr);
    if (g_line != nullptr) {
        try {
            g_line->writeReport();
        } catch (const std::exception &error) {
            std::fprintf(stderr, "%s\n", error.what());
        }
        delete g_line;
        g_line = nullptr;
    }
}

} // namespace

#ifdef _WIN32
// On Windows the window asks comm.dll for this export to mark its title: the simulated line is
// never taken for a real one. Exported by attribute, beside the .def file's list of comm's own.
extern "C" __declspec(dllexport) int KestrelSimulatedLine() { return 1; }
#endif
