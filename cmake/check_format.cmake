# The sources keep the layout .clang-format gives them. The formatter is the one
# scripts/setup.sh installs (clang-format 14): another version may lay the same code out
# otherwise. Run with cmake -DSOURCE=<top> [-DCLANG_FORMAT=<program>] -P.
if(NOT CLANG_FORMAT)
  find_program(CLANG_FORMAT NAMES clang-format-14 clang-format)
endif()
if(NOT CLANG_FORMAT)
  message(FATAL_ERROR "clang-format 14 is missing (scripts/setup.sh installs it)")
endif()
execute_process(COMMAND ${CLANG_FORMAT} --version OUTPUT_VARIABLE version)
if(NOT version MATCHES "version 14\\.")
  message(FATAL_ERROR "${CLANG_FORMAT} is not clang-format 14: ${version}")
endif()

set(files)
# The public header keeps the C layout of its declarations (`char *p`), which this style
# would turn into the C++ one, so it is left out.
foreach(dir base os lib kernel net xdump init examples tests bench)
  file(GLOB_RECURSE found ${SOURCE}/${dir}/*.c ${SOURCE}/${dir}/*.cc ${SOURCE}/${dir}/*.h)
  list(APPEND files ${found})
endforeach()
list(SORT files)
execute_process(COMMAND ${CLANG_FORMAT} --dry-run -Werror --style=file ${files}
                WORKING_DIRECTORY ${SOURCE} RESULT_VARIABLE status ERROR_VARIABLE out)
if(NOT status EQUAL 0)
  string(REGEX MATCHALL "[^\n]*: error:[^\n]*" where "${out}")
  list(LENGTH where n)
  list(SUBLIST where 0 20 first)
  string(REPLACE ";" "\n" first "${first}")
  message(FATAL_ERROR "${n} places are not laid out as clang-format lays them "
                      "(clang-format -i FILE mends them), among them:\n${first}")
endif()
list(LENGTH files n)
message(STATUS "${n} files laid out as clang-format lays them")
