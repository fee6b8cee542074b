# vumo.lib, an import library for MSVC's linker, made from the DLL's export table: vumo.def
# lists every exported name (data marked DATA) and dlltool turns it into the library. Both
# are installed in lib/ beside the mingw import library libvumo.dll.a.
set(VUMO_DEF ${CMAKE_BINARY_DIR}/vumo.def)
set(VUMO_MSVC_LIB ${CMAKE_BINARY_DIR}/vumo.lib)
add_custom_command(
  OUTPUT ${VUMO_DEF} ${VUMO_MSVC_LIB}
  COMMAND ${CMAKE_COMMAND} -DDLL=$<TARGET_FILE:vumo> -DOBJDUMP=${CMAKE_OBJDUMP}
          -DDLLTOOL=${CMAKE_DLLTOOL} -DDEF=${VUMO_DEF} -DLIB=${VUMO_MSVC_LIB}
          -P ${CMAKE_SOURCE_DIR}/cmake/make_import_library.cmake
  DEPENDS vumo ${CMAKE_SOURCE_DIR}/cmake/make_import_library.cmake
  COMMENT "Making vumo.lib from the exports of vumo.dll")
add_custom_target(vumo_msvc_lib ALL DEPENDS ${VUMO_MSVC_LIB})
