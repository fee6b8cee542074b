#!/usr/bin/env bash
# Sets up, builds and runs the demo under wine: its self-test without arguments; arguments
# go to demo.exe (`bash scripts/demo.sh serve --port 8080`, `bash scripts/demo.sh --help`).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bash "$top/scripts/build.sh"
. "$top/scripts/wine-env.sh" "$top"
status=0
wine "$top/build/demo.exe" "$@" || status=$?
wineserver -k || true
exit $status
