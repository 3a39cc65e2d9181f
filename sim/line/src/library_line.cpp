// The simulated libcomm.so: comm's exports, unchanged, over a simulated production line. The
// line is built when the library is loaded and reports what each scanner holds when it is
// unloaded (KESTREL_SIM_REPORT), as a real comm closes its device on detach. With
// KESTREL_SIM_LINE the line is one that several processes share (SharedLine.h).

#include <cstdio>
#include <exception>

#include "ProductionLine.h"
#include "comm/comm.h"
#ifndef _WIN32
#include "SharedLine.h"
#endif

namespace {

kestrel::sim::ProductionLine *g_line = nullptr;
#ifndef _WIN32
kestrel::sim::SharedLine *g_sharedLine = nullptr;
#endif

__attribute__((constructor)) void loadSimulatedComm() {
    auto settings = kestrel::sim::LineSettings::fromEnvironment();
    if (!settings.sharedName.empty()) {
#ifdef _WIN32
        std::fprintf(stderr,
                     "simulated comm: KESTREL_SIM_LINE is not available on Windows: this process has a "
                     "line of its own\n");
#else
        try {
            g_sharedLine = new kestrel::sim::SharedLine(std::move(settings));
            kestrel::comm::installPlatform(g_sharedLine);
        } catch (const std::exception &error) {
            // No platform: every open fails, as on a machine without scanners.
            std::fprintf(stderr, "%s\n", error.what());
        }
        return;
#endif
    }
    g_line = new kestrel::sim::ProductionLine(std::move(settings));
    kestrel::comm::installPlatform(g_line);
}

__attribute__((destructor)) void unloadSimulatedComm() {
    Close();
    kestrel::comm::installPlatform(nullptr);
#ifndef _WIN32
    if (g_sharedLine != nullptr) {
        try {
            g_sharedLine->writeReport();
        } catch (const std::exception &error) {
            std::fprintf(stderr, "%s\n", error.what());
        }
        delete g_sharedLine;
        g_sharedLine = nullptr;
    }
#endif
    if (g_line != nullptr) {
        g_line->writeReport();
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
