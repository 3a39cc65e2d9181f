// The check a test makes after a whole update: does the simulated scanner hold, byte for
// byte, what the catalogue says a device of this model must hold? Any thread.
#pragma once

#include <string>

#include "kestrel/firmware/Catalogue.h"
#include "kestrel/firmware/ConfigPage.h"
#include "kestrel/sim/ScannerBootloader.h"
#include "kestrel/sim/WirelessScanner.h"

namespace kestrel::sim {

// Empty when the flash holds the model's deciphered firmware at its device addresses and
// `page` at the image's configuration address; otherwise a line naming the first difference
// (address, expected and found byte).
std::string DescribeImageMismatch(const ScannerBootloader &scanner, const ModelRecord &model, const ConfigPage &page);

// The same for a wireless scanner updated with the use-defaults box checked: the firmware
// below the page, and the page's first 512 bytes carrying the identity the device holds.
std::string DescribeWirelessMismatch(const WirelessScanner &scanner, std::uint8_t imageIndex);

// The page a job started from the window's start values (no option touched) writes for the
// selected model `modelRow`: the window starts with the use-defaults box ticked (the job's
// start-up tests hold it), so it is the defaults page of the model's image.
ConfigPage StartValuesPage(int modelRow);

} // namespace kestrel::sim
