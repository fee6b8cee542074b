# http-parser 2.9.4, compiled for the target from the sources that scripts/http-parser.sh
# unpacks into the build folder (the repository holds no copy). It is linked into vumo_core;
# its header is visible to lib/http alone, so no other module depends on its types, and
# vumo.dll exports none of its symbols (the DLL links with --exclude-libs,ALL and the parser
# marks nothing for export).
# Its licence, LICENSE-MIT, is installed with the library, which contains the parser's code.
# A second build (the static one of the consumer test) may use the sources of another.
set(VUMO_HTTP_PARSER_DIR ${CMAKE_BINARY_DIR}/deps/http-parser-2.9.4
    CACHE PATH "The unpacked sources of http-parser 2.9.4")
if(NOT EXISTS ${VUMO_HTTP_PARSER_DIR}/http_parser.c
   OR NOT EXISTS ${VUMO_HTTP_PARSER_DIR}/http_parser.h
   OR NOT EXISTS ${VUMO_HTTP_PARSER_DIR}/LICENSE-MIT)
  message(FATAL_ERROR
          "http-parser 2.9.4 sources missing: no http_parser.c, http_parser.h and LICENSE-MIT in "
          "${VUMO_HTTP_PARSER_DIR}. Run scripts/build.sh, or "
          "`bash scripts/http-parser.sh ${CMAKE_BINARY_DIR}/deps`, then configure again.")
endif()

add_library(vumo_http_parser STATIC ${VUMO_HTTP_PARSER_DIR}/http_parser.c)
# Its header's defaults, stated: strict checks of the protocol's constants and line ends
# (HPE_STRICT; no message after one that closes the connection), headers limited to 80 KiB.
target_compile_definitions(vumo_http_parser PRIVATE HTTP_PARSER_STRICT=1)
# The library's own code generation flags: lib/http compiles its copy of the parser with them,
# and the benchmarks that measure the handle against this build of the parser must compare the
# same parser code (without -fno-strict-aliasing the parser comes out laid out differently,
# some paths faster, some slower).
target_compile_options(vumo_http_parser PRIVATE -O2 -fno-strict-aliasing)

file(GLOB VUMO_HTTP_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/lib/http/*.cc)
set_source_files_properties(${VUMO_HTTP_SOURCES} PROPERTIES
                            INCLUDE_DIRECTORIES ${VUMO_HTTP_PARSER_DIR})

set(VUMO_CORE_DEPS vumo_http_parser)
