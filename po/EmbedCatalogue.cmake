# cmake -DMO=<kestrel.mo> -DOUT=<file.cpp> -P EmbedCatalogue.cmake
# Writes the catalogue's bytes as the C++ array the Windows build of the i18n module reads.
file(READ "${MO}" _hex HEX)
string(LENGTH "${_hex}" _digits)
math(EXPR _size "${_digits} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _bytes "${_hex}")
string(REGEX REPLACE "((0x..,){24})" "\\1\n" _bytes "${_bytes}")
file(WRITE "${OUT}.new" "// Generated from kestrel.mo by EmbedCatalogue.cmake.
#include <cstddef>
namespace kestrel {
extern const unsigned char kEnglishCatalogueBytes[];
extern const std::size_t kEnglishCatalogueSize;
const unsigned char kEnglishCatalogueBytes[] = {
${_bytes}
};
const std::size_t kEnglishCatalogueSize = ${_size};
} // namespace kestrel
")
file(COPY_FILE "${OUT}.new" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.new")
