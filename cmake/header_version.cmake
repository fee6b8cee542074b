# The version is written once, in include/vumo.h (VUMO_VERSION_MAJOR, _MINOR, _PATCH): read
# before project(), so that the project's version, the DLL's version resource and the CMake
# and pkg-config packages all carry the header's numbers.
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/../include/vumo.h vumo_version_lines
     REGEX "^#define VUMO_VERSION_(MAJOR|MINOR|PATCH) +[0-9]+$")
foreach(part MAJOR MINOR PATCH)
  set(vumo_version_${part} "")
  foreach(line IN LISTS vumo_version_lines)
    if(line MATCHES "^#define VUMO_VERSION_${part} +([0-9]+)$")
      set(vumo_version_${part} ${CMAKE_MATCH_1})
    endif()
  endforeach()
  if(vumo_version_${part} STREQUAL "")
    message(FATAL_ERROR "include/vumo.h defines no VUMO_VERSION_${part}")
  endif()
endforeach()
set(VUMO_HEADER_VERSION "${vumo_version_MAJOR}.${vumo_version_MINOR}.${vumo_version_PATCH}")
