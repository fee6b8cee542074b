#!/usr/bin/env bash
# Sets up the machine when needed, then configures and builds vumo under build/.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bash "$top/scripts/setup.sh"
bash "$top/scripts/http-parser.sh" "$top/build/deps"
cmake -S "$top" -B "$top/build" -G Ninja \
      -DCMAKE_TOOLCHAIN_FILE="$top/cmake/toolchain-i686-mingw.cmake" >/dev/null
ninja -C "$top/build" "$@"
