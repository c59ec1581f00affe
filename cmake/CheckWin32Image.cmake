# SPDX-License-Identifier: MIT
# Checks a Windows executable or DLL of the win32 build with objdump -p:
#  - it imports nothing but DLLs of the system: the language runtime (libgcc,
#    libstdc++, winpthread) must be linked in statically, or a host would have
#    to ship the compiler's DLLs beside ours;
#  - with DEF_FILE, its export table holds exactly the names that the module
#    definition file exports, no more and no fewer.
#
# Input: OBJDUMP, IMAGE, optional DEF_FILE, optional ALLOW (|-separated names
# of our own DLLs that the image may import as well).
cmake_minimum_required(VERSION 3.25)

foreach(var OBJDUMP IMAGE)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "CheckWin32Image: ${var} is not set")
  endif()
endforeach()

execute_process(COMMAND "${OBJDUMP}" -p "${IMAGE}"
  RESULT_VARIABLE result OUTPUT_VARIABLE dump ERROR_VARIABLE errors)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} -p ${IMAGE} failed: ${errors}")
endif()
get_filename_component(image_name "${IMAGE}" NAME)

# Compared in lower case: the loader does not care about the case of a name.
set(system_dlls
  kernel32.dll ntdll.dll user32.dll advapi32.dll shell32.dll shlwapi.dll ole32.dll
  ws2_32.dll mswsock.dll iphlpapi.dll msvcrt.dll ucrtbase.dll bcrypt.dll version.dll)
if(DEFINED ALLOW AND NOT ALLOW STREQUAL "")
  string(TOLOWER "${ALLOW}" allow)
  string(REPLACE "|" ";" allow "${allow}")
  list(APPEND system_dlls ${allow})
endif()

string(REGEX MATCHALL "DLL Name: [^\n]+" import_lines "${dump}")
set(imports "")
set(foreign "")
foreach(line IN LISTS import_lines)
  string(REGEX REPLACE "^DLL Name: " "" dll "${line}")
  string(STRIP "${dll}" dll)
  list(APPEND imports "${dll}")
  string(TOLOWER "${dll}" lower)
  if(NOT lower IN_LIST system_dlls AND NOT lower MATCHES "^api-ms-win-")
    list(APPEND foreign "${dll}")
  endif()
endforeach()
if(imports STREQUAL "")
  message(FATAL_ERROR "${image_name}: objdump shows no import table; is it a PE image?")
endif()
if(foreign)
  list(JOIN foreign ", " foreign)
  message(FATAL_ERROR "${image_name} imports DLLs that are not part of the system: ${foreign}")
endif()
list(JOIN imports ", " imports)
message(STATUS "${image_name} imports only system DLLs (and those allowed): ${imports}")

if(NOT DEFINED DEF_FILE)
  return()
endif()

# Every export line of the module definition reads "internal == exported";
# comment lines begin with ';'.
file(STRINGS "${DEF_FILE}" def_lines)
set(expected "")
foreach(line IN LISTS def_lines)
  string(REGEX REPLACE ";.*" "" line "${line}")
  if(line MATCHES "==[ \t]*([^ \t]+)")
    list(APPEND expected "${CMAKE_MATCH_1}")
  endif()
endforeach()
if(expected STREQUAL "")
  message(FATAL_ERROR "${DEF_FILE} lists no exports")
endif()

# The export table lists "[   n] name" lines under its name pointer table.
string(FIND "${dump}" "[Ordinal/Name Pointer] Table" at)
if(at EQUAL -1)
  message(FATAL_ERROR "${image_name} has no export name table")
endif()
string(SUBSTRING "${dump}" ${at} -1 table)
string(REPLACE ";" "\\;" table "${table}")
string(REPLACE "\n" ";" table_lines "${table}")
list(POP_FRONT table_lines)
set(exported "")
foreach(line IN LISTS table_lines)
  if(NOT line MATCHES "^[ \t]*\\[ *[0-9]+\\] (.+)$")
    break()
  endif()
  string(STRIP "${CMAKE_MATCH_1}" name)
  list(APPEND exported "${name}")
endforeach()

list(SORT expected)
list(SORT exported)
if(NOT expected STREQUAL exported)
  set(missing ${expected})
  list(REMOVE_ITEM missing ${exported})
  set(extra ${exported})
  list(REMOVE_ITEM extra ${expected})
  message(FATAL_ERROR "${image_name}: export table differs from ${DEF_FILE}\n"
    "  missing: ${missing}\n  unexpected: ${extra}")
endif()
list(LENGTH exported count)
message(STATUS "${image_name} exports exactly the ${count} names of its module definition")
