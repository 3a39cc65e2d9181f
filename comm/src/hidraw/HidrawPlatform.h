// comm's Platform on Linux: libudev lists the hidraw nodes, the nodes are opened as files,
// transfers are read/write bounded by poll together with an eventfd that Close sets.
#pragma once

#include "comm/Platform.h"

#include <memory>

namespace kestrel::comm::hidraw {

// A new hidraw platform. Each holds its own udev context. Any thread may create one.
std::unique_ptr<Platform> makeHidrawPlatform();

} // namespace kestrel::comm::hidraw
