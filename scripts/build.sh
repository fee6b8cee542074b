#!/usr/bin/env bash
# Sets up the machine when needed, then configures and builds vumo for each target: i686
# (32-bit x86) under build/, x86_64 (x64) under build-x64/.
#
#   scripts/build.sh [--arch i686|x86_64|all] [NINJA ARGUMENTS...]
#
# --arch picks the targets (default all, in that order); the other arguments go to ninja.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/scripts/arch.sh"
arch_parse "$@"
set -- "${arch_rest[@]+"${arch_rest[@]}"}"

bash "$top/scripts/setup.sh"
# The parser's sources are the same for every target: one copy, in the first build folder.
deps="$top/build/deps"
bash "$top/scripts/http-parser.sh" "$deps"
for arch in "${arch_list[@]}"; do
  dir=$(arch_build_dir "$top" "$arch")
  cmake -S "$top" -B "$dir" -G Ninja \
        -DCMAKE_TOOLCHAIN_FILE="$top/cmake/toolchain-$arch-mingw.cmake" \
        -DVUMO_HTTP_PARSER_DIR="$deps/http-parser-2.9.4" >/dev/null
  ninja -C "$dir" "$@"
done
