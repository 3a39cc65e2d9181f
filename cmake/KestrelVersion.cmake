# The one version of Kestrel is project(... VERSION) in the top CMakeLists.txt. Kestrel::version
# carries it to the programs as kestrel/Version.h; the packages read it from the same place.
configure_file(${CMAKE_CURRENT_LIST_DIR}/Version.h.in ${CMAKE_BINARY_DIR}/generated/kestrel/Version.h @ONLY)
add_library(kestrel_version INTERFACE)
add_library(Kestrel::version ALIAS kestrel_version)
target_include_directories(kestrel_version INTERFACE ${CMAKE_BINARY_DIR}/generated)
