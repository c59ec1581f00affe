# SPDX-License-Identifier: MIT
# Checks a Windows executable or DLL of the win32 build with objdump -p:
#  - it imports nothing but DLLs of the system: the language runtime (libgcc,
#    libstdc++, winpthread) must be linked in statically, or a host would have
#    to ship the compiler's DLLs beside ours;
#  - with DEF_FILE, its export table holds exactly the names that the module
#    definition file exports, no more and no fewer, in byte order (the
#    loader finds a name by binary search), and every alias there
#    ("key = internal == plain") has the address of the export of that
#    function.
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

# An export line of the module definition reads "internal == exported" (the
# decorated exports) or "key = internal [PRIVATE] [== exported]" (their plain
# names, exported under the key without "=="); comment lines begin with ';'.
# GNU ld reads an internal name without the leading underscore of the
# object, so the internal IOCP_Name@N is the function exported as
# _IOCP_Name@N.
file(STRINGS "${DEF_FILE}" def_lines)
set(expected "")
set(aliases "")
foreach(line IN LISTS def_lines)
  string(REGEX REPLACE ";.*" "" line "${line}")
  if(line MATCHES "^[ \t]*([^ \t=]+)[ \t]*=[ \t]*([^ \t=]+)")
    set(plain "${CMAKE_MATCH_1}")
    set(internal "${CMAKE_MATCH_2}")
    if(line MATCHES "==[ \t]*([^ \t]+)")
      set(plain "${CMAKE_MATCH_1}")
    endif()
    list(APPEND expected "${plain}")
    list(APPEND aliases "${plain}:_${internal}")
  elseif(line MATCHES "==[ \t]*([^ \t]+)")
    list(APPEND expected "${CMAKE_MATCH_1}")
  endif()
endforeach()
if(expected STREQUAL "")
  message(FATAL_ERROR "${DEF_FILE} lists no exports")
endif()

# The export address table lists "[ i] +base[ n] rva Export RVA" lines, the
# name table "[ i] name" lines, i the index into the address table.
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
  if(NOT line MATCHES "^[ \t]*\\[ *([0-9]+)\\] (.+)$")
    break()
  endif()
  string(STRIP "${CMAKE_MATCH_2}" name)
  list(APPEND exported "${name}")
  set(index_of_${name} "${CMAKE_MATCH_1}")
endforeach()
string(REGEX MATCHALL "\\[ *[0-9]+\\] \\+base\\[ *[0-9]+\\] +[0-9a-fA-F]+ Export RVA" rva_lines
       "${dump}")
foreach(line IN LISTS rva_lines)
  string(REGEX MATCH "^\\[ *([0-9]+)\\] \\+base\\[ *[0-9]+\\] +([0-9a-fA-F]+)" match "${line}")
  set(rva_${CMAKE_MATCH_1} "${CMAKE_MATCH_2}")
endforeach()

# The loader's binary search needs the names in byte order.
set(in_order ${exported})
list(SORT in_order COMPARE STRING CASE SENSITIVE)
if(NOT in_order STREQUAL exported)
  list(JOIN exported "\n  " exported)
  message(FATAL_ERROR "${image_name}: the export name table is not in byte order, so "
                      "GetProcAddress misses names in it:\n  ${exported}")
endif()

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
set(apart "")
foreach(alias IN LISTS aliases)
  string(REPLACE ":" ";" pair "${alias}")
  list(GET pair 0 plain)
  list(GET pair 1 decorated)
  if(NOT decorated MATCHES "^_${plain}@[0-9]+$")
    message(FATAL_ERROR "${image_name}: ${plain} is made an alias of ${decorated}, another "
                        "function")
  endif()
  if(NOT DEFINED index_of_${decorated})
    message(FATAL_ERROR "${image_name}: ${plain} aliases ${decorated}, which is not exported")
  endif()
  set(plain_rva "${rva_${index_of_${plain}}}")
  set(decorated_rva "${rva_${index_of_${decorated}}}")
  if(plain_rva STREQUAL "" OR NOT plain_rva STREQUAL decorated_rva)
    list(APPEND apart "${plain} at '${plain_rva}', ${decorated} at '${decorated_rva}'")
  endif()
endforeach()
if(apart)
  list(JOIN apart "\n  " apart)
  message(FATAL_ERROR "${image_name}: plain names not at the address of their function:\n"
    "  ${apart}")
endif()
list(LENGTH exported count)
list(LENGTH aliases alias_count)
message(STATUS "${image_name} exports exactly the ${count} names of its module definition, "
               "${alias_count} of them aliases at the address of their decorated export")
