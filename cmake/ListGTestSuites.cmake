# SPDX-License-Identifier: MIT
# Run after a GoogleTest executable is linked: asks it for its tests and writes
# a ctest file with one entry per test suite, each running the executable with
# a filter for that suite. Under Wine a process start costs about a second, so
# one process per suite instead of one per test case keeps the run short.
#
# A suite whose name begins or ends with "Slow" is labelled slow, one that
# begins or ends with "Soak" is labelled soak (SlowIdle, UdpSoak; leave them
# out with `ctest -LE 'slow|soak'`); a suite whose name begins with DISABLED_,
# or whose tests all do, is registered disabled.
#
# Each entry gets a log folder of its own, LOG_ROOT/<suite> (TALVORN_LOG_DIR):
# processes of one executable started in the same second would otherwise
# write one file beside it, and a suite that counts the lines a peer causes
# would count another's.
#
# Input: TEST_EXE, OUT_FILE, WORKING_DIR, LABELS (|-separated), EMULATOR
# (|-separated, may be empty), DISCOVERY_TIMEOUT (seconds), LOG_ROOT (the
# folder of the suites' log folders, as the tests see it; may be empty: the
# log beside the executable).
cmake_minimum_required(VERSION 3.25)

foreach(var TEST_EXE OUT_FILE WORKING_DIR)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "ListGTestSuites: ${var} is not set")
  endif()
endforeach()
if(NOT DEFINED DISCOVERY_TIMEOUT)
  set(DISCOVERY_TIMEOUT 120)
endif()
string(REPLACE "|" ";" emulator "${EMULATOR}")
string(REPLACE "|" ";" labels "${LABELS}")

execute_process(
  COMMAND ${emulator} "${TEST_EXE}" --gtest_list_tests
  WORKING_DIRECTORY "${WORKING_DIR}"
  TIMEOUT ${DISCOVERY_TIMEOUT}
  RESULT_VARIABLE result
  OUTPUT_VARIABLE output
  ERROR_VARIABLE errors)
if(NOT result EQUAL 0)
  file(REMOVE "${OUT_FILE}")
  message(FATAL_ERROR "Listing the tests of ${TEST_EXE} failed (${result}):\n${output}\n${errors}")
endif()

# Suite lines start in the first column and end with '.', possibly followed by
# a comment such as "  # TypeParam = int"; test lines are indented. A suite
# counts as enabled when it has one test not named DISABLED_.
string(REPLACE ";" "\\;" output "${output}")
string(REPLACE "\n" ";" lines "${output}")
set(suites "")
set(suite "")
foreach(line IN LISTS lines)
  string(REGEX REPLACE "\r$" "" line "${line}")
  string(REGEX REPLACE "#.*" "" line "${line}")
  string(STRIP "${line}" stripped)
  if(line MATCHES "^[^ ]" AND stripped MATCHES "^([^ ]+)\\.$")
    set(suite "${CMAKE_MATCH_1}")
    list(APPEND suites "${suite}")
    set(enabled_${suite} FALSE)
  elseif(line MATCHES "^[^ ]")
    # Not a suite: a banner such as the one gtest_main prints.
    set(suite "")
  elseif(NOT suite STREQUAL "")
    string(STRIP "${line}" test)
    if(NOT test STREQUAL "" AND NOT test MATCHES "^DISABLED_")
      set(enabled_${suite} TRUE)
    endif()
  endif()
endforeach()
if(suites STREQUAL "")
  file(REMOVE "${OUT_FILE}")
  message(FATAL_ERROR "${TEST_EXE} lists no test suites:\n${output}")
endif()

set(emu_args "")
foreach(arg IN LISTS emulator)
  string(APPEND emu_args " [==[${arg}]==]")
endforeach()

set(script "# Generated from the test list of ${TEST_EXE}; do not edit.\n")
foreach(suite IN LISTS suites)
  set(suite_labels ${labels})
  if(suite MATCHES "(^|/)Slow|Slow$")
    list(APPEND suite_labels slow)
  endif()
  if(suite MATCHES "(^|/)Soak|Soak$")
    list(APPEND suite_labels soak)
  endif()
  list(JOIN suite_labels "\\;" suite_labels)
  string(APPEND script
    "add_test([==[${suite}]==]${emu_args} [==[${TEST_EXE}]==] [==[--gtest_filter=${suite}.*]==]"
    " --gtest_color=no)\n"
    "set_tests_properties([==[${suite}]==] PROPERTIES WORKING_DIRECTORY [==[${WORKING_DIR}]==]"
    " LABELS \"${suite_labels}\""
    # A filter that matches nothing passes in GoogleTest: a suite renamed since
    # this list was written must fail instead.
    " FAIL_REGULAR_EXPRESSION \"Running 0 tests from 0 test suites\")\n")
  if(NOT LOG_ROOT STREQUAL "")
    string(APPEND script
      "set_tests_properties([==[${suite}]==] PROPERTIES ENVIRONMENT"
      " [==[TALVORN_LOG_DIR=${LOG_ROOT}/${suite}]==])\n")
  endif()
  if(suite MATCHES "^DISABLED_|/DISABLED_" OR NOT enabled_${suite})
    string(APPEND script "set_tests_properties([==[${suite}]==] PROPERTIES DISABLED TRUE)\n")
  endif()
endforeach()

# Write only when the list changed, so that ctest files stay put otherwise.
set(old "")
if(EXISTS "${OUT_FILE}")
  file(READ "${OUT_FILE}" old)
endif()
if(NOT old STREQUAL script)
  file(WRITE "${OUT_FILE}" "${script}")
endif()
