# Cross-build for 64-bit Windows with Debian's mingw-w64 (g++-mingw-w64-x86-64). The
# -posix compilers give std::thread and std::mutex; the default ones do not.
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(VTX_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${VTX_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VTX_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${VTX_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${VTX_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The C++ runtime stays shared (libstdc++-6.dll, libgcc_s_seh-1.dll,
# libwinpthread-1.dll): the exported classes carry standard-library types, so the
# DLLs and their host must use one and the same runtime. The build copies these DLLs
# beside the programs, and the install rules ship them.
set(VTX_MINGW_RUNTIME_DLLS
    /usr/lib/gcc/${VTX_MINGW_TRIPLE}/12-posix/libstdc++-6.dll
    /usr/lib/gcc/${VTX_MINGW_TRIPLE}/12-posix/libgcc_s_seh-1.dll
    /usr/${VTX_MINGW_TRIPLE}/lib/libwinpthread-1.dll)
