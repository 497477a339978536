# Builds for 32-bit x86 on a 64-bit Debian host with multiarch: the field runs the library in a
# 32-bit host process, and this is the nearest build of it that runs here. Needs g++-multilib
# and the :i386 development packages (tools/install-deps-i386.sh).
#   cmake -S . -B build-i386 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-i386-linux-gnu.cmake
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)

set(CMAKE_C_FLAGS_INIT "-m32")
set(CMAKE_CXX_FLAGS_INIT "-m32")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-m32")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-m32")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-m32")

# Not a cross build: the kernel runs i386 programs, so the tests and gtest's discovery run
# them directly. Packages are looked up in the i386 tree; the amd64 tree is ignored so that
# no 64-bit library is picked up and then refused by the linker.
set(CMAKE_IGNORE_PATH /usr/lib/x86_64-linux-gnu /usr/lib/x86_64-linux-gnu/cmake)
# The host's pkg-config reads amd64 .pc files first; these are the i386 ones.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/i386-linux-gnu/pkgconfig:/usr/share/pkgconfig")
