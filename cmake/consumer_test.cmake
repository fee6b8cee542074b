# What a user of an installed vumo does, checked end to end. FLAVOR=shared (the default)
# installs the build BUILD; FLAVOR=static configures and builds the static library from SOURCE
# beside it (without tests) and installs that. Either way the installed tree must hold every
# file a user needs, and examples/consumer, built against it with find_package(vumo) and with
# pkg-config (--static for the static library), and for the DLL also against vumo.lib, must
# run under wine and find the header, the package and the DLL at the same version.
# ARCH (i686 or x86_64) is the build's target: its toolchain file names the compilers and
# tools, and the install must name it (the toolchain file, the package's pkg-config text).
# Run with cmake -DBUILD=<build folder> -DSOURCE=<top> -DARCH=<arch> [-DFLAVOR=static] -P.
if(NOT FLAVOR)
  set(FLAVOR shared)
endif()
if(NOT ARCH)
  set(ARCH i686)
endif()
set(toolchain toolchain-${ARCH}-mingw.cmake)
include(${SOURCE}/cmake/${toolchain})  # the compilers, by name
string(REGEX REPLACE "gcc-posix$" "" tools ${CMAKE_C_COMPILER})  # <triplet>-
find_program(OBJDUMP ${tools}objdump REQUIRED)
find_program(NM ${tools}nm REQUIRED)
if(ARCH STREQUAL "i686")
  set(symbol_prefix "_")  # 32-bit x86 C names carry a leading underscore
else()
  set(symbol_prefix "")
endif()
find_program(PKG_CONFIG pkg-config REQUIRED)

set(top ${BUILD}/consumer-test/${FLAVOR})
set(prefix ${top}/install)
file(REMOVE_RECURSE ${top})

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed: ${ARGN}\n${out}\n${err}")
  endif()
  set(out "${out}" PARENT_SCOPE)
endfunction()

# Runs a consumer program in its own folder and checks what it prints.
function(run_consumer exe)
  run(${CMAKE_CROSSCOMPILING_EMULATOR} ${exe})
  if(NOT out MATCHES "vumo release/[0-9.]+ \\([0-9a-f]+\\) on [0-9]+ processors\n"
     OR NOT out MATCHES "worker queue: 40 \\+ 2 = 42\n"
     OR NOT out MATCHES "header [0-9]+\\.[0-9]+\\.[0-9]+, package [0-9.]+.*: agree\n")
    message(FATAL_ERROR "unexpected output of ${exe}: ${out}")
  endif()
  string(REPLACE "\n" " | " line "${out}")
  message(STATUS "${exe}: ${line}")
endfunction()

function(expect_files)
  foreach(f IN LISTS ARGN)
    if(NOT EXISTS ${prefix}/${f})
      message(FATAL_ERROR "not installed: ${f}")
    endif()
  endforeach()
endfunction()

set(common include/vumo.h lib/pkgconfig/vumo.pc lib/cmake/vumo/vumoConfig.cmake
    lib/cmake/vumo/vumoConfigVersion.cmake lib/cmake/vumo/${toolchain}
    share/doc/vumo/LICENSE share/doc/vumo/LICENSE.http-parser)

if(FLAVOR STREQUAL "static")
  load_cache(${BUILD} READ_WITH_PREFIX "" VUMO_HTTP_PARSER_DIR)
  set(lbuild ${top}/library)
  run(${CMAKE_COMMAND} -S ${SOURCE} -B ${lbuild} -G Ninja
      -DCMAKE_TOOLCHAIN_FILE=${SOURCE}/cmake/${toolchain}
      -DVUMO_STATIC=ON -DBUILD_TESTING=OFF -DVUMO_HTTP_PARSER_DIR=${VUMO_HTTP_PARSER_DIR})
  run(${CMAKE_COMMAND} --build ${lbuild} --target vumo)
  run(${CMAKE_COMMAND} --install ${lbuild} --prefix ${prefix})
  expect_files(lib/libvumo.a ${common})
  if(EXISTS ${prefix}/bin/vumo.dll)
    message(FATAL_ERROR "the static build installed vumo.dll")
  endif()
  # Only what vumo.h declares is global: the internals and the parser stay inside.
  run(${NM} -g --defined-only ${prefix}/lib/libvumo.a)
  string(REGEX MATCHALL "\n[0-9a-f]+ [A-Z] [^\n]+" globals "\n${out}")
  foreach(g IN LISTS globals)
    if(NOT g MATCHES " ${symbol_prefix}(vumo_[a-z0-9_]+|syslog|vsyslog)$")
      string(STRIP "${g}" g)
      message(FATAL_ERROR "libvumo.a makes global a name vumo.h does not declare: ${g}")
    endif()
  endforeach()
