# The station's store the tests' programs keep by default ($XDG_STATE_HOME/kestrel), in the
# build tree: no test writes the user's own. Every test that CTest runs gets it in its
# environment (kestrel_add_gtest, the window's tests; their main sets it too).
set(KESTREL_TEST_STATE_HOME ${CMAKE_BINARY_DIR}/test-state)
set(KESTREL_TEST_ENVIRONMENT XDG_STATE_HOME=${KESTREL_TEST_STATE_HOME})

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
    set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS "${ARG_LABELS}"
                                            ENVIRONMENT ${KESTREL_TEST_ENVIRONMENT})
    return()
  endif()
  # gtest_discover_tests splits its PROPERTIES at every ';', so a list of labels would leave only
  # the first one and read the rest as property names: the labels are set by a script of our own
  # that CTest runs after the discovered tests are included.
  gtest_discover_tests(${name} TEST_LIST ${name}_TESTS PROPERTIES TIMEOUT ${ARG_TIMEOUT}
                       ENVIRONMENT ${KESTREL_TEST_ENVIRONMENT} DISCOVERY_TIMEOUT 60)
  set(labels_script "${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake")
  file(WRITE "${labels_script}"
       "foreach(test IN LISTS ${name}_TESTS)\n  set_tests_properties(\"\${test}\" PROPERTIES LABELS \"${ARG_LABELS}\")\nendforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${labels_script}")
endfunction()

# kestrel_test_environment(): every test of the tree runs with XDG_CONFIG_HOME in the build tree
# (an empty folder), so that no test reads the station file of the user who runs it. CTest
# reads a script in every folder that has tests, wherever it is started, and the variable it
# sets there reaches every test process. Called once, after every folder is added.
function(kestrel_test_environment)
  set(folder ${CMAKE_BINARY_DIR}/test-config)
  file(MAKE_DIRECTORY ${folder})
  set(script ${CMAKE_BINARY_DIR}/KestrelTestEnvironment.cmake)
  file(WRITE ${script} "set(ENV{XDG_CONFIG_HOME} \"${folder}\")\n")
  set(pending ${CMAKE_SOURCE_DIR})
  while(pending)
    list(POP_FRONT pending directory)
    set_property(DIRECTORY ${directory} APPEND PROPERTY TEST_INCLUDE_FILES ${script})
    get_property(children DIRECTORY ${directory} PROPERTY SUBDIRECTORIES)
    list(APPEND pending ${children})
  endwhile()
endfunction()
