#!/usr/bin/env bash
# Tries `demo serve` (under wine) the way hostile peers would, with the clients of
# bench/hostile/hostile.py running natively on this machine over loopback, one fresh server
# per check, and prints a table of the verdicts; non-zero exit when a check fails.
#
#   scripts/hostile.sh [options] [CHECK...]
#
# CHECK is pipeline-noread, request-noread or many-idle; all three by default, in that order.
#   pipeline-noread  K attackers pipeline GETs of a 1 MiB file and never read, for D s, while
#                    a victim asks every 100 ms; passes when the server grows by at most
#                    --max-growth MiB, the victim gets every answer, the attackers' requests
#                    are pushed back (--max-sent) and the memory comes back within
#                    --return-within MiB of where it was.
#   request-noread   N clients send one GET of an 8 MiB file each and never read; passes when
#                    the server closes all of them within the write-stall time plus a margin.
#   many-idle        C keep-alive connections, one request each, held idle; passes when all
#                    are reached and answered with no error (and, with --max-per-conn, when
#                    each costs the server at most that many KiB).
#
# Options; each has an environment variable of the same name in capitals, HOSTILE_ before it
# (--attackers is HOSTILE_ATTACKERS), which the option overrides:
#   --build DIR          the build to try (default build/); --no-build skips building it
#   --prefix DIR         the wine prefix (default build/hostile/wineprefix, made here on first
#                        use; only a prefix made here is ever restarted by this script)
#   --attackers K (4)  --duration S (30)  --max-growth MIB (64)  --return-within MIB (16)
#   --settle S (10)      seconds the memory has to come back after the attack
#   --max-sent MIB (64): requests each attacker may get into the server; beyond it the
#                        server reads on instead of pushing back
#   --abort-growth MIB (1024): growth that ends the attack early, the verdict being clear
#                        by then (0: never; a 32-bit server then runs out of room)
#   --clients N (300)  --stall MS (5000): the server's write-stall time, given to it as
#                        --stall when it has that option  --within S (stall + 15)
#   --connections C (10000)  --rate R (2000 connections/s)  --max-per-conn KIB (16; 0 only
#                        reports)  --nofile N (C + 2000): the open-file limit for all of it
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)

# The settings: defaults, then the environment, then the options.
declare -A set_=(
  [build]="$top/build" [prefix]="" [no_build]=0
  [attackers]=4 [duration]=30 [max_growth]=64 [return_within]=16 [settle]=10 [abort_growth]=1024
  [max_sent]=64
  [clients]=300 [stall]=5000 [within]=""
  [connections]=10000 [rate]=2000 [max_per_conn]=16 [nofile]=""
)
for key in "${!set_[@]}"; do
  var="HOSTILE_${key^^}"
  [ -n "${!var:-}" ] && set_[$key]=${!var}