else()
  run(${CMAKE_COMMAND} --install ${BUILD} --prefix ${prefix})
  expect_files(bin/vumo.dll bin/vumo.dll.debug lib/libvumo.dll.a lib/vumo.lib lib/vumo.def
               ${common})
  # The DLL is stripped and names its debug file, which holds the debug information.
  # The DLL is built for the target: pei-i386 or pei-x86-64.
  run(${OBJDUMP} -f ${prefix}/bin/vumo.dll)
  if(ARCH STREQUAL "i686")
    set(format "pei-i386")
  else()
    set(format "pei-x86-64")
  endif()
  if(NOT out MATCHES "file format ${format}\n")
    message(FATAL_ERROR "bin/vumo.dll is not ${format}:\n${out}")
  endif()
  run(${OBJDUMP} -h ${prefix}/bin/vumo.dll)
  if(out MATCHES "\\.debug_" OR NOT out MATCHES "\\.gnu_debuglink")
    message(FATAL_ERROR "bin/vumo.dll is not stripped with a debug link:\n${out}")
  endif()
  # vumo exports functions only: each needs its call stub in vumo.lib, which DATA would drop.
  file(READ ${prefix}/lib/vumo.def def)
  if(def MATCHES " DATA" OR NOT def MATCHES "\n  vumo_log\n")
    message(FATAL_ERROR "lib/vumo.def lists data, or not vumo_log:\n${def}")
  endif()
  run(${OBJDUMP} -h ${prefix}/bin/vumo.dll.debug)
  if(NOT out MATCHES "\\.debug_info")
    message(FATAL_ERROR "bin/vumo.dll.debug holds no debug information:\n${out}")
  endif()
endif()

# find_package(vumo), configured with the installed toolchain file.
set(cbuild ${top}/cmake)
run(${CMAKE_COMMAND} -S ${SOURCE}/examples/consumer -B ${cbuild} -G Ninja
    -DCMAKE_TOOLCHAIN_FILE=${prefix}/lib/cmake/vumo/${toolchain}
    -DCMAKE_PREFIX_PATH=${prefix})
run(${CMAKE_COMMAND} --build ${cbuild})

# pkg-config, seeing only the installed vumo.pc.
set(ENV{PKG_CONFIG_LIBDIR} ${prefix}/lib/pkgconfig)
unset(ENV{PKG_CONFIG_PATH})
if(FLAVOR STREQUAL "static")
  set(pc_static --static)
endif()
run(${PKG_CONFIG} --variable=arch vumo)
string(STRIP "${out}" pc_arch)
if(NOT pc_arch STREQUAL ARCH)
  message(FATAL_ERROR "vumo.pc names the architecture '${pc_arch}', not ${ARCH}")
endif()
run(${PKG_CONFIG} --modversion vumo)
string(STRIP "${out}" pc_version)
run(${PKG_CONFIG} ${pc_static} --cflags --libs vumo)
separate_arguments(pc_flags UNIX_COMMAND "${out}")
file(MAKE_DIRECTORY ${top}/pkg-config)
run(${CMAKE_C_COMPILER} ${SOURCE}/examples/consumer/main.c ${pc_flags} -lversion -static
    "-DVUMO_PACKAGE_VERSION=\"${pc_version}\"" -o ${top}/pkg-config/consumer.exe)
set(programs ${cbuild}/consumer.exe ${top}/pkg-config/consumer.exe)

if(FLAVOR STREQUAL "shared")
  # The MSVC import library links as well as the mingw one.
  file(MAKE_DIRECTORY ${top}/msvc-lib)
  file(STRINGS ${prefix}/lib/cmake/vumo/vumoConfigVersion.cmake version_line
       REGEX "^set\\(PACKAGE_VERSION \"")
  string(REGEX REPLACE ".*\"(.*)\".*" "\\1" package_version "${version_line}")
  run(${CMAKE_C_COMPILER} ${SOURCE}/examples/consumer/main.c -I${prefix}/include
      ${prefix}/lib/vumo.lib -lversion -static
      "-DVUMO_PACKAGE_VERSION=\"${package_version}\"" -o ${top}/msvc-lib/consumer.exe)
  list(APPEND programs ${top}/msvc-lib/consumer.exe)
  foreach(p IN LISTS programs)
    get_filename_component(dir ${p} DIRECTORY)
    file(COPY ${prefix}/bin/vumo.dll DESTINATION ${dir})
  endforeach()
endif()
foreach(p IN LISTS programs)
  run_consumer(${p})
endforeach()
