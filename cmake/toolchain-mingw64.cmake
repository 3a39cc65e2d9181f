# Cross-building Kestrel for 64-bit Windows with Debian's mingw-w64 (posix thread model, so
# std::thread and std::mutex work). Everything is linked statically: the programs, comm.dll and
# the tests need no MinGW runtime DLL beside them. Tests run under wine when it is installed.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(KESTREL_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${KESTREL_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KESTREL_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${KESTREL_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${KESTREL_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

# Test programs run under wine, quietly, in a prefix of the build's own (KESTREL_WINEPREFIX), with
# no Mono or Gecko installer asked for and no menu entries written into the home folder (the menu
# builder off). Debian's wine starts wine64 for 64-bit programs. The wrapper starts a program
# once more when wine ended it before it wrote anything, and lists such restarts in
# wine-restarts.log of the tree.
find_program(KESTREL_WINE NAMES wine wine64 wine-stable)
find_program(KESTREL_BASH NAMES bash)
if(KESTREL_WINE AND KESTREL_BASH)
  if(NOT KESTREL_WINEPREFIX)
    set(KESTREL_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix)
  endif()
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_COMMAND} -E env WINEDEBUG=-all WINEPREFIX=${KESTREL_WINEPREFIX}
      "WINEDLLOVERRIDES=mscoree=;mshtml=;winemenubuilder.exe=d" KESTREL_WINE_RESTARTS=${CMAKE_BINARY_DIR}/wine-restarts.log
      ${KESTREL_BASH} ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh ${KESTREL_WINE})
endif()