done
checks=()
while [ $# -gt 0 ]; do
  case $1 in
    --no-build) set_[no_build]=1 ;;
    --help|-h) sed -n '2,/^set -uo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    --*)
      key=${1#--}
      key=${key//-/_}
      [ -n "${set_[$key]+x}" ] && [ $# -ge 2 ] || { echo "hostile: bad option $1" >&2; exit 2; }
      set_[$key]=$2
      shift ;;
    pipeline-noread|request-noread|many-idle) checks+=("$1") ;;
    *) echo "hostile: unknown check $1" >&2; exit 2 ;;
  esac
  shift
done
[ ${#checks[@]} -gt 0 ] || checks=(pipeline-noread request-noread many-idle)
build=$(cd "${set_[build]}" 2>/dev/null && pwd) || { echo "hostile: no build ${set_[build]}" >&2; exit 2; }
[ -n "${set_[within]}" ] || set_[within]=$((set_[stall] / 1000 + 15))
[ -n "${set_[nofile]}" ] || set_[nofile]=$((set_[connections] + 2000))

say() { printf 'hostile: %s\n' "$*"; }

if [ "${set_[no_build]}" = 0 ]; then
  bash "$top/scripts/build.sh" -j6 >&2 || exit 2
fi
[ -f "$build/demo.exe" ] || { say "no $build/demo.exe"; exit 2; }

work="$build/hostile"
results="$work/results"
rm -rf "$results"
mkdir -p "$results"

# The files served: the sample index for the victim, 1 MiB for the pipeline and 8 MiB (more
# than the system's socket buffers take) for the clients that never read.
site="$work/site"
mkdir -p "$site"
cp "$top/examples/site/index.html" "$site/index.html"
[ "$(stat -c %s "$site/big.bin" 2>/dev/null)" = 1048576 ] || head -c 1048576 /dev/urandom >"$site/big.bin"
[ "$(stat -c %s "$site/huge.bin" 2>/dev/null)" = 8388608 ] || head -c 8388608 /dev/urandom >"$site/huge.bin"
site_win="Z:${site//\//\\}" # wine's Z: is the root of this machine

# Every socket is a descriptor in the server's process and in the wine server: both must be
# started under the raised limit, which they inherit from here.
nofile=${set_[nofile]}
if [ "$(ulimit -Hn)" != unlimited ] && [ "$(ulimit -Hn)" -lt "$nofile" ]; then
  ulimit -Hn "$nofile" 2>/dev/null || nofile=$(ulimit -Hn)
fi
[ "$(ulimit -Sn)" != unlimited ] && [ "$(ulimit -Sn)" -lt "$nofile" ] && ulimit -Sn "$nofile"

export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
own_prefix=0
if [ -n "${set_[prefix]}" ]; then
  export WINEPREFIX=${set_[prefix]}
else
  export WINEPREFIX="$work/wineprefix"
  own_prefix=1
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    say "creating the wine prefix $WINEPREFIX"
    wineboot -i >/dev/null 2>&1 </dev/null
    wineserver -w
  fi
fi

# The wine server of our prefix: the one working in the folder named after the prefix's
# device and inode. Empty when none runs.
wineserver_pid() {
  local tag p
  tag=$(stat -c 'server-%D-' "$WINEPREFIX")$(printf '%x' "$(stat -c %i "$WINEPREFIX")")
  for p in $(pgrep -x wineserver64; pgrep -x wineserver); do
    [[ $(readlink "/proc/$p/cwd" 2>/dev/null) == */"$tag" ]] && { echo "$p"; return; }
  done
}
ws=$(wineserver_pid)
if [ -n "$ws" ] && [ "$(awk '/open files/ {print $4}' "/proc/$ws/limits")" -lt "$nofile" ]; then
  if [ $own_prefix = 1 ]; then
    say "restarting the wine server of $WINEPREFIX under the open-file limit $nofile"
    wineserver -k
    wineserver -w
  else
    say "warning: the wine server of $WINEPREFIX runs with fewer than $nofile descriptors"
  fi
fi

# What this demo offers: a write-stall time and a connection limit are given when it has them.
help=$("${WINE:-wine}" "$build/demo.exe" --help 2>&1 </dev/null)
has() { grep -q -- "$1 " <<<"$help"; }

server_pid=
server_out=
tool_pid=
cleanup() {
  [ -n "$tool_pid" ] && kill "$tool_pid" 2>/dev/null
  [ -n "$server_pid" ] && kill -KILL "$server_pid" 2>/dev/null
  [ -n "$server_out" ] && rm -f "$server_out"
}
trap cleanup EXIT
trap 'exit 130' INT TERM # through the EXIT trap, which ends what this script started

# start_server NAME ARGS...: `demo serve` on a free port with ARGS; sets server_pid and
# port, its output going to $results/NAME.server.txt. The first line is the address.
start_server() {
  local name=$1 line
  shift
  server_out=$(mktemp -u "$work/out.XXXXXX")
  mkfifo "$server_out"
  "${WINE:-wine}" "$build/demo.exe" serve --port 0 --root "$site_win" "$@" \
    >"$server_out" 2>"$results/$name.server-err.txt" </dev/null &
  server_pid=$!
  exec 3<"$server_out"
  port=
  if IFS= read -r -t 60 line <&3; then
    echo "$line" >"$results/$name.server.txt"
    port=$(sed -n 's|.*http://127\.0\.0\.1:\([0-9]*\)/.*|\1|p' <<<"$line")
  fi
  cat <&3 >>"$results/$name.server.txt" &
  exec 3<&-
  rm -f "$server_out"
  server_out=
  [ -n "$port" ]
}

# stop_server: SIGINT, then KILL after 30 s; sets server_status (the exit status, "killed"
# when it had to be ended, "died" when it was gone before).
stop_server() {
  if kill -0 "$server_pid" 2>/dev/null; then
    kill -INT "$server_pid"
    timeout 30 tail --pid="$server_pid" -f /dev/null
    if kill -0 "$server_pid" 2>/dev/null; then
      kill -KILL "$server_pid"
      wait "$server_pid" 2>/dev/null
      server_status=killed
    else
      wait "$server_pid"
      server_status=$?
    fi
  else
    wait "$server_pid"
    server_status="died($?)"
  fi
  server_pid=
  wait # the reader of its output
}

declare -A verdict figures
failed=0

for check in "${checks[@]}"; do
  args=()
  case $check in
    pipeline-noread)
      bound=$((set_[duration] + set_[settle] + 60))
      tool=(pipeline-noread --attackers "${set_[attackers]}" --duration "${set_[duration]}"
            --path /big.bin --victim-path /index.html --victim-file "$site/index.html"
            --max-growth "${set_[max_growth]}" --return-within "${set_[return_within]}"
            --settle "${set_[settle]}" --abort-growth "${set_[abort_growth]}"
            --max-sent "${set_[max_sent]}") ;;
    request-noread)
      # Only the write-stall time may close these: the idle time is set far beyond it.
      args=(--idle 3600000)
      has --stall && args+=(--stall "${set_[stall]}")
      has --limit && args+=(--limit $((set_[clients] + 100)))
      bound=$((set_[within] + 60))
      tool=(request-noread --clients "${set_[clients]}" --path /huge.bin
            --within "${set_[within]}") ;;
    many-idle)
      args=(--idle 3600000)
      has --limit && args+=(--limit $((set_[connections] + 100)))
      bound=$((set_[connections] / set_[rate] * 2 + 120))
      tool=(many-idle --connections "${set_[connections]}" --rate "${set_[rate]}"
            --path /index.html --max-per-conn "${set_[max_per_conn]}") ;;
  esac
  say "== $check: demo serve ${args[*]}"
  if ! start_server "$check" "${args[@]}"; then
    say "the server did not start"
    cat "$results/$check.server-err.txt"
    verdict[$check]=ERROR
    failed=1
    stop_server
    continue
  fi
  ws=$(wineserver_pid)
  timeout --kill-after=5 "$bound" \
    python3 "$top/bench/hostile/hostile.py" "${tool[@]}" --port "$port" --pid "$server_pid" \
      ${ws:+--wineserver-pid "$ws"} > >(tee "$results/$check.txt") &
  tool_pid=$!
  wait "$tool_pid"
  status=$?
  tool_pid=
  stop_server
  line=$(grep '^result ' "$results/$check.txt" | tail -1)
  figures[$check]="${line#result $check * } server=$server_status"
  if [ $status -eq 0 ] && [ "$server_status" = 0 ]; then
    verdict[$check]=PASS
  elif [ $status -le 1 ] && [ -n "$line" ]; then
    verdict[$check]=FAIL
  else
    verdict[$check]=ERROR # the tool could not run or was cut
  fi
  [ "${verdict[$check]}" = PASS ] || failed=1
  sed -n '/^stopping on/,$p' "$results/$check.server.txt" | sed 's/^/  | /'
done

say "== summary (output in $results)"
printf 'hostile: %-16s %-7s %s\n' check verdict figures
for check in "${checks[@]}"; do
  printf 'hostile: %-16s %-7s %s\n' "$check" "${verdict[$check]}" "${figures[$check]:-}"
done
exit $failed
