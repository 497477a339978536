# Cross-builds for 64-bit Windows with Debian's mingw-w64 (g++-mingw-w64-x86-64-posix), for the
# hosts shipped as 64-bit Windows programs beside the 32-bit ones. Qt Core, libcurl, GoogleTest
# and cpp-httplib built for it come from ORBELREPORT_WINDOWS_ARCH=x86_64
# tools/install-deps-windows.sh, whose prefixes go in CMAKE_PREFIX_PATH; the programs run under
# 64-bit Wine (ORBELREPORT_WINDOWS_ARCH=x86_64 tools/test-windows.sh).
#   cmake -S . -B build-windows-x86_64 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-x86_64-w64-mingw32.cmake \
#       -DCMAKE_PREFIX_PATH="<qt>;<curl>;<googletest>;<cpp-httplib>"
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)

# The posix flavour: its std::thread and std::mutex are what the library and tests use.
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

# Libraries, headers and packages only from the cross tree and the prefixes built for it, so
# that nothing of the Linux system is picked up; build tools (moc) run from anywhere.
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 ${CMAKE_PREFIX_PATH})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config reads only the prefixes' .pc files (cpp-httplib's), never the system's.
set(_orbel_pc_dirs "")
foreach(_orbel_prefix IN LISTS CMAKE_PREFIX_PATH)
    list(APPEND _orbel_pc_dirs "${_orbel_prefix}/lib/pkgconfig")
endforeach()
string(REPLACE ";" ":" _orbel_pc_dirs "${_orbel_pc_dirs}")
set(ENV{PKG_CONFIG_LIBDIR} "${_orbel_pc_dirs}")
set(ENV{PKG_CONFIG_PATH} "")

# Test programs and gtest's discovery run through 64-bit Wine (tools/test-windows.sh sets its
# environment: WINEPREFIX, WINEPATH to the DLLs).
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
