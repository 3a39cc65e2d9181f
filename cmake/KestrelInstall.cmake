# What `cmake --install` puts where on Linux. Included after every folder, so it can name the
# targets it installs.
#
#   bin/                        kestrel, kestrel-cli, kestrel-report, kestrel-imagepack
#   bin/ or <libdir>/kestrel/   libcomm.so, see KESTREL_PRIVATE_COMM
#   <libdir>/kestrel-sim/       the simulated libcomm.so (component sim)
#   lib/udev/rules.d/           the scanner rules (/usr/lib/udev/rules.d with --prefix /usr)
#
# The programs dlopen("libcomm.so") and find it through their RUNPATH. In the build tree that is
# $ORIGIN: the copy beside the program, and LD_LIBRARY_PATH can put the simulated one first. The
# build uses the install RUNPATH as it is (BUILD_WITH_INSTALL_RPATH): a build RUNPATH shorter
# than the install one would be padded with empty entries, and an empty entry searches the
# working directory.
#
# KESTREL_PRIVATE_COMM (packages): libcomm.so goes to <libdir>/kestrel, out of the public library
# folder where a file of that name would clash with other software, and the programs' RUNPATH
# points there, relative to bin/ so a staged tree works too. The build tree's programs then find
# comm only once installed, or through LD_LIBRARY_PATH.
if(WIN32)
  return()
endif()
include(GNUInstallDirs)

option(KESTREL_PRIVATE_COMM "Install libcomm.so in <libdir>/kestrel and point the programs there" OFF)
set(KESTREL_UDEV_RULES_DIR lib/udev/rules.d CACHE STRING "Where the scanner udev rules are installed")

if(KESTREL_PRIVATE_COMM)
  set(_kestrel_comm_dir ${CMAKE_INSTALL_LIBDIR}/kestrel)
  file(RELATIVE_PATH _kestrel_comm_from_bin ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR}/kestrel)
  set(_kestrel_runpath "$ORIGIN/${_kestrel_comm_from_bin}")
else()
  set(_kestrel_comm_dir ${CMAKE_INSTALL_BINDIR})
  set(_kestrel_runpath "$ORIGIN")
endif()

set(_kestrel_programs kestrel-cli)
if(KESTREL_WITH_APP)
  list(APPEND _kestrel_programs kestrel)
endif()
kestrel_require_targets(${_kestrel_programs} kestrel-imagepack comm sim_comm)
foreach(program IN LISTS _kestrel_programs)
  set_target_properties(${program} PROPERTIES BUILD_WITH_INSTALL_RPATH ON INSTALL_RPATH "${_kestrel_runpath}")
  install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endforeach()
install(TARGETS kestrel-imagepack RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# kestrel-report loads no comm: no RUNPATH.
kestrel_require_targets(kestrel-report)
install(TARGETS kestrel-report RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS comm LIBRARY DESTINATION ${_kestrel_comm_dir})
install(FILES ${PROJECT_SOURCE_DIR}/comm/udev/70-kestrel-scanners.rules DESTINATION ${KESTREL_UDEV_RULES_DIR} COMPONENT udev)
install(TARGETS sim_comm LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}/kestrel-sim COMPONENT sim)
