// The simulated libcomm.so: comm's exports, unchanged, over a simulated production line. The
// line is built when the library is loaded and reports what each scanner holds when it is
// unloaded (KESTREL_SIM_REPORT), as a real comm closes its device on detach.

#include "ProductionLine.h"
#include "comm/comm.h"

namespace {

kestrel::sim::ProductionLine *g_line = nullptr;

__attribute__((constructor)) void loadSimulatedComm() {
    g_line = new kestrel::sim::ProductionLine(kestrel::sim::LineSettings::fromEnvironment());
    kestrel::comm::installPlatform(g_line);
}

__attribute__((destructor)) void unloadSimulatedComm() {
    Close();
    kestrel::comm::installPlatform(nullptr);
    g_line->writeReport();
    delete g_line;
    g_line = nullptr;
}

} // namespace
