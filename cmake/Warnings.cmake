# kestrel_warnings(target): the project's one warning policy.
function(kestrel_warnings target)
  if(MSVC)
    target_compile_options(${target} PRIVATE /W4 $<$<BOOL:${KESTREL_WERROR}>:/WX>)
  else()
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic
      $<$<BOOL:${KESTREL_WERROR}>:-Werror>)
  endif()
endfunction()
