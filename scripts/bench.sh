#!/usr/bin/env bash
# Builds and runs every benchmark under wine; each prints vumo's figures, the baseline's and
# the ratio. Pass names to run some: scripts/bench.sh rwlock_bench
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bash "$top/scripts/build.sh"
. "$top/scripts/wine-env.sh" "$top"
cd "$top/build"
if [ $# -gt 0 ]; then benches=("$@"); else benches=($(ls *_bench.exe 2>/dev/null | sed 's/\.exe$//')); fi
for b in "${benches[@]}"; do
  echo "== $b"
  wine "./$b.exe"
done
wineserver -k || true
