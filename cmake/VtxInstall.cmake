# Install rules: the programs, the two libraries with their public headers, a CMake
# package (find_package(VtxServiceTools) gives vtx::comm and vtx::telvaro) and
# pkg-config files. Components: vtxload, simulators (with the samples), telvaro (the
# service tool, when it is built), libcomm1, libtelvaro1 (the number is VTX_SOVERSION),
# dev, python.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# Headers go to include/vtx/ and are included as <vtx/comm.h>, <vtx/telvaro.h>; they
# reach each other relative to their own directory, so consumers put only include/ on
# their path.
set(VTX_INCLUDE_DIR ${CMAKE_INSTALL_INCLUDEDIR}/vtx)
target_include_directories(comm PUBLIC $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)

# Run paths: an installed tree finds its own libraries wherever it is installed
# ($ORIGIN-relative, so it can also be moved). An install into a system library
# directory (a distribution package) gets none; the dynamic linker finds them there.
list(FIND CMAKE_CXX_IMPLICIT_LINK_DIRECTORIES "${CMAKE_INSTALL_FULL_LIBDIR}" _vtx_system_libdir)
if(_vtx_system_libdir EQUAL -1)
  file(RELATIVE_PATH _vtx_bin_to_lib /prefix/${CMAKE_INSTALL_BINDIR} /prefix/${CMAKE_INSTALL_LIBDIR})
  set_target_properties(telvaro PROPERTIES INSTALL_RPATH "$ORIGIN")
  foreach(program devsim telvaro_cli)
    if(TARGET ${program})
      set_target_properties(${program} PROPERTIES INSTALL_RPATH "$ORIGIN/${_vtx_bin_to_lib}")
    endif()
  endforeach()
endif()

# The programs are Linux-only (not built on Windows).
if(TARGET vtxload)
  install(TARGETS vtxload RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT vtxload)
  install(TARGETS vtx9sim devsim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT simulators)
  # The samples to try them with: files for vtxload to send to vtx9sim, and a firmware
  # image for telvaro to program into devsim (firmware.bin is what its flash then holds).
  install(FILES ${PROJECT_SOURCE_DIR}/tools/receiver_sim/samples/user.bin
                ${PROJECT_SOURCE_DIR}/tools/receiver_sim/samples/prog.bin
                ${PROJECT_SOURCE_DIR}/tools/receiver_sim/samples/nit.bin
                ${PROJECT_SOURCE_DIR}/tools/device_sim/samples/firmware.hex
                ${PROJECT_SOURCE_DIR}/tools/device_sim/samples/firmware.bin
          DESTINATION ${CMAKE_INSTALL_DATADIR}/vtx/samples COMPONENT simulators)
endif()
if(TARGET telvaro_cli)
  install(TARGETS telvaro_cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT telvaro)
endif()
# On Windows the DLLs go to bin/ and their import libraries to lib/.
install(TARGETS comm EXPORT VtxServiceToolsTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT libcomm${VTX_SOVERSION} NAMELINK_COMPONENT dev
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT libcomm${VTX_SOVERSION}
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
install(TARGETS telvaro EXPORT VtxServiceToolsTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT libtelvaro${VTX_SOVERSION} NAMELINK_COMPONENT dev
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT libtelvaro${VTX_SOVERSION}
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
# ... with the C++ runtime DLLs they were built with beside them.
if(WIN32 AND VTX_MINGW_RUNTIME_DLLS)
  install(FILES ${VTX_MINGW_RUNTIME_DLLS} DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT libcomm${VTX_SOVERSION})
endif()

# The source tree keeps them as they are installed (include/vtx/), so that a consumer
# in the build tree includes them the same way.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/vtx/ DESTINATION ${VTX_INCLUDE_DIR}
        COMPONENT dev FILES_MATCHING PATTERN "*.h")

# CMake package. The targets file finds the prefix from its own place.
set(VTX_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/VtxServiceTools)
install(EXPORT VtxServiceToolsTargets NAMESPACE vtx:: DESTINATION ${VTX_CMAKE_DIR} COMPONENT dev)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/VtxServiceToolsConfig.cmake.in
                              ${CMAKE_CURRENT_BINARY_DIR}/VtxServiceToolsConfig.cmake
                              INSTALL_DESTINATION ${VTX_CMAKE_DIR} NO_SET_AND_CHECK_MACRO)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/VtxServiceToolsConfigVersion.cmake
                                 COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/VtxServiceToolsConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/VtxServiceToolsConfigVersion.cmake
        DESTINATION ${VTX_CMAKE_DIR} COMPONENT dev)

# pkg-config files. Where they land in a system library directory (a distribution
# package, or an install into /usr) they name their prefix plainly, so that pkg-config
# drops the system directories from the flags as it does for every other package;
# anywhere else they find their prefix from their own place (${pcfiledir}), so that the
# tree works wherever it was installed or moved to. The choice is made at install
# time, for the prefix given to cmake --install.
file(RELATIVE_PATH VTX_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" VTX_PC_TO_PREFIX "${VTX_PC_TO_PREFIX}")
set(VTX_PC_PREFIX "@VTX_PC_PREFIX@")  # stays a placeholder until install time
set(_vtx_pc_dir ${CMAKE_CURRENT_BINARY_DIR}/pkgconfig)
foreach(lib comm telvaro)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/${lib}.pc.in ${_vtx_pc_dir}/${lib}.pc.in @ONLY)
endforeach()
install(CODE "set(VTX_PC_DIR \"${_vtx_pc_dir}\")
set(VTX_PC_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
set(VTX_PC_TO_PREFIX \"${VTX_PC_TO_PREFIX}\")
set(VTX_PC_SYSTEM_LIBDIRS \"${CMAKE_CXX_IMPLICIT_LINK_DIRECTORIES}\")
include(\"${PROJECT_SOURCE_DIR}/cmake/VtxPkgConfigFiles.cmake\")"
        COMPONENT dev)
install(FILES ${_vtx_pc_dir}/comm.pc ${_vtx_pc_dir}/telvaro.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)

# The Python package (python/telvaro) where a prefix's PYTHONPATH finds it, Debian's
# layout: PREFIX/lib/python3/dist-packages. Outside the system library directory it
# learns the prefix's library folder from _installed.py (relative, so the tree can move);
# in a system install the dynamic loader finds the library.
set(VTX_PYTHON_INSTALL_DIR "lib/python3/dist-packages"
    CACHE STRING "Where the telvaro Python package is installed, relative to the prefix")
set(_vtx_python_package ${VTX_PYTHON_INSTALL_DIR}/telvaro)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/python/telvaro/ DESTINATION ${_vtx_python_package}
        COMPONENT python FILES_MATCHING PATTERN "*.py" PATTERN "__pycache__" EXCLUDE)
if(WIN32)
  set(_vtx_library_dir ${CMAKE_INSTALL_BINDIR})  # the DLLs
else()
  set(_vtx_library_dir ${CMAKE_INSTALL_LIBDIR})
endif()
if(WIN32 OR _vtx_system_libdir EQUAL -1)
  file(RELATIVE_PATH _vtx_python_to_lib /prefix/${_vtx_python_package} /prefix/${_vtx_library_dir})
  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/python/_installed.py
       "# Written by cmake --install: the library folder, relative to this package.\n"
       "LIBRARY_DIR = \"${_vtx_python_to_lib}\"\n")
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/python/_installed.py
          DESTINATION ${_vtx_python_package} COMPONENT python)
endif()
