# SPDX-License-Identifier: MIT
# Cross build for 32-bit Windows with Debian's MinGW-w64 (g++-mingw-w64-i686,
# its posix-threads variant):
#   cmake -S . -B build/windows32 --toolchain cmake/mingw-w64-i686.cmake
# Tests run under Wine, with its 32-bit loader (Debian's wine32, of the i386
# architecture).
set(CMAKE_SYSTEM_PROCESSOR i686)
set(mingw_triplet i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
