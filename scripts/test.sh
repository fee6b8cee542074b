#!/usr/bin/env bash
# Sets up, builds and runs the whole test suite under wine for each target, i686 (in
# build/) and x86_64 (in build-x64/); ends with CTest's summary of each.
#
#   scripts/test.sh [--arch i686|x86_64|all] [CTEST ARGUMENTS...]
#
# --arch picks the targets (default all); the other arguments go to ctest (-R NAME, -j N...).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/scripts/arch.sh"
arch_parse "$@"
set -- "${arch_rest[@]+"${arch_rest[@]}"}"

bash "$top/scripts/build.sh" --arch "$arch_want"
status=0
failed=()
for arch in "${arch_list[@]}"; do
  dir=$(arch_build_dir "$top" "$arch")
  echo "test: $arch ($dir)"
  (
    . "$top/scripts/wine-env.sh" "$top" "$dir"
    cd "$dir"
    rc=0
    ctest --output-on-failure -j "$(nproc)" "$@" || rc=$?
    wineserver -k || true
    exit $rc
  ) || { status=1; failed+=("$arch"); }
done
[ $status -eq 0 ] || echo "test: failures on ${failed[*]}" >&2
exit $status
