/*
 * Publishes the generated image rows as a fixed-size span and checks their CRCs.
 */
#include "ImageData.h"

namespace kestrel {

std::span<const ImageRecord, kImageCount> ImageTable() {
    return std::span<const ImageRecord, kImageCount>(detail::kImageRecords);
}

bool verifyImageTable() { return verifyImageTable(ImageTable()); }

} // namespace kestrel
