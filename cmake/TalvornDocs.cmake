# SPDX-License-Identifier: MIT
#
# Target "docs": the API reference of include/talvorn.h by Doxygen (Debian
# package doxygen), as HTML (<build>/docs/html/index.html) and man pages
# (<build>/docs/man/man3/). Any Doxygen warning fails the target, so the
# reference cannot fall behind the header.
include_guard(GLOBAL)

find_program(TALVORN_DOXYGEN NAMES doxygen DOC "doxygen, for the API reference (target docs)")
if(NOT TALVORN_DOXYGEN)
  return()
endif()

set(TALVORN_DOCS_DIR ${PROJECT_BINARY_DIR}/docs)
configure_file(${PROJECT_SOURCE_DIR}/docs/Doxyfile.in ${TALVORN_DOCS_DIR}/Doxyfile @ONLY)
add_custom_command(OUTPUT ${TALVORN_DOCS_DIR}/html/index.html
  # A stale output of an earlier run must not hide this run's result.
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${TALVORN_DOCS_DIR}/html ${TALVORN_DOCS_DIR}/man
  COMMAND ${TALVORN_DOXYGEN} ${TALVORN_DOCS_DIR}/Doxyfile
  DEPENDS ${PROJECT_SOURCE_DIR}/include/talvorn.h ${PROJECT_SOURCE_DIR}/docs/mainpage.md
          ${PROJECT_SOURCE_DIR}/docs/groups.dox ${PROJECT_SOURCE_DIR}/docs/Doxyfile.in
          ${PROJECT_SOURCE_DIR}/README.md
  WORKING_DIRECTORY ${TALVORN_DOCS_DIR}
  COMMENT "Writing the API reference (warnings in ${TALVORN_DOCS_DIR}/warnings.log)"
  VERBATIM)
add_custom_target(docs DEPENDS ${TALVORN_DOCS_DIR}/html/index.html)
