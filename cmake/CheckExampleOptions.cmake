# SPDX-License-Identifier: MIT
#
# Checks the command line of an example host: --help prints its usage and
# exits 0; an unknown option, a trailing argument, a malformed address, a
# missing, malformed or out-of-range number exits 2 with a message, before the
# program touches the network.
#
# Input: PROGRAM, NUMBER_OPTION (an option taking a number), HELP_OPTIONS
# (options the usage must name, ","-separated, or empty), EMULATOR (a
# "|"-separated command that runs the program, or empty).
cmake_minimum_required(VERSION 3.25)

string(REPLACE "|" ";" emulator "${EMULATOR}")
get_filename_component(name "${PROGRAM}" NAME_WE)
set(failures "")

# expect(<exit status> <regex the output must match> <arguments>...)
function(expect status regex)
  execute_process(COMMAND ${emulator} ${PROGRAM} ${ARGN}
    RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 60)
  if(NOT result STREQUAL "${status}" OR NOT "${out}${err}" MATCHES "${regex}")
    list(APPEND failures "'${ARGN}': exit ${result} (wanted ${status}), output:\n${out}${err}")
    set(failures "${failures}" PARENT_SCOPE)
  endif()
endfunction()

expect(0 "usage: ${name} .*--help" --help)
expect(0 "usage: ${name} " -h)
string(REPLACE "," ";" help_options "${HELP_OPTIONS}")
foreach(help_option IN LISTS help_options)
  expect(0 "usage: ${name} .*${help_option}" --help)
endforeach()
expect(2 "usage: ${name} " --no-such-option)
expect(2 "unexpected argument \"extra\"" extra)
expect(2 "unexpected argument \"--help\"" -- --help)
expect(2 "--${NUMBER_OPTION} takes a number" --${NUMBER_OPTION} 12x)
expect(2 "--${NUMBER_OPTION} takes a number" --${NUMBER_OPTION} " 7")
expect(2 "--${NUMBER_OPTION} takes a number" --${NUMBER_OPTION} 99999999999999999999)
expect(2 "--port takes a number from 1 to 65535" --port 70000)
expect(2 "--port takes a number from 1 to 65535" --port 0)
expect(2 "usage: ${name} " --port)
# Every example reads its address as the library does, before any socket.
expect(2 "takes an IPv4 or IPv6 address, not \"1.2.3.4.5\"" --host 1.2.3.4.5)
expect(2 "takes an IPv4 or IPv6 address, not \"::1%2\"" --host ::1%2)

if(failures)
  list(JOIN failures "\n" text)
  message(FATAL_ERROR "${name}: the command line is not read as it should be:\n${text}")
endif()
message(STATUS "${name}: every command line case passed")
