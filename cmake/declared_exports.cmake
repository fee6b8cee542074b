# Writes the name of every function that HEADER declares with VUMO_API to OUT, one a line:
# as a C string literal, or with FORMAT=symbols as the object-file symbol, PREFIX and the name
# (PREFIX is "_" on 32-bit x86, whose C names carry a leading underscore, and empty on x64).
file(READ ${HEADER} text)
string(REGEX REPLACE "/\\*([^*]|\\*+[^*/])*\\*+/" "" text "${text}")  # comments
string(REGEX MATCHALL "\nVUMO_API[^;(]*[ *]([A-Za-z_][A-Za-z0-9_]*)[ \t\n]*\\(" decls "${text}")
set(out "")
foreach(d IN LISTS decls)
  string(REGEX MATCH "([A-Za-z_][A-Za-z0-9_]*)[ \t\n]*\\($" m "${d}")
  if(FORMAT STREQUAL "symbols")
    string(APPEND out "${PREFIX}${CMAKE_MATCH_1}\n")
  else()
    string(APPEND out "\"${CMAKE_MATCH_1}\",\n")
  endif()
endforeach()
file(WRITE ${OUT}.tmp "${out}")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
