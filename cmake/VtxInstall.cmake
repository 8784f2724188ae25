# Install rules: the three deliverables, the libraries' public headers, a CMake
# package (find_package(VtxServiceTools) gives vtx::comm and vtx::telvaro) and
# pkg-config files.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(VTX_INCLUDE_DIR ${CMAKE_INSTALL_INCLUDEDIR}/vtx)
target_include_directories(comm PUBLIC $<INSTALL_INTERFACE:${VTX_INCLUDE_DIR}>)

install(TARGETS vtxload RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS comm telvaro EXPORT VtxServiceToolsTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${PROJECT_SOURCE_DIR}/serial/comm.h
              ${PROJECT_SOURCE_DIR}/devcomm/telvaro.h
              ${PROJECT_SOURCE_DIR}/devcomm/rng.h
              ${PROJECT_SOURCE_DIR}/devcomm/pgmcomm.h
        DESTINATION ${VTX_INCLUDE_DIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/platform/include/platform
        DESTINATION ${VTX_INCLUDE_DIR} FILES_MATCHING PATTERN "*.h")

install(EXPORT VtxServiceToolsTargets NAMESPACE vtx::
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/VtxServiceTools)
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/VtxServiceToolsConfig.cmake
     "include(\${CMAKE_CURRENT_LIST_DIR}/VtxServiceToolsTargets.cmake)\n")
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/VtxServiceToolsConfigVersion.cmake
                                 COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/VtxServiceToolsConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/VtxServiceToolsConfigVersion.cmake
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/VtxServiceTools)

foreach(lib comm telvaro)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/${lib}.pc.in ${CMAKE_CURRENT_BINARY_DIR}/${lib}.pc
                 @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${lib}.pc
          DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endforeach()
