#!/usr/bin/env bash
# Measures the demo's HTTP service against two baselines under wine, several rounds, and
# prints one table: per figure the median requests/s of the demo and of the baseline, the
# median ratio of the rounds, their range, the target and whether the median meets it; then
# per server the CPU it spent per request, its own and the wine server's.
#
#   scripts/http-bench.sh [-n ROUNDS] [-d SECONDS] [-s]
#
# Servers, each on its own port of 127.0.0.1, serving build/http-bench/site:
#   demo          build/demo.exe serve, its default mode
#   demo-no-task  the same with --no-task
#   raw           bench/http_server: 4 threads on one completion port, AcceptEx
#   libuv         bench/uv_server: one libuv loop, files read with uv_fs (libuv's thread pool)
#   libuv-sync    the same with --sync: files read with ReadFile on the loop thread
# Loads: wrk -t2 -c16/64/256 for SECONDS (default 5) on the sample site's index.html (704
# bytes) and a 64 KiB file. -n sets the rounds (default 3; one round takes about three
# minutes). A round runs every server once, alone, in an order that turns from
# round to round: start it, wait until it answers, warm it up for a second, run the six
# loads, stop it. CPU per request is the user and system time of the server's process tree
# and of the wine server across one load, divided by the requests wrk saw answered.
#
# The programs run in a wine prefix of their own, build/http-bench/wineprefix, whose wine
# server this script starts and ends, so that its CPU is the servers' alone and no other
# run shares it. Every server is stopped by its process id, also when the script is
# interrupted.
#
# Exit status: 1 when a server failed to start or a load failed in some round, or, with -s,
# when a figure misses its target; else 0. Each load's wrk output is kept in
# build/http-bench/results/ROUND/SERVER-FILE-cCONNS.txt, one line per load in
# build/http-bench/results/loads.tsv, each round's figures in the lines bench/bench.h prints
# (the demo as "vumo", ns per request) in build/http-bench/results/ROUND/http.txt, and the
# table in build/http-bench/results/summary.txt.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)

rounds=3
seconds=5
strict=0
usage() { echo "usage: http-bench.sh [-n ROUNDS] [-d SECONDS] [-s]" >&2; exit 2; }
while getopts "n:d:s" opt; do
  case $opt in
    n) rounds=$OPTARG ;;
    d) seconds=$OPTARG ;;
    s) strict=1 ;;
    *) usage ;;
  esac
done
shift $((OPTIND - 1))
[ $# -eq 0 ] || usage
[[ $rounds =~ ^[1-9][0-9]*$ ]] || { echo "http-bench.sh: -n takes a positive count" >&2; exit 2; }
[[ $seconds =~ ^[1-9][0-9]*$ ]] || { echo "http-bench.sh: -d takes whole seconds" >&2; exit 2; }

say() { printf 'http-bench: %s\n' "$*" >&2; }
die() { printf 'http-bench: %s\n' "$*" >&2; exit 1; }

command -v wrk >/dev/null || die "wrk is missing (scripts/setup.sh installs it)"
command -v curl >/dev/null || die "curl is missing (scripts/setup.sh installs it)"

# --- build (i686): everything, then libuv and the servers that need it --------------------
bash "$top/scripts/build.sh" --arch i686 -j4 >&2
bash "$top/scripts/libuv.sh" "$top/build/deps" >&2
bash "$top/scripts/build.sh" --arch i686 -j4 demo.exe http_server.exe uv_server.exe >&2
build="$top/build"
for exe in demo http_server uv_server; do
  [ -f "$build/$exe.exe" ] || die "the build made no $exe.exe"
done

work="$build/http-bench"
site="$work/site"
results="$work/results"
mkdir -p "$site"
rm -rf "$results"
mkdir -p "$results"

# --- the files served ---------------------------------------------------------------------
cp "$top/examples/site/index.html" "$site/index.html"
small_bytes=$(stat -c %s "$site/index.html")
# 64 KiB of printable text, the same every run.
awk 'BEGIN { for (i = 0; i < 1024; i++) printf "%063d\n", i }' >"$site/64k.txt"
[ "$(stat -c %s "$site/64k.txt")" -eq 65536 ] || die "64k.txt is not 65536 bytes"
files=(index.html 64k.txt)
file_label() { case $1 in index.html) echo "$small_bytes B" ;; 64k.txt) echo "64 KiB" ;; esac; }

