# Cross-build for 64-bit Windows with Debian's mingw-w64 compilers.
#
#   cmake -S . -B build-windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
#
# The posix flavour of the compilers is the one whose libstdc++ has
# std::thread, std::mutex and friends (on top of winpthreads); the win32
# flavour lacks them in GCC 12.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(VEXLOGW_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${VEXLOGW_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VEXLOGW_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${VEXLOGW_MINGW_TRIPLET}-windres)

# Look for libraries and headers only in the mingw sysroot, never in the
# build machine's; programs (windres, ccache, python) come from the build
# machine.
set(CMAKE_FIND_ROOT_PATH /usr/${VEXLOGW_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# One self-contained .exe: libstdc++, libgcc and winpthreads linked in, so
# neither a user's machine nor wine needs the mingw DLLs beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
# A release .exe ships without its symbol table (more than half of its size); the
# other build types keep it for gdb under wine.
set(CMAKE_EXE_LINKER_FLAGS_RELEASE_INIT "-s")
