// comm's Platform on Linux: libudev lists the hidraw nodes, the nodes are opened as files,
// transfers are read/write bounded by poll together with an eventfd that Close sets, and a
// device is claimed for the process by flock on its query descriptor.
#pragma once

#include "comm/Platform.h"

#include <memory>

namespace kestrel::comm::hidraw {

// A new hidraw platform. Each holds its own udev context. Any thread may create one.
std::unique_ptr<Platform> MakeHidrawPlatform();

} // namespace kestrel::comm::hidraw
