# Install rules: the three deliverables, the libraries' public headers, a CMake
# package (find_package(VtxServiceTools) gives vtx::comm and vtx::telvaro) and
# pkg-config files.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# Headers go to include/vtx/ and are included as <vtx/comm.h>, <vtx/telvaro.h>; they
# reach each other relative to their own directory, so consumers put only include/ on
# their path.
set(VTX_INCLUDE_DIR ${CMAKE_INSTALL_INCLUDEDIR}/vtx)
target_include_directories(comm PUBLIC $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)

install(TARGETS vtxload RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS comm telvaro EXPORT VtxServiceToolsTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${PROJECT_SOURCE_DIR}/serial/comm.h
              ${PROJECT_SOURCE_DIR}/devcomm/telvaro.h
              ${PROJECT_SOURCE_DIR}/devcomm/telvaro_export.h
              ${PROJECT_SOURCE_DIR}/devcomm/rng.h
              ${PROJECT_SOURCE_DIR}/devcomm/pgmcomm.h
        DESTINATION ${VTX_INCLUDE_DIR})
# The platform headers a host uses; the platform services behind the libraries
# (clock.h, sleep.h, port_device.h, port_path.h) and their test seams stay inside.
set(VTX_PUBLIC_PLATFORM_HEADERS afxcoll.h afxexcept.h afxtempl.h afxwin.h app.h comm_export.h
    ini_profile_store.h memory_profile_store.h profile_store.h wait_cursor.h)
list(TRANSFORM VTX_PUBLIC_PLATFORM_HEADERS PREPEND ${PROJECT_SOURCE_DIR}/platform/include/platform/)
install(FILES ${VTX_PUBLIC_PLATFORM_HEADERS} DESTINATION ${VTX_INCLUDE_DIR}/platform)

install(EXPORT VtxServiceToolsTargets NAMESPACE vtx::
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/VtxServiceTools)
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/VtxServiceToolsConfig.cmake
     "include(\${CMAKE_CURRENT_LIST_DIR}/VtxServiceToolsTargets.cmake)\n")
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/VtxServiceToolsConfigVersion.cmake
                                 COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/VtxServiceToolsConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/VtxServiceToolsConfigVersion.cmake
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/VtxServiceTools)

# pkg-config files find their prefix from their own place (${pcfiledir}), so that an
# installed tree works wherever it was installed or moved to.
file(RELATIVE_PATH VTX_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" VTX_PC_TO_PREFIX "${VTX_PC_TO_PREFIX}")
foreach(lib comm telvaro)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/${lib}.pc.in ${CMAKE_CURRENT_BINARY_DIR}/${lib}.pc
                 @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${lib}.pc
          DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endforeach()
