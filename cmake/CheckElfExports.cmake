# SPDX-License-Identifier: MIT
# Checks the dynamic symbol table of libtalvorn.so: it defines every export
# that the module definition lists (under the plain name, as Linux hosts call
# it) and nothing else of ours. Instantiations of the standard library's
# templates are left out of the comparison: its headers give them default
# visibility, and they are the same code in every module that uses them.
#
# Input: NM, LIBRARY, DEF_FILE.
cmake_minimum_required(VERSION 3.25)

foreach(var NM LIBRARY DEF_FILE)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "CheckElfExports: ${var} is not set")
  endif()
endforeach()
get_filename_component(library_name "${LIBRARY}" NAME)

# The .def lines read "IOCP_Name@N == _IOCP_Name@N": the plain name is the
# part before the '@' on the left.
file(STRINGS "${DEF_FILE}" def_lines)
set(expected "")
foreach(line IN LISTS def_lines)
  string(REGEX REPLACE ";.*" "" line "${line}")
  if(line MATCHES "^[ \t]*([A-Za-z_][A-Za-z0-9_]*)@[0-9]+[ \t]*==")
    list(APPEND expected "${CMAKE_MATCH_1}")
  endif()
endforeach()
if(expected STREQUAL "")
  message(FATAL_ERROR "${DEF_FILE} lists no exports")
endif()

execute_process(COMMAND "${NM}" -D --defined-only "${LIBRARY}"
  RESULT_VARIABLE result OUTPUT_VARIABLE dump ERROR_VARIABLE errors)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${NM} -D ${LIBRARY} failed: ${errors}")
endif()
string(REPLACE ";" "\\;" dump "${dump}")
string(REPLACE "\n" ";" lines "${dump}")
set(exported "")
foreach(line IN LISTS lines)
  # "<address> <type> <name>"; keep code and data the library defines.
  if(NOT line MATCHES "^[0-9a-fA-F]+ ([A-Za-z]) (.+)$")
    continue()
  endif()
  set(name "${CMAKE_MATCH_2}")
  if(name MATCHES "^_ZN?K?St|^_ZT[ISV]N?K?St|^_ZGVZN?K?St|^_(init|fini)$")
    continue()
  endif()
  list(APPEND exported "${name}")
endforeach()

list(SORT expected)
list(SORT exported)
if(NOT expected STREQUAL exported)
  set(missing ${expected})
  list(REMOVE_ITEM missing ${exported})
  set(extra ${exported})
  list(REMOVE_ITEM extra ${expected})
  message(FATAL_ERROR "${library_name}: dynamic symbols differ from ${DEF_FILE}\n"
    "  missing: ${missing}\n  unexpected: ${extra}")
endif()
list(LENGTH exported count)
message(STATUS "${library_name} exports exactly the ${count} names of the module definition")
