// The window as a benchmark needs it: the in-memory window, which keeps what a session reads
// back and shows nothing, so only the job's own work is measured.
#pragma once

#include "kestrel/job/MemoryWindow.h"

namespace kestrel {

using QuietWindow = MemoryWindow;

} // namespace kestrel
