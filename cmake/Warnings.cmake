# kestrel_warnings(target): the project's one warning policy.
function(kestrel_warnings target)
  if(MSVC)
    target_compile_options(${target} PRIVATE /W4 $<$<BOOL:${KESTREL_WERROR}>:/WX>)
  else()
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic
      $<$<BOOL:${KESTREL_WERROR}>:-Werror>)
    # g++ 12 at -O3 reports -Wrestrict inside libstdc++ for `"text" + std::string` (GCC bug
    # 105329, a false positive); it stays a warning there, never an error.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
       AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
      target_compile_options(${target} PRIVATE $<$<BOOL:${KESTREL_WERROR}>:-Wno-error=restrict>)
    endif()
  endif()
endfunction()
