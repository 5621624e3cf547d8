# Cross-compiles for 64-bit Windows with Debian's MinGW-w64 compilers, the
# variant with POSIX threads (std::thread and std::mutex need it).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(ZOK_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${ZOK_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ZOK_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${ZOK_MINGW_TRIPLET}-windres)

# Libraries and headers come from the MinGW tree and the cross-built cache
# only, never from the build machine's /usr; programs do come from there.
list(APPEND CMAKE_FIND_ROOT_PATH /usr/${ZOK_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The libgcc, libstdc++ and winpthread DLLs would otherwise have to travel
# beside every executable.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
