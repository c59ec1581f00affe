# SPDX-License-Identifier: MIT
# Writes TALVORN.lib, the import library for hosts linked with Microsoft's
# linker, from the module definition of the DLL.
#
# The MinGW import library (libTALVORN.dll.a) is made of GNU-style import
# objects; Microsoft's tools make and expect short import members instead:
# one header per export naming the symbol, the DLL and how the name in the
# DLL follows from the symbol. lld-link, the linker of LLVM that reads
# Microsoft's command line, writes such a library from a module definition
# when it is given no object files.
#
# A host compiled by Microsoft's compiler refers to a standard-call function
# as _IOCP_AddConnReg@4 (and __imp__IOCP_AddConnReg@4 through dllimport),
# and the DLL exports exactly that name. Listed decorated, with the leading
# underscore, in a definition read the Microsoft way, each export becomes a
# member whose import name is the symbol itself, decoration included. (Read
# the MinGW way, by llvm-dlltool, the underscore would be stripped from the
# imported name and the DLL would not be found to have it.)
#
# Input: LLD_LINK, DEF_FILE (TALVORN.def, GNU ld syntax), OUT_LIB.
cmake_minimum_required(VERSION 3.25)

foreach(var LLD_LINK DEF_FILE OUT_LIB)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "MakeMsvcImportLib: ${var} is not set")
  endif()
endforeach()

# "IOCP_Name@N == _IOCP_Name@N": the name after "==" is the export of the DLL.
file(STRINGS "${DEF_FILE}" def_lines)
set(library "")
set(exports "")
foreach(line IN LISTS def_lines)
  string(REGEX REPLACE ";.*" "" line "${line}")
  if(line MATCHES "^[ \t]*LIBRARY[ \t]+([^ \t]+)")
    set(library "${CMAKE_MATCH_1}")
  elseif(line MATCHES "==[ \t]*(_[A-Za-z0-9_]+@[0-9]+)[ \t]*$")
    string(APPEND exports "    ${CMAKE_MATCH_1}\n")
  endif()
endforeach()
if(library STREQUAL "" OR exports STREQUAL "")
  message(FATAL_ERROR "MakeMsvcImportLib: no LIBRARY line or no decorated exports in ${DEF_FILE}")
endif()

get_filename_component(out_dir "${OUT_LIB}" DIRECTORY)
set(msvc_def "${out_dir}/TALVORN.msvc.def")
file(WRITE "${msvc_def}" "LIBRARY ${library}\nEXPORTS\n${exports}")

execute_process(
  COMMAND "${LLD_LINK}" /nologo /machine:x86 "/def:${msvc_def}" "/out:${OUT_LIB}"
  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT result EQUAL 0)
  file(REMOVE "${OUT_LIB}")
  message(FATAL_ERROR "MakeMsvcImportLib: ${LLD_LINK} failed:\n${output}")
endif()
