# kestrel_require_targets(<target>...): stops the configure step, naming the target and the
# folder that needs it, when a target this folder builds on is not defined. Every folder is
# listed by name, so a missing target means a folder is missing or no longer defines it: an
# error here rather than a half-built tree or a link failure later.
function(kestrel_require_targets)
  file(RELATIVE_PATH _folder ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  foreach(_target IN LISTS ARGN)
    if(NOT TARGET ${_target})
      message(FATAL_ERROR "${_folder} needs the target ${_target}, which is not defined: "
                          "is the folder that defines it missing from the tree or from its CMakeLists.txt?")
    endif()
  endforeach()
endfunction()