# --- a wine prefix and wine server of our own -----------------------------------------------
export WINEDEBUG=-all
export WINEPREFIX="$work/wineprefix"
export WINEDLLOVERRIDES="mscoree,mshtml="
wineserver -k 2>/dev/null || true  # one left by an interrupted run of this script
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  say "creating the prefix $WINEPREFIX"
  wineboot -i >/dev/null 2>&1 </dev/null || true
  wineserver -w
fi

ws_pid=
servers_up=()  # pids of the servers running now
# Process ids of pid and all its descendants.
tree_of() {
  cat /proc/[0-9]*/stat 2>/dev/null | awk -v root="$1" '
    { s = $0; pid = $1; sub(/^.*\) /, "", s); split(s, a, " "); parent[pid] = a[2] }
    END {
      print root
      do {
        more = 0
        for (p in parent) if (!(p in in_tree) && (parent[p] in in_tree || parent[p] == root)) {
          in_tree[p] = 1; print p; more = 1
        }
      } while (more)
    }' || true
}
# User + system clock ticks of pid's tree (with its waited-for children).
cpu_ticks() {
  local sum=0 p s
  for p in $(tree_of "$1"); do
    s=$(cat "/proc/$p/stat" 2>/dev/null) || continue
    s=${s##*) }
    set -- $s
    sum=$((sum + ${12} + ${13} + ${14} + ${15}))
  done
  echo $sum
}
stop_tree() {
  local pids p i
  pids=$(tree_of "$1")
  kill -TERM $pids 2>/dev/null || true
  for ((i = 0; i < 50; i++)); do
    p=
    for p in $pids; do kill -0 "$p" 2>/dev/null && break; p=; done
    [ -z "$p" ] && break
    sleep 0.1
  done
  kill -KILL $pids 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}
cleanup() {
  local p
  for p in "${servers_up[@]}"; do stop_tree "$p"; done
  servers_up=()
  if [ -n "$ws_pid" ]; then
    wineserver -k 2>/dev/null || true  # the prefix is this script's alone
    stop_tree "$ws_pid"
    ws_pid=
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

wineserver -f -p </dev/null >/dev/null 2>&1 &
ws_pid=$!
# Its socket, in the folder it works in: a wine program started before it is there would
# start a server of its own.
socket="/proc/$ws_pid/cwd/socket"
for ((i = 0; i < 100; i++)); do
  [ -S "$socket" ] && break
  kill -0 "$ws_pid" 2>/dev/null || die "the wine server did not start"
  sleep 0.1
done
[ -S "$socket" ] || die "the wine server opened no socket"
# wine's own services start now, not inside the first measurement.
wineboot >/dev/null 2>&1 </dev/null || true
kill -0 "$ws_pid" 2>/dev/null || die "the wine server did not start"
hz=$(getconf CLK_TCK)

# --- servers ------------------------------------------------------------------------------
names=(demo demo-no-task raw libuv libuv-sync)
# A free loopback port for each server: nothing answers there now.
base_port=${HTTP_BENCH_PORT:-$((20000 + $$ % 20000))}
declare -A port
p=$base_port
for s in "${names[@]}"; do
  while curl -s -o /dev/null --max-time 1 "http://127.0.0.1:$p/" || [ $? -ne 7 ]; do
    p=$((p + 1))
  done
  port[$s]=$p
  p=$((p + 1))
done
command_of() {
  local p=${port[$1]}
  case $1 in
    demo) echo "$build/demo.exe serve --port $p --root $site" ;;
    demo-no-task) echo "$build/demo.exe serve --port $p --no-task --root $site" ;;
    raw) echo "$build/http_server.exe --port $p --root $site" ;;
    libuv) echo "$build/uv_server.exe --port $p --root $site" ;;
    libuv-sync) echo "$build/uv_server.exe --port $p --sync --root $site" ;;
  esac
}

failed=0
# Starts server $1 for round $2; its pid in $server_pid, or returns 1.
start_server() {
  local log="$results/$2/$1.log" i code
  wine $(command_of "$1") >"$log" 2>&1 </dev/null &
  server_pid=$!
  servers_up=("$server_pid")
  for ((i = 0; i < 300; i++)); do
    code=$(curl -s -o /dev/null -w '%{http_code}' --max-time 2 \
                "http://127.0.0.1:${port[$1]}/index.html" || true)
    [ "$code" = 200 ] && return 0
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.1
  done
  say "$1 did not answer on port ${port[$1]} (its output: $log)"
  return 1
}
stop_server() {
  stop_tree "$server_pid"
  servers_up=()
}

