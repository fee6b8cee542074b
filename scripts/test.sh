#!/usr/bin/env bash
# Sets up, builds and runs the whole test suite under wine; ends with CTest's summary.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bash "$top/scripts/build.sh"
. "$top/scripts/wine-env.sh" "$top"
cd "$top/build"
status=0
ctest --output-on-failure -j "$(nproc)" "$@" || status=$?
wineserver -k || true
exit $status
