#include "ImageData.h"

namespace kestrel {

std::span<const ImageRecord, kImageCount> imageTable() {
    return std::span<const ImageRecord, kImageCount>(detail::kImageRecords);
}

bool verifyImageTable() { return verifyImageTable(imageTable()); }

} // namespace kestrel
