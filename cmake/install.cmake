# `cmake --install` lays out, for the DLL build:
#   bin/vumo.dll            stripped; its debug information in bin/vumo.dll.debug, which the
#                           DLL names through a GNU debug link (debuggers look for it beside)
#   lib/libvumo.dll.a       the import library for mingw
#   lib/vumo.lib, vumo.def  an import library for MSVC, and the export list it is made from
# and for the static build (VUMO_STATIC) lib/libvumo.a instead; and for both:
#   include/vumo.h
#   lib/cmake/vumo/         the CMake package: find_package(vumo) gives the target vumo::vumo;
#                           also the toolchain file the library was built with, which
#                           names the architecture (toolchain-i686-mingw.cmake or
#                           toolchain-x86_64-mingw.cmake); one install holds one target
#   lib/pkgconfig/vumo.pc   the pkg-config file (for the static build: `pkg-config --static`)
#   share/doc/vumo/         LICENSE, and LICENSE.http-parser: the library contains http-parser
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

if(VUMO_STATIC)
  install(TARGETS vumo EXPORT vumoTargets
          ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
          PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
else()
  # The DLL as built keeps its debug information (the tests and the build folder's debugging
  # use it); the installed one is its stripped copy, made beside it with the debug file.
  set(VUMO_STRIPPED_DIR ${CMAKE_BINARY_DIR}/stripped)
  add_custom_command(
    OUTPUT ${VUMO_STRIPPED_DIR}/vumo.dll ${VUMO_STRIPPED_DIR}/vumo.dll.debug
    COMMAND ${CMAKE_COMMAND} -E make_directory ${VUMO_STRIPPED_DIR}
    COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE:vumo>
            ${VUMO_STRIPPED_DIR}/vumo.dll.debug
    COMMAND ${CMAKE_OBJCOPY} --strip-debug
            --add-gnu-debuglink=${VUMO_STRIPPED_DIR}/vumo.dll.debug
            $<TARGET_FILE:vumo> ${VUMO_STRIPPED_DIR}/vumo.dll
    DEPENDS vumo
    COMMENT "Splitting the debug information off vumo.dll")
  add_custom_target(vumo_stripped ALL DEPENDS ${VUMO_STRIPPED_DIR}/vumo.dll)

  # The target's own DLL is left out (EXCLUDE_FROM_ALL) so that the stripped copy takes its
  # place; the exported target names bin/vumo.dll all the same.
  install(TARGETS vumo EXPORT vumoTargets
          RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} EXCLUDE_FROM_ALL
          ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
          PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  install(FILES ${VUMO_STRIPPED_DIR}/vumo.dll ${VUMO_STRIPPED_DIR}/vumo.dll.debug
          DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${VUMO_MSVC_LIB} ${VUMO_DEF} DESTINATION ${CMAKE_INSTALL_LIBDIR})
endif()
install(EXPORT vumoTargets NAMESPACE vumo:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/vumo)

configure_package_config_file(cmake/vumoConfig.cmake.in
                              ${CMAKE_BINARY_DIR}/vumoConfig.cmake
                              INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/vumo)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/vumoConfigVersion.cmake
                                 COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_BINARY_DIR}/vumoConfig.cmake ${CMAKE_BINARY_DIR}/vumoConfigVersion.cmake
              ${CMAKE_SOURCE_DIR}/cmake/toolchain-${VUMO_ARCH}-mingw.cmake
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/vumo)

# A static library brings its system libraries and the definition that empties VUMO_API.
if(VUMO_STATIC)
  set(VUMO_PC_CFLAGS " -DVUMO_STATIC")
  list(TRANSFORM VUMO_SYSTEM_LIBS PREPEND "-l" OUTPUT_VARIABLE VUMO_PC_LIBS_PRIVATE)
  list(JOIN VUMO_PC_LIBS_PRIVATE " " VUMO_PC_LIBS_PRIVATE)
else()
  set(VUMO_PC_CFLAGS "")
  set(VUMO_PC_LIBS_PRIVATE "")
endif()
configure_file(cmake/vumo.pc.in ${CMAKE_BINARY_DIR}/vumo.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/vumo.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

install(FILES ${CMAKE_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${VUMO_HTTP_PARSER_DIR}/LICENSE-MIT DESTINATION ${CMAKE_INSTALL_DOCDIR}
        RENAME LICENSE.http-parser)
