# kestrel_add_gtest(<name> LABELS <label>... SOURCES <file>... LIBS <target>... [TIMEOUT s] [ONE_PROCESS])
# One GoogleTest executable, registered with CTest test by test and labelled by module; with
# ONE_PROCESS, registered as one test that runs them all in one process (for tests that share an
# expensive fixture, such as a database server, set up once per program).
function(kestrel_add_gtest name)
  cmake_parse_arguments(ARG "ONE_PROCESS" "TIMEOUT" "LABELS;SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  kestrel_warnings(${name})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  if(ARG_ONE_PROCESS)
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS "${ARG_LABELS}")
    return()
  endif()
  # gtest_discover_tests splits its PROPERTIES at every ';', so a list of labels would leave only
  # the first one and read the rest as property names: the labels are set by a script of our own
  # that CTest runs after the discovered tests are included.
  gtest_discover_tests(${name} TEST_LIST ${name}_TESTS PROPERTIES TIMEOUT ${ARG_TIMEOUT} DISCOVERY_TIMEOUT 60)
  set(labels_script "${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake")
  file(WRITE "${labels_script}"
       "foreach(test IN LISTS ${name}_TESTS)\n  set_tests_properties(\"\${test}\" PROPERTIES LABELS \"${ARG_LABELS}\")\nendforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${labels_script}")
endfunction()
