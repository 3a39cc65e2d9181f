# cmake -DRECIPE=<recipe.txt> -DIMAGE_DIR=<dir> -DOUT_DIR=<dir> -P EmbedImages.cmake
#
# Turns the image recipe and the enciphered image files into C++ sources: ImageData.cpp with the
# sixteen ImageRecord rows and their seeds, and one ImageRowNN.cpp per row with its stored bytes.
# Output depends only on the inputs, and files are rewritten only when their text changes.

file(STRINGS "${RECIPE}" _lines)
set(_rows "")
set(_seeds "")
set(_externs "")
set(_count 0)

function(_kestrel_word value out)
  if(value MATCHES "^[A-Z][A-Z0-9][A-Z0-9][A-Z0-9]$")
    set(${out} "FamilyTag(\"${value}\")" PARENT_SCOPE)
  elseif(value MATCHES "^(0x[0-9A-Fa-f]+|[0-9]+)$")
    set(${out} "${value}u" PARENT_SCOPE)
  else()
    message(FATAL_ERROR "recipe: '${value}' is neither a number nor a four-letter tag")
  endif()
endfunction()

function(_kestrel_write path text)
  file(WRITE "${path}.new" "${text}")
  file(COPY_FILE "${path}.new" "${path}" ONLY_IF_DIFFERENT)
  file(REMOVE "${path}.new")
endfunction()

file(MAKE_DIRECTORY "${OUT_DIR}")
foreach(line IN LISTS _lines)
  string(STRIP "${line}" line)
  if(line STREQUAL "" OR line MATCHES "^#")
    continue()
  endif()
  string(REGEX REPLACE "[ \t]+" ";" f "${line}")
  list(LENGTH f _n)
  if(NOT _n EQUAL 10)
    message(FATAL_ERROR "recipe: expected 10 fields, got ${_n}: ${line}")
  endif()
  list(GET f 0 row)
  list(GET f 1 seed)
  list(GET f 9 data)
  if(NOT row EQUAL _count)
    message(FATAL_ERROR "recipe: rows must be 0..15 in order, found ${row} at ${_count}")
  endif()
  if(NOT seed MATCHES "^[0-9a-fA-F]+$")
    message(FATAL_ERROR "recipe: row ${row} seed is not hexadecimal")
  endif()
  string(LENGTH "${seed}" _seedlen)
  if(NOT _seedlen EQUAL 32)
    message(FATAL_ERROR "recipe: row ${row} seed must be 16 bytes (32 hex digits)")
  endif()
  foreach(i 2 3 4 5 6 7 8)
    list(GET f ${i} v)
    _kestrel_word("${v}" w${i})
  endforeach()
  list(GET f 6 length)
  math(EXPR length "${length}")

  set(name "${row}")
  if(row LESS 10)
    set(name "0${row}")
  endif()
  string(REGEX REPLACE "(..)" "0x\\1," seedbytes "${seed}")
  string(APPEND _seeds "const std::uint8_t kSeed${name}[kImageSeedBytes] = {${seedbytes}};\n")

  if(data STREQUAL "zeros")
    # A zero-filled area, not stored content.
    set(body "extern const std::uint8_t kImageRow${name}[${length}] = {};\n")
  else()
    file(READ "${IMAGE_DIR}/${data}" hex HEX)
    string(LENGTH "${hex}" _hexlen)
    math(EXPR _bytes "${_hexlen} / 2")
    if(NOT _bytes EQUAL length)
      message(FATAL_ERROR "recipe: row ${row} says ${length} bytes, ${data} holds ${_bytes}")
    endif()
    if(length EQUAL 0)
      set(body "extern const std::uint8_t kImageRow${name}[1] = {};\n")
    else()
      string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," hex "${hex}")
      string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)"
             "\\1\n" hex "${hex}")
      set(body "extern const std::uint8_t kImageRow${name}[${length}] = {\n${hex}};\n")
    endif()
  endif()
  _kestrel_write("${OUT_DIR}/ImageRow${name}.cpp"
    "// Generated from ${data} by EmbedImages.cmake; do not edit.\n#include <cstdint>\n\nnamespace kestrel::detail {\n${body}} // namespace kestrel::detail\n")

  string(APPEND _externs "extern const std::uint8_t kImageRow${name}[];\n")
  string(APPEND _rows "    {kSeed${name}, ${w2}, ${w3}, ${w4}, ${w5}, kImageRow${name}, ${w6}, ${w7}, ${w8}},\n")
  math(EXPR _count "${_count} + 1")
endforeach()

if(NOT _count EQUAL 16)
  message(FATAL_ERROR "recipe: expected 16 rows, found ${_count}")
endif()

_kestrel_write("${OUT_DIR}/ImageData.cpp" "// Generated from recipe.txt by EmbedImages.cmake; do not edit.
#include \"ImageData.h\"

namespace kestrel::detail {

${_externs}
namespace {
${_seeds}} // namespace

const ImageRecord kImageRecords[kImageCount] = {
${_rows}};

} // namespace kestrel::detail
")
