# The branch and commit that vumo_get_git_branch and vumo_get_git_commit report, fixed when
# the build is configured. A tree without git reports the commit as seven zeros.
set(VUMO_GIT_BRANCH "release/${PROJECT_VERSION}")
set(VUMO_GIT_COMMIT "0000000")
find_package(Git QUIET)
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --short=7 HEAD
                  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
                  OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE rc ERROR_QUIET)
  if(rc EQUAL 0 AND commit MATCHES "^[0-9a-f]+$")
    string(SUBSTRING "${commit}" 0 7 VUMO_GIT_COMMIT)
  endif()
endif()
configure_file(${CMAKE_SOURCE_DIR}/cmake/git_version.cc.in
               ${CMAKE_BINARY_DIR}/generated/git_version.cc @ONLY)
list(APPEND VUMO_GENERATED_SOURCES ${CMAKE_BINARY_DIR}/generated/git_version.cc)
