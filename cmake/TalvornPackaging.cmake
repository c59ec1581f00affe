# SPDX-License-Identifier: MIT
# What `cmake --install` puts into a prefix, and the cpack archive of it.
#
#   include/talvorn.h
#   posix:  lib/libtalvorn.so.1.1.0, lib/libtalvorn.so.1 (the SONAME), lib/libtalvorn.so
#   win32:  bin/TALVORN.dll (stripped), bin/TALVORN.dll.debug (its debug information),
#           lib/libTALVORN.dll.a (MinGW), lib/TALVORN.lib (Microsoft's linker),
#           lib/TALVORN.def
#   lib/pkgconfig/talvorn.pc
#   lib/cmake/talvorn/  find_package(talvorn) -> talvorn::talvorn
#   share/doc/talvorn/  LICENSE, README.md, CHANGELOG.md
#
# Both the pkg-config file and the CMake package find the rest relative to
# themselves, so an unpacked archive works wherever it is put.
include_guard(GLOBAL)
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# The header's version macros are what a host compiles against; the package
# files carry the project's version. They must not drift apart.
file(STRINGS ${PROJECT_SOURCE_DIR}/include/talvorn.h talvorn_version_lines
     REGEX "^#define TALVORN_VERSION_(MAJOR|MINOR|PATCH|STRING) ")
set(talvorn_header_version "")
foreach(part MAJOR MINOR PATCH)
  string(REGEX MATCH "TALVORN_VERSION_${part} ([0-9]+)" match "${talvorn_version_lines}")
  list(APPEND talvorn_header_version "${CMAKE_MATCH_1}")
endforeach()
list(JOIN talvorn_header_version "." talvorn_header_version)
string(REGEX MATCH "TALVORN_VERSION_STRING \"([^\"]*)\"" match "${talvorn_version_lines}")
if(NOT talvorn_header_version STREQUAL PROJECT_VERSION OR NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "include/talvorn.h says version ${talvorn_header_version} "
                      "(\"${CMAKE_MATCH_1}\"), the project ${PROJECT_VERSION}")
endif()
# The C# binding's project carries the version too, for the assembly and a
# NuGet package made from it.
set(talvorn_csproj ${PROJECT_SOURCE_DIR}/bindings/dotnet/Talvorn.Net.csproj)
if(EXISTS ${talvorn_csproj})
  file(READ ${talvorn_csproj} talvorn_csproj_text)
  string(REGEX MATCH "<Version>([^<]*)</Version>" match "${talvorn_csproj_text}")
  if(NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
    message(FATAL_ERROR "bindings/dotnet/Talvorn.Net.csproj says version "
                        "\"${CMAKE_MATCH_1}\", the project ${PROJECT_VERSION}")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${talvorn_csproj})
endif()
# A version changed in either file is checked again at the next build.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${PROJECT_SOURCE_DIR}/include/talvorn.h)

set(TALVORN_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/talvorn)

install(TARGETS talvorn EXPORT talvornTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/talvorn.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/README.md
              ${PROJECT_SOURCE_DIR}/CHANGELOG.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(TALVORN_MSVC_IMPORT_LIB "")
if(WIN32)
  install(FILES ${PROJECT_SOURCE_DIR}/exports/TALVORN.def DESTINATION ${CMAKE_INSTALL_LIBDIR})
  # The debug information of the stripped DLL, beside it.
  install(FILES $<TARGET_FILE:talvorn>.debug DESTINATION ${CMAKE_INSTALL_BINDIR})
  # The import library for Microsoft's linker, made by lld-link (see
  # MakeMsvcImportLib.cmake); the DLL itself is the same for every host.
  find_program(TALVORN_LLD_LINK NAMES lld-link lld-link-16 lld-link-15 lld-link-14
               DOC "lld-link, to write TALVORN.lib for Microsoft's linker")
  if(TALVORN_LLD_LINK)
    set(TALVORN_MSVC_IMPORT_LIB ${PROJECT_BINARY_DIR}/TALVORN.lib)
    add_custom_command(OUTPUT ${TALVORN_MSVC_IMPORT_LIB}
      COMMAND ${CMAKE_COMMAND} -DLLD_LINK=${TALVORN_LLD_LINK}
              -DDEF_FILE=${PROJECT_SOURCE_DIR}/exports/TALVORN.def
              -DOUT_LIB=${TALVORN_MSVC_IMPORT_LIB}
              -P ${PROJECT_SOURCE_DIR}/cmake/MakeMsvcImportLib.cmake
      DEPENDS ${PROJECT_SOURCE_DIR}/exports/TALVORN.def
              ${PROJECT_SOURCE_DIR}/cmake/MakeMsvcImportLib.cmake
      COMMENT "Writing TALVORN.lib for Microsoft's linker"
      VERBATIM)
    add_custom_target(talvorn_msvc_import_lib ALL DEPENDS ${TALVORN_MSVC_IMPORT_LIB})
    install(FILES ${TALVORN_MSVC_IMPORT_LIB} DESTINATION ${CMAKE_INSTALL_LIBDIR})
  else()
    message(WARNING "lld-link not found (Debian package lld): the win32 install will lack "
                    "TALVORN.lib, the import library for Microsoft's linker")
  endif()
endif()

# CMake package.
install(EXPORT talvornTargets NAMESPACE talvorn:: DESTINATION ${TALVORN_INSTALL_CMAKEDIR}
        FILE talvornTargets.cmake)
if(TALVORN_MSVC_IMPORT_LIB)
  set(TALVORN_CONFIG_MSVC_LIB "${CMAKE_INSTALL_LIBDIR}/TALVORN.lib")
else()
  set(TALVORN_CONFIG_MSVC_LIB "")
endif()
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/talvornConfig.cmake.in
  ${PROJECT_BINARY_DIR}/package/talvornConfig.cmake
  INSTALL_DESTINATION ${TALVORN_INSTALL_CMAKEDIR})
