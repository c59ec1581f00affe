# SPDX-License-Identifier: MIT
# Test helpers shared by both builds.
include_guard(GLOBAL)

set(TALVORN_CMAKE_DIR ${CMAKE_CURRENT_LIST_DIR})

# talvorn_add_gtest_suites(<target> [LABELS <label>...] [DISCOVERY_TIMEOUT <s>])
#
# Registers one ctest entry per GoogleTest suite of <target>. The suites are
# listed when the executable is linked (through the cross-compiling emulator,
# Wine, in the win32 build), so ctest itself starts no extra process to find
# them. Each entry runs in the directory of the executable.
#
# Each entry logs into a folder of its own, <binary dir>/log-suites/<suite>
# (TALVORN_LOG_DIR), so that suites run at the same time never share a log
# file and those that count lines a peer causes count only their own.
function(talvorn_add_gtest_suites target)
  cmake_parse_arguments(arg "" "DISCOVERY_TIMEOUT" "LABELS" ${ARGN})
  if(NOT arg_DISCOVERY_TIMEOUT)
    set(arg_DISCOVERY_TIMEOUT 120)
  endif()
  get_property(emulator TARGET ${target} PROPERTY CROSSCOMPILING_EMULATOR)
  list(JOIN emulator "|" emulator)
  list(JOIN arg_LABELS "|" labels)
  # Wine reaches the build tree through drive Z:.
  set(log_root ${CMAKE_CURRENT_BINARY_DIR}/log-suites)
  if(WIN32 AND CMAKE_CROSSCOMPILING AND CMAKE_HOST_UNIX)
    set(log_root "Z:${log_root}")
  endif()
  set(suites_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake)
  set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_include.cmake)

  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND}
      -DTEST_EXE=$<TARGET_FILE:${target}>
      -DOUT_FILE=${suites_file}
      -DWORKING_DIR=$<TARGET_FILE_DIR:${target}>
      -DLABELS=${labels}
      -DLOG_ROOT=${log_root}
      -DEMULATOR=${emulator}
      -DDISCOVERY_TIMEOUT=${arg_DISCOVERY_TIMEOUT}
      -P ${TALVORN_CMAKE_DIR}/ListGTestSuites.cmake
    COMMENT "Listing the test suites of ${target}"
    VERBATIM)

  # Relink, and so list again, when the listing script changes.
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS
               ${TALVORN_CMAKE_DIR}/ListGTestSuites.cmake)

  file(WRITE ${include_file}
    "if(EXISTS [==[${suites_file}]==])\n"
    "  include([==[${suites_file}]==])\n"
    "else()\n"
    "  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()

# talvorn_check_win32_image(<target> [DEF_FILE <file>] [ALLOW <dll>...])
#
# Adds a ctest entry that fails when the PE image of <target> imports a DLL
# that is not part of Windows (nor one of ALLOW, such as TALVORN.dll for a
# host), or, with DEF_FILE, when its export table differs from the names the
# module definition exports.
function(talvorn_check_win32_image target)
  cmake_parse_arguments(arg "" "DEF_FILE" "ALLOW" ${ARGN})
  if(NOT CMAKE_OBJDUMP)
    message(FATAL_ERROR "talvorn_check_win32_image: no objdump found for ${target}")
  endif()
  set(def_arg "")
  if(arg_DEF_FILE)
    set(def_arg -DDEF_FILE=${arg_DEF_FILE})
  endif()
  list(JOIN arg_ALLOW "|" allow)
  add_test(NAME image.${target}
    COMMAND ${CMAKE_COMMAND} -DOBJDUMP=${CMAKE_OBJDUMP} -DIMAGE=$<TARGET_FILE:${target}>
            ${def_arg} -DALLOW=${allow} -P ${TALVORN_CMAKE_DIR}/CheckWin32Image.cmake)
  set_tests_properties(image.${target} PROPERTIES LABELS "image")
endfunction()

# talvorn_check_elf_exports(<target> DEF_FILE <file>)
#
# Adds a ctest entry that fails when the shared library <target> does not
# define every export of the module definition under its plain name, or lets
# any other symbol of ours out of the library.
function(talvorn_check_elf_exports target)
  cmake_parse_arguments(arg "" "DEF_FILE" "" ${ARGN})
  if(NOT CMAKE_NM)
    message(FATAL_ERROR "talvorn_check_elf_exports: no nm found for ${target}")
  endif()
  add_test(NAME image.${target}
    COMMAND ${CMAKE_COMMAND} -DNM=${CMAKE_NM} -DLIBRARY=$<TARGET_FILE:${target}>
            -DDEF_FILE=${arg_DEF_FILE} -P ${TALVORN_CMAKE_DIR}/CheckElfExports.cmake)
  set_tests_properties(image.${target} PROPERTIES LABELS "image")
endfunction()
