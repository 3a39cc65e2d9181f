// comm's Platform on Windows: SetupAPI lists the present HID interfaces, the HID class driver
// answers identity and feature-report requests, and transfers are overlapped ReadFile/WriteFile
// bounded by WaitForSingleObject on the record's manual-reset events, which Close signals. A
// device is claimed for the process by a named mutex derived from its path.
#pragma once

#include "comm/Platform.h"

#include <memory>

namespace kestrel::comm::windows {

// A new Windows platform. Transfers run on the record's OVERLAPPED blocks (hid.ReadOverlapped,
// hid.WriteOverlapped), so only comm.dll's own record can use it. Any thread may create one.
std::unique_ptr<Platform> MakeWindowsPlatform();

// True while a thread is inside a transfer or feature request of any Windows platform. Any thread.
bool CallInFlight();

} // namespace kestrel::comm::windows
