# The operator's window on Windows (label windows): the dialog in process against its
# template, and kestrel.exe as a whole driven from another program. Both need a display
# (scripts/test runs the Windows tree under Xvfb) and a prefix whose fonts draw Chinese.
if(NOT KESTREL_BUILD_APP)
  return()
endif()
kestrel_require_targets(kestrel Kestrel::app_win32 Kestrel::sim_comm)

# Chinese glyphs in the test prefix: imported before the window tests run.
set(_kestrel_fixture "")
if(CMAKE_CROSSCOMPILING_EMULATOR)
  string(REPLACE "/" "\\" _kestrel_fonts_reg "Z:${CMAKE_CURRENT_SOURCE_DIR}/wine-fonts.reg")
  add_test(NAME windows_wine_fonts COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} regedit /S "${_kestrel_fonts_reg}")
  set_tests_properties(windows_wine_fonts PROPERTIES LABELS windows FIXTURES_SETUP kestrel_wine_fonts)
  set(_kestrel_fixture FIXTURES_REQUIRED kestrel_wine_fonts)
endif()

# kestrel_window_test(<name> SOURCES <file>... LIBS <target>...): as kestrel_add_gtest, labelled
# windows, with the font fixture.
function(kestrel_window_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  kestrel_warnings(${name})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main)
  # One label: gtest_discover_tests flattens a list value into the property pairs, which would
  # swallow the properties after it (the fixture, the time-out). One window test at a time: a
  # window another test maps on the display takes the activation, and with it the keyboard
  # focus a test relies on (Enter on the focused button).
  gtest_discover_tests(${name} PROPERTIES LABELS windows TIMEOUT 300 RESOURCE_LOCK kestrel_x_input
                       ${_kestrel_fixture} DISCOVERY_TIMEOUT 60)
endfunction()

kestrel_window_test(windows_app_dialog_test
  SOURCES DialogTest.cpp
  LIBS Kestrel::app_win32 Kestrel::app_resources)
add_dependencies(windows_app_dialog_test Kestrel::comm Kestrel::sim_comm fake_comm_without_error_code)
# Away from the output folder's comm.dll, so that a failed binding finds no other.
set_target_properties(windows_app_dialog_test PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/dialog)
target_compile_definitions(windows_app_dialog_test PRIVATE
  KESTREL_COMM_DLL="$<TARGET_FILE:Kestrel::comm>"
  KESTREL_SIM_COMM_DLL="$<TARGET_FILE:Kestrel::sim_comm>"
  KESTREL_INCOMPLETE_COMM_DLL="$<TARGET_FILE:fake_comm_without_error_code>")

set(CMAKE_CROSSCOMPILING_EMULATOR ${KESTREL_CHINESE_EMULATOR})
kestrel_window_test(windows_app_program_test SOURCES ProgramDriverTest.cpp LIBS user32 version Kestrel::test_support)
set(CMAKE_CROSSCOMPILING_EMULATOR ${KESTREL_NATIVE_EMULATOR})
add_dependencies(windows_app_program_test kestrel Kestrel::sim_comm fake_comm_without_error_code)
target_compile_definitions(windows_app_program_test PRIVATE UNICODE _UNICODE
  KESTREL_PROGRAM="$<TARGET_FILE:kestrel>"
  KESTREL_SIM_COMM_DLL="$<TARGET_FILE:Kestrel::sim_comm>"
  KESTREL_INCOMPLETE_COMM_DLL="$<TARGET_FILE:fake_comm_without_error_code>"
  KESTREL_VERSION=L"${PROJECT_VERSION}"
  KESTREL_VERSION_MAJOR=${PROJECT_VERSION_MAJOR} KESTREL_VERSION_MINOR=${PROJECT_VERSION_MINOR})

# The window in English: every text English and fitting its control (the dialog cannot grow).
kestrel_window_test(windows_app_english_test
  SOURCES EnglishDialogTest.cpp
  LIBS Kestrel::app_win32 Kestrel::app_resources)
add_dependencies(windows_app_english_test Kestrel::sim_comm)
set_target_properties(windows_app_english_test PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/dialog)
target_compile_definitions(windows_app_english_test PRIVATE KESTREL_SIM_COMM_DLL="$<TARGET_FILE:Kestrel::sim_comm>")
