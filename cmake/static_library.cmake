# VUMO_STATIC: libvumo.a holds the library as one relocatable object, linked from vumo_core
# and the HTTP parser. One object, because nothing refers to the library constructor: in an
# archive of many objects the linker would leave it out, and a program using vumo would run
# without its start-up. Only the names vumo.h declares stay global, so the library's internals
# and the parser's functions cannot clash with a program's own.
set(VUMO_STATIC_OBJECT ${CMAKE_BINARY_DIR}/generated/vumo_static.obj)
set(VUMO_STATIC_KEEP ${CMAKE_BINARY_DIR}/generated/vumo_symbols.txt)
add_custom_command(
  OUTPUT ${VUMO_STATIC_KEEP}
  COMMAND ${CMAKE_COMMAND} -DHEADER=${CMAKE_SOURCE_DIR}/include/vumo.h -DOUT=${VUMO_STATIC_KEEP}
          -DFORMAT=symbols -DPREFIX=${VUMO_SYMBOL_PREFIX} -P ${CMAKE_SOURCE_DIR}/cmake/declared_exports.cmake
  DEPENDS ${CMAKE_SOURCE_DIR}/include/vumo.h ${CMAKE_SOURCE_DIR}/cmake/declared_exports.cmake)
add_custom_command(
  OUTPUT ${VUMO_STATIC_OBJECT}
  COMMAND ${CMAKE_LINKER} -r --whole-archive $<TARGET_FILE:vumo_core>
          $<TARGET_FILE:vumo_http_parser> -o ${VUMO_STATIC_OBJECT}
  COMMAND ${CMAKE_OBJCOPY} --keep-global-symbols=${VUMO_STATIC_KEEP} ${VUMO_STATIC_OBJECT}
  DEPENDS vumo_core vumo_http_parser ${VUMO_STATIC_KEEP}
  COMMENT "Linking the library into one object")
set_source_files_properties(${VUMO_STATIC_OBJECT} PROPERTIES EXTERNAL_OBJECT ON GENERATED ON)
add_library(vumo STATIC ${VUMO_STATIC_OBJECT})
set_target_properties(vumo PROPERTIES LINKER_LANGUAGE C)
target_compile_definitions(vumo INTERFACE VUMO_STATIC)
target_link_libraries(vumo INTERFACE ${VUMO_SYSTEM_LIBS})
