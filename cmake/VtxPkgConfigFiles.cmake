# Run by cmake --install (see VtxInstall.cmake): writes comm.pc and telvaro.pc for the
# prefix being installed to. In a system library directory the prefix is named as a
# plain path, without "..", so that pkg-config recognises and drops the system
# directories; elsewhere it is ${pcfiledir}-relative and the tree can move.
# In: VTX_PC_DIR (the .pc.in files, the .pc files go beside them), VTX_PC_LIBDIR,
# VTX_PC_TO_PREFIX, VTX_PC_SYSTEM_LIBDIRS.
cmake_policy(VERSION 3.25)  # the install script sets none; include() scopes this
cmake_path(SET _prefix NORMALIZE "${CMAKE_INSTALL_PREFIX}")
string(REGEX REPLACE "(.)/$" "\\1" _prefix "${_prefix}")
cmake_path(SET _libdir NORMALIZE "${_prefix}/${VTX_PC_LIBDIR}")
string(REGEX REPLACE "(.)/$" "\\1" _libdir "${_libdir}")
if(_libdir IN_LIST VTX_PC_SYSTEM_LIBDIRS)
  set(VTX_PC_PREFIX "${_prefix}")
else()
  set(VTX_PC_PREFIX "\${pcfiledir}/${VTX_PC_TO_PREFIX}")
endif()
foreach(_lib comm telvaro)
  configure_file("${VTX_PC_DIR}/${_lib}.pc.in" "${VTX_PC_DIR}/${_lib}.pc" @ONLY)
endforeach()
