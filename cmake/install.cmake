# `cmake --install` lays out bin/vumo.dll, lib/libvumo.dll.a, include/vumo.h, a CMake package
# (find_package(vumo) gives the target vumo::vumo) and a pkg-config file.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

install(TARGETS vumo EXPORT vumoTargets
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT vumoTargets NAMESPACE vumo:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/vumo)

configure_package_config_file(cmake/vumoConfig.cmake.in
                              ${CMAKE_BINARY_DIR}/vumoConfig.cmake
                              INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/vumo)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/vumoConfigVersion.cmake
                                 COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_BINARY_DIR}/vumoConfig.cmake ${CMAKE_BINARY_DIR}/vumoConfigVersion.cmake
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/vumo)

configure_file(cmake/vumo.pc.in ${CMAKE_BINARY_DIR}/vumo.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/vumo.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
