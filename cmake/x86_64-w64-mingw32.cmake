# Cross build for Windows x86-64 with MinGW-w64 (posix threads). The programs link their C and
# C++ runtimes statically, so they run on a plain Windows install (and under Wine) without DLLs
# beside them.
#
#   cmake -S . -B build-windows -G Ninja \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/x86_64-w64-mingw32.cmake \
#     -DHOOK_CHAIN_WINDOWS_DEPS=<prefix holding GoogleTest and SQLite for Windows>
#
# scripts/windows-deps builds that prefix; scripts/windows-suite and scripts/windows-test do all
# of it. A CMAKE_CROSSCOMPILING_EMULATOR given by the caller (for example Wine) is kept.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)

set(mingw_triplet x86_64-w64-mingw32)
find_program(CMAKE_C_COMPILER NAMES ${mingw_triplet}-gcc-posix REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${mingw_triplet}-g++-posix REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${mingw_triplet}-windres)
set(CMAKE_C_COMPILER "${CMAKE_C_COMPILER}" CACHE FILEPATH "MinGW-w64 C compiler (posix threads)")
set(CMAKE_CXX_COMPILER "${CMAKE_CXX_COMPILER}" CACHE FILEPATH
    "MinGW-w64 C++ compiler (posix threads)")

# Static C, C++ and winpthread runtimes.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Libraries come from the MinGW sysroot and from the deps prefix; programs from the host.
# The prefix is handed on to try_compile projects so that checks made there see it too.
set(HOOK_CHAIN_WINDOWS_DEPS "" CACHE PATH
    "Prefix holding the Windows builds of GoogleTest and SQLite")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES HOOK_CHAIN_WINDOWS_DEPS)
set(CMAKE_FIND_ROOT_PATH /usr/${mingw_triplet})
if(HOOK_CHAIN_WINDOWS_DEPS)
  list(PREPEND CMAKE_FIND_ROOT_PATH "${HOOK_CHAIN_WINDOWS_DEPS}")
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
