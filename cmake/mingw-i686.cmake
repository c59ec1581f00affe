# SPDX-License-Identifier: MIT
# Cross build for 32-bit Windows with Debian's mingw-w64 (posix thread model,
# so that std::thread works in the tests).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(TALVORN_MINGW_TRIPLE i686-w64-mingw32)
set(CMAKE_C_COMPILER ${TALVORN_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TALVORN_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${TALVORN_MINGW_TRIPLE}-windres)
set(CMAKE_OBJDUMP ${TALVORN_MINGW_TRIPLE}-objdump CACHE FILEPATH "objdump of the cross toolchain")

set(CMAKE_FIND_ROOT_PATH /usr/${TALVORN_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Windows programs of this build run under Wine. The top-level CMakeLists.txt
# replaces this with cmake/wine-run.sh, which keeps a quiet Wine prefix inside
# the build tree.
if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
  set(CMAKE_CROSSCOMPILING_EMULATOR wine)
endif()
