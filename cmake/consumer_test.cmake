# Installs the build into a scratch prefix, builds examples/consumer against it with
# find_package(vumo), and runs the program: what a user of an installed vumo does.
set(prefix ${BUILD}/consumer-test/install)
set(cbuild ${BUILD}/consumer-test/build)
file(REMOVE_RECURSE ${BUILD}/consumer-test)
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed: ${ARGN}\n${out}\n${err}")
  endif()
  set(out "${out}" PARENT_SCOPE)
endfunction()
run(${CMAKE_COMMAND} --install ${BUILD} --prefix ${prefix})
foreach(f bin/vumo.dll lib/libvumo.dll.a include/vumo.h lib/pkgconfig/vumo.pc
          lib/cmake/vumo/vumoConfig.cmake)
  if(NOT EXISTS ${prefix}/${f})
    message(FATAL_ERROR "not installed: ${f}")
  endif()
endforeach()
run(${CMAKE_COMMAND} -S ${SOURCE}/examples/consumer -B ${cbuild} -G Ninja
    -DCMAKE_TOOLCHAIN_FILE=${SOURCE}/cmake/toolchain-i686-mingw.cmake
    -DCMAKE_PREFIX_PATH=${prefix})
run(${CMAKE_COMMAND} --build ${cbuild})
file(COPY ${prefix}/bin/vumo.dll DESTINATION ${cbuild})
run(wine ${cbuild}/consumer.exe)
if(NOT out MATCHES "vumo release/[0-9.]+ \\([0-9a-f]+\\) on [0-9]+ processors")
  message(FATAL_ERROR "unexpected output: ${out}")
endif()
message(STATUS "consumer: ${out}")
