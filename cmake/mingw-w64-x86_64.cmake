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
set(VTX_MINGW_RUNTIME_DLLS)
foreach(dll libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${dll}
                  OUTPUT_VARIABLE _vtx_dll OUTPUT_STRIP_TRAILING_WHITESPACE)
  get_filename_component(_vtx_dll "${_vtx_dll}" ABSOLUTE)
  if(NOT EXISTS "${_vtx_dll}")
    message(FATAL_ERROR "${CMAKE_CXX_COMPILER} does not find ${dll}")
  endif()
  list(APPEND VTX_MINGW_RUNTIME_DLLS ${_vtx_dll})
endforeach()
