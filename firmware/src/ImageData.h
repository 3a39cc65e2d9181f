// The sixteen image rows, generated at build time from the image recipe and the enciphered
// image files beside it (firmware/images). Internal to the catalogue.
#pragma once

#include "kestrel/firmware/Catalogue.h"

namespace kestrel::detail {

extern const ImageRecord kImageRecords[kImageCount];

} // namespace kestrel::detail