# SameMajorVersion, and the file also refuses a host of the other pointer
# size: the win32 package is for 32-bit hosts only.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/package/talvornConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/package/talvornConfig.cmake
              ${PROJECT_BINARY_DIR}/package/talvornConfigVersion.cmake
        DESTINATION ${TALVORN_INSTALL_CMAKEDIR})

# pkg-config file. Its prefix is found from its own place.
set(TALVORN_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
if(IS_ABSOLUTE "${TALVORN_PC_DIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  # Directories given absolute: written as they are, not relocatable.
  set(TALVORN_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  set(TALVORN_PC_LIBDIR "${CMAKE_INSTALL_FULL_LIBDIR}")
  set(TALVORN_PC_INCLUDEDIR "${CMAKE_INSTALL_FULL_INCLUDEDIR}")
else()
  # One ".." for every directory between the prefix and the .pc file.
  string(REGEX MATCHALL "[^/]+" pc_dir_parts "${TALVORN_PC_DIR}")
  set(TALVORN_PC_PREFIX "\${pcfiledir}")
  foreach(part IN LISTS pc_dir_parts)
    string(APPEND TALVORN_PC_PREFIX "/..")
  endforeach()
  set(TALVORN_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
  set(TALVORN_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
if(WIN32)
  set(TALVORN_PC_LIBNAME TALVORN)
else()
  set(TALVORN_PC_LIBNAME talvorn)
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/talvorn.pc.in ${PROJECT_BINARY_DIR}/package/talvorn.pc
               @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/package/talvorn.pc DESTINATION ${TALVORN_PC_DIR})

# cpack: a .tar.gz and a .deb of the posix install, a .zip of the win32 one. Like
# `cmake --install`, it packs what the last build made and builds nothing
# itself: without this, cpack first brings the whole tree up to date, which
# would relink programs that ctest may be running at that moment.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
set(CPACK_PACKAGE_NAME talvorn)
set(CPACK_PACKAGE_VENDOR "TALVORN")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Asynchronous IPv4 networking on one I/O completion port")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "the TALVORN developers")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME win32)
else()
  # The .deb installs into /usr: the library under its SONAME, the header,
  # the pkg-config and CMake files and the documents, as the archive has them.
  set(CPACK_GENERATOR TGZ DEB)
  set(CPACK_SYSTEM_NAME linux-${CMAKE_SYSTEM_PROCESSOR})
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION libdevel)
  # Below the summary line, which cpack takes from the summary above.
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
      "A C library of standard-call exports and five callbacks: TCP listeners, outgoing and "
      "adopted TCP connections and UDP endpoints, served by a pool of worker threads. The "
      "package holds the shared library, its header, its pkg-config file and CMake package.")
  string(JOIN "" CPACK_DEBIAN_PACKAGE_DESCRIPTION ${CPACK_DEBIAN_PACKAGE_DESCRIPTION})
  # The package's dependencies are read from the library's own needs.
  find_program(TALVORN_DPKG_SHLIBDEPS dpkg-shlibdeps)
  if(TALVORN_DPKG_SHLIBDEPS)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  else()
    message(STATUS "dpkg-shlibdeps not found (Debian package dpkg-dev): the .deb names no "
                   "dependencies")
  endif()
endif()
set(CPACK_PACKAGE_FILE_NAME talvorn-${PROJECT_VERSION}-${CPACK_SYSTEM_NAME})
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
include(CPack)
