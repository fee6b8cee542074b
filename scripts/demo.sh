#!/usr/bin/env bash
# Sets up, builds and runs the demo under wine: its self-test without arguments; arguments
# go to demo.exe (`bash scripts/demo.sh serve --port 8080`, `bash scripts/demo.sh --help`).
# `--arch x86_64` runs the x64 build (default i686). DEMO_BUILD=0 runs what is built, without
# the setup and build steps.
#
# Under wine only SIGINT reaches the program, as a Ctrl-C event; SIGTERM, SIGHUP and SIGQUIT
# end the wine process at once, with no handler run and no summary. So the script passes
# those on as SIGINT and waits for the program, which leaves no orphan, and it ends nothing
# else: other programs running in the same wine prefix keep running.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/scripts/arch.sh"
arch_default=i686
arch_parse "$@"
set -- "${arch_rest[@]+"${arch_rest[@]}"}"
[ ${#arch_list[@]} -eq 1 ] || { echo "demo.sh: --arch names one target" >&2; exit 2; }
build=$(arch_build_dir "$top" "${arch_list[0]}")
[ "${DEMO_BUILD:-1}" = 0 ] || bash "$top/scripts/build.sh" --arch "${arch_list[0]}"
. "$top/scripts/wine-env.sh" "$top" "$build"
"$(arch_wine "${arch_list[0]}")" "$build/demo.exe" "$@" &
pid=$!
trap 'kill -INT "$pid" 2>/dev/null || true' INT TERM HUP QUIT
status=0
while :; do
  wait "$pid" && status=0 || status=$?
  kill -0 "$pid" 2>/dev/null || break # a signal ended the wait, not the program
done
exit $status
