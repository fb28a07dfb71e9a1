# ostrel_library(name SOURCES ... DEPS ...): one static library per folder.
function(ostrel_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# ostrel_test_library(name SOURCES ... DEPS ...): test support shared by several
# test binaries; left out with the tests.
function(ostrel_test_library name)
  if(NOT OSTREL_TESTS)
    return()
  endif()
  ostrel_library(${name} ${ARGN})
endfunction()

# ostrel_test(name SOURCES ... DEPS ...): a GoogleTest binary registered with ctest.
# Tests inherit the environment at run time (DATABASE_URL and friends), so nothing
# from the configure step is baked into the test list.
function(ostrel_test name)
  if(NOT OSTREL_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60)
endfunction()

# ostrel_window_test(name SOURCES ... DEPS ...): a test that drives the real
# client in a throwaway X server through the sign-in script (needs Xvfb and
# xdotool); it knows the program as OSTREL_BINARY and the script as
# OSTREL_SMOKE_SCRIPT.
function(ostrel_window_test name)
  if(NOT OSTREL_TESTS)
    return()
  endif()
  ostrel_test(${name} ${ARGN})
  target_compile_definitions(${name} PRIVATE
    OSTREL_BINARY="$<TARGET_FILE:ostrel>"
    OSTREL_SMOKE_SCRIPT="${PROJECT_SOURCE_DIR}/client/gui/testdata/sign_in_smoke.sh")
  add_dependencies(${name} ostrel)
endfunction()