# One load: wrk against server $1, file $2, $3 connections in round $4; a line of loads.tsv:
# round server file conns rps requests proc_ticks ws_ticks p50 p99 errors.
run_load() {
  local out="$results/$4/$1-${2%%.*}-c$3.txt" c0 w0 c1 w1 status=0
  c0=$(cpu_ticks "$server_pid"); w0=$(cpu_ticks "$ws_pid")
  timeout --kill-after=5 $((seconds + 20)) \
    wrk -t2 -c"$3" -d"${seconds}s" --latency "http://127.0.0.1:${port[$1]}/$2" >"$out" 2>&1 \
    || status=$?
  c1=$(cpu_ticks "$server_pid"); w1=$(cpu_ticks "$ws_pid")
  if [ $status -ne 0 ] || ! grep -q '^Requests/sec:' "$out"; then
    say "round $4: wrk failed against $1 ($2, $3 connections; status $status): $out"
    failed=1
    return 0
  fi
  awk -v r="$4" -v s="$1" -v f="$2" -v c="$3" -v cpu=$((c1 - c0)) -v ws=$((w1 - w0)) '
    function ms(t) { return t ~ /us$/ ? t / 1000 : t ~ /ms$/ ? t + 0 : t * 1000 }
    / requests in / { req = $1 }
    /^Requests\/sec:/ { rps = $2 }
    /^ +50%/ { p50 = ms($2) }
    /^ +99%/ { p99 = ms($2) }
    /Socket errors:/ { gsub(/[^0-9 ]/, ""); split($0, e, " "); err += e[1] + e[2] + e[3] + e[4] }
    /Non-2xx or 3xx responses:/ { err += $NF }
    END { printf "%s\t%s\t%s\t%s\t%s\t%s\t%d\t%d\t%s\t%s\t%d\n", r, s, f, c, rps, req, cpu, ws,
                 p50, p99, err }' "$out" >>"$results/loads.tsv"
}

