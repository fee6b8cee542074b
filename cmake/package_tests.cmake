# The static library, built and installed from these sources beside the build, works for a
# user's program (the DLL's installation is checked by install_consumer in tests/).
add_test(NAME install_static_consumer
         COMMAND ${CMAKE_COMMAND} -DBUILD=${CMAKE_BINARY_DIR} -DSOURCE=${CMAKE_SOURCE_DIR}
                 -DARCH=${VUMO_ARCH} -DFLAVOR=static -P ${CMAKE_SOURCE_DIR}/cmake/consumer_test.cmake)
set_tests_properties(install_static_consumer PROPERTIES TIMEOUT 300
                     ENVIRONMENT "WINEDEBUG=-all;WINEPREFIX=${CMAKE_BINARY_DIR}/wineprefix")