conns=(16 64 256)
for ((r = 1; r <= rounds; r++)); do
  mkdir -p "$results/$r"
  for ((k = 0; k < ${#names[@]}; k++)); do
    s=${names[$(((k + r - 1) % ${#names[@]}))]}
    say "round $r of $rounds: $s on port ${port[$s]}"
    if ! start_server "$s" "$r"; then
      stop_server
      failed=1
      continue
    fi
    wrk -t2 -c16 -d1s "http://127.0.0.1:${port[$s]}/index.html" >/dev/null 2>&1 || true
    for f in "${files[@]}"; do
      for c in "${conns[@]}"; do run_load "$s" "$f" "$c" "$r"; done
    done
    stop_server
  done
done
cleanup

# --- the tables ---------------------------------------------------------------------------
[ -s "$results/loads.tsv" ] || die "no load gave a figure"
labels=$(for f in "${files[@]}"; do printf '%s=%s;' "$f" "$(file_label "$f")"; done)

status=0
awk -F '\t' -v rounds="$rounds" -v strict="$strict" -v hz="$hz" -v results="$results" \
    -v labels="$labels" -v conns="${conns[*]}" -v names="${names[*]}" -v seconds="$seconds" \
    "$(cat "$top/scripts/ratio.awk")"'
  BEGIN {
    nl = split(labels, l, ";")
    if (l[nl] == "") nl--
    for (i = 1; i <= nl; i++) { split(l[i], kv, "="); file[i] = kv[1]; label[kv[1]] = kv[2] }
    nc = split(conns, conn, " ")
    ns = split(names, server, " ")
    # demo mode, baseline, target
    nfig = split("demo raw >= 1.1x|demo libuv >= 2.5x|demo libuv-sync report|" \
                 "demo-no-task raw report|demo-no-task libuv report", fig, "|")
  }
  {
    key = $1 SUBSEP $2 SUBSEP $3 SUBSEP $4
    rps[key] = $5
    k = $2 SUBSEP $3 SUBSEP $4
    all_rps[k] = all_rps[k] " " $5
    if ($6 > 0) {
      cpu[k] = cpu[k] " " $7 * 1e6 / hz / $6
      ws[k] = ws[k] " " $8 * 1e6 / hz / $6
    }
    p99[k] = p99[k] " " $10
    err[k] += $11
  }
  END {
    # Every figure: its rounds in bench/bench.h lines, the medians in the table.
    n = 0
    for (i = 1; i <= nl; i++) for (j = 1; j <= nc; j++) for (g = 1; g <= nfig; g++) {
      split(fig[g], w, " ")
      mode = w[1]; base = w[2]; target = w[3] (w[4] == "" ? "" : " " w[4])
      against = base == "raw" ? "raw IOCP" : base == "libuv" ? "libuv uv_fs" : "libuv ReadFile"
      what = (mode == "demo" ? "demo" : "demo --no-task") ", " label[file[i]] ", " conn[j] \
             " conn vs " against
      d = ""; b = ""; q = ""; have = 0
      for (r = 1; r <= rounds; r++) {
        kd = r SUBSEP mode SUBSEP file[i] SUBSEP conn[j]
        kb = r SUBSEP base SUBSEP file[i] SUBSEP conn[j]
        if (!(kd in rps) || !(kb in rps) || rps[kd] <= 0 || rps[kb] <= 0) continue
        have++
        d = d " " rps[kd]; b = b " " rps[kb]; q = q " " rps[kd] / rps[kb]
        out = results "/" r "/http.txt"
        printf "%-48s vumo %10.1f ns  baseline %10.1f ns  ratio %.2fx  (target %s)\n", what,
               1e9 / rps[kd], 1e9 / rps[kb], rps[kd] / rps[kb], target >> out
      }
      if (!have) { missing++; continue }
      ++n
      name[n] = what; tgt[n] = target; cnt[n] = have
      md[n] = median(d); mb[n] = median(b); mq[n] = median(q)
      rng[n] = sprintf("%.2f-%.2fx", lo, hi)
      if (length(what) > wide) wide = length(what)
      if (length(target) > twide) twide = length(target)
    }
    head = "figure (median of " rounds " rounds)"
    if (wide < length(head) - 2) wide = length(head) - 2
    if (twide < 6) twide = 6
    printf "%-" wide + 2 "s %12s %12s %8s %15s  %-" twide "s  %s\n", head, "demo rps",
           "baseline rps", "ratio", "ratio range", "target", "result"
    printf "http-bench (wrk -t2, %d s per load)\n", seconds
    for (k = 1; k <= n; k++) {
      res = verdict(tgt[k], mq[k])
      if (res == "pass") passed++
      if (res == "FAIL") missed++
      if (cnt[k] < rounds) { res = res " (" cnt[k] " of " rounds " rounds)"; incomplete++ }
      printf "  %-" wide "s %12.1f %12.1f %7.2fx %15s  %-" twide "s  %s\n", name[k], md[k],
             mb[k], mq[k], rng[k], tgt[k], res
    }
    printf "%d figures; of the %d with a target, %d pass and %d miss", n, passed + missed,
           passed, missed
    if (incomplete) printf "; %d missing from some rounds", incomplete
    if (missing) printf "; %d without a figure", missing
    printf "\n\n"

    printf "%-14s %-8s %5s %10s %20s %20s %9s %7s\n", "server", "file", "conns", "rps",
           "process us/req", "wine server us/req", "p99 ms", "errors"
    for (s = 1; s <= ns; s++) for (i = 1; i <= nl; i++) for (j = 1; j <= nc; j++) {
      k = server[s] SUBSEP file[i] SUBSEP conn[j]
      if (!(k in all_rps)) continue
      r = median(all_rps[k])
      pc = "-"; wc = "-"
      if (cpu[k] != "") { m = median(cpu[k]); pc = sprintf("%.0f (%.0f-%.0f)", m, lo, hi) }
      if (ws[k] != "") { m = median(ws[k]); wc = sprintf("%.0f (%.0f-%.0f)", m, lo, hi) }
      printf "%-14s %-8s %5d %10.1f %20s %20s %9.1f %7d\n", server[s], label[file[i]], conn[j],
             r, pc, wc, median(p99[k]), err[k]
    }
    exit (incomplete || missing || (strict && missed)) ? 1 : 0
  }' "$results/loads.tsv" | tee "$results/summary.txt" || status=1
[ $failed -eq 0 ] || status=1
exit $status
