#!/usr/bin/env bash
# Builds and runs every benchmark under wine, several rounds, and prints one table: per figure
# the median of vumo's time, of the baseline's and of the ratio over the rounds, the smallest
# and largest ratio, the target and whether the median ratio meets it.
#
#   scripts/bench.sh [--arch i686|x86_64|all] [-n ROUNDS] [-s] [NAME...]
#
# --arch picks the targets (default i686); with all, each target's table is printed, then
# one with the median ratios of both side by side.
# NAME picks benchmarks (rwlock_bench, or just rwlock); all of them by default. -n sets the
# rounds (default 5; one round of everything takes about a minute and a half). Each round
# runs every benchmark once, so that a disturbance of the machine spreads over the figures
# instead of spoiling one. Targets ">= 0.9x" (also >, <=, <) and "faster" (above 1x) are
# judged; any other text ("report", "-") is shown without a verdict.
#
# Exit status: 1 when a benchmark failed to run or printed no figure in some round, or, with
# -s, when a judged figure misses its target; else 0. The output of every run is kept in
# BUILD/bench-results/ROUND/NAME.txt, the table in BUILD/bench-results/summary.txt and the same
# table as a bar chart in BUILD/bench-results/summary.svg (per figure its median ratio as a
# bar, the smallest and largest ratio as a whisker and the target as a mark, on a logarithmic
# scale with 1x drawn through), BUILD being the target's build folder (build/ for i686,
# build-x64/ for x86_64).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/scripts/arch.sh"
arch_default=i686
arch_parse "$@"
set -- "${arch_rest[@]+"${arch_rest[@]}"}"

rounds=5
strict=0
while getopts "n:s" opt; do
  case $opt in
    n) rounds=$OPTARG ;;
    s) strict=1 ;;
    *) echo "usage: bench.sh [-n ROUNDS] [-s] [NAME...]" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
[[ $rounds =~ ^[1-9][0-9]*$ ]] || { echo "bench.sh: -n takes a positive count" >&2; exit 2; }

bash "$top/scripts/build.sh" --arch "$arch_want" >&2  # stdout: the tables alone
names=("$@")

# The bar chart of the figures table() wrote out as tab-separated rows: benchmark, what,
# median ratio, smallest, largest, target, verdict.
chart() {
  python3 - "$1" "$2" "$rounds" <<'PY'
import math, sys
from xml.sax.saxutils import escape

rows_path, svg_path, rounds = sys.argv[1], sys.argv[2], sys.argv[3]
rows = []
for line in open(rows_path, encoding="utf-8"):
    f = line.rstrip("\n").split("\t")
    if len(f) == 7:
        rows.append((f[0], f[1], float(f[2]), float(f[3]), float(f[4]), f[5].strip(), f[6]))

def target_value(t):
    if t == "faster":
        return 1.0
    for op in (">=", "<=", ">", "<"):
        if t.startswith(op):
            try:
                return float(t[len(op):].strip().rstrip("x"))
            except ValueError:
                return None
    return None

values = [v for r in rows for v in r[2:5] if v > 0] + [1.0]
values += [t for t in (target_value(r[5]) for r in rows) if t]
lo_dec = math.floor(math.log10(min(values)))
hi_dec = math.ceil(math.log10(max(values)))
if hi_dec == lo_dec:
    hi_dec += 1

label_w, plot_w, value_w, row_h, head_h, top = 420, 520, 150, 20, 22, 56
width = label_w + plot_w + value_w
groups = []
for r in rows:
    if not groups or groups[-1][0] != r[0]:
        groups.append((r[0], []))
    groups[-1][1].append(r)
height = top + sum(head_h + row_h * len(g[1]) for g in groups) + 40

def x(v):
    v = max(v, 10.0 ** lo_dec)
    return label_w + (math.log10(v) - lo_dec) / (hi_dec - lo_dec) * plot_w

colour = {"pass": "#3a9a4a", "FAIL": "#d0453a"}
out = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{width}" height="{height}" '
       f'font-family="sans-serif" font-size="12">',
       f'<rect width="{width}" height="{height}" fill="white"/>',
       f'<text x="10" y="20" font-size="15" font-weight="bold">vumo against its baselines: '
       f'ratio, median of {escape(rounds)} rounds (above 1x: vumo is faster)</text>',
       f'<text x="10" y="38" fill="#555">bar: median ratio; whisker: smallest to largest '
       f'ratio; red mark: target; green bars meet their target, red ones miss it</text>']
for d in range(lo_dec, hi_dec + 1):
    gx = x(10.0 ** d)
    out.append(f'<line x1="{gx:.1f}" y1="{top - 6}" x2="{gx:.1f}" y2="{height - 30}" '
               f'stroke="{"#444" if d == 0 else "#ddd"}" stroke-width="{1.5 if d == 0 else 1}"/>')
    out.append(f'<text x="{gx:.1f}" y="{height - 14}" text-anchor="middle" fill="#555">'
               f'{10.0 ** d:g}x</text>')
y = top
for name, members in groups:
    out.append(f'<text x="10" y="{y + 15}" font-weight="bold">{escape(name)}</text>')
    y += head_h
    for _, what, med, lo, hi, target, verdict in members:
        mid = y + row_h / 2
        out.append(f'<text x="22" y="{mid + 4:.1f}">{escape(what)}</text>')
        out.append(f'<rect x="{label_w}" y="{y + 4}" width="{max(x(med) - label_w, 1):.1f}" '
                   f'height="{row_h - 8}" fill="{colour.get(verdict, "#8c96a8")}"/>')
        out.append(f'<line x1="{x(lo):.1f}" y1="{mid:.1f}" x2="{x(hi):.1f}" y2="{mid:.1f}" '
                   f'stroke="black"/>')
        for end in (lo, hi):
            out.append(f'<line x1="{x(end):.1f}" y1="{y + 6}" x2="{x(end):.1f}" '
                       f'y2="{y + row_h - 6}" stroke="black"/>')
        t = target_value(target)
        if t:
            out.append(f'<line x1="{x(t):.1f}" y1="{y + 1}" x2="{x(t):.1f}" y2="{y + row_h - 1}" '
                       f'stroke="#d0453a" stroke-width="2.5"/>')
        note = f'{med:.2f}x ({lo:.2f}-{hi:.2f})'
        out.append(f'<text x="{label_w + plot_w + 8}" y="{mid + 4:.1f}">{escape(note)}</text>')
        y += row_h
out.append('</svg>')
open(svg_path, "w", encoding="utf-8").write("\n".join(out) + "\n")
PY
}

# One target's rounds and table: bench_arch ARCH. Sets bench_status.
bench_arch() {
local arch=$1
local build
build=$(arch_build_dir "$top" "$arch")
local wine
wine=$(arch_wine "$arch")
. "$top/scripts/wine-env.sh" "$top" "$build"
cd "$build"
set -- "${names[@]+"${names[@]}"}"

# The benchmarks this build defines (a program left over from an older build is not one).
all=($(ninja -t targets all | sed -n 's/^\([a-z0-9_]*_bench\)\.exe: .*/\1/p' | sort))
if [ $# -gt 0 ]; then
  benches=()
  for name in "$@"; do
    name=${name%.exe}
    name=${name%_bench}_bench
    [[ " ${all[*]} " == *" $name "* ]] || { echo "bench.sh: no benchmark $name" >&2; exit 2; }
    benches+=("$name")
  done
else
  benches=("${all[@]}")
fi

results="$build/bench-results"
rm -rf "$results"
failed=0
for ((r = 1; r <= rounds; r++)); do
  mkdir -p "$results/$r"
  for b in "${benches[@]}"; do
    echo "bench: round $r of $rounds: $b" >&2
    status=0
    timeout --kill-after=10 "${BENCH_TIMEOUT:-900}" "$wine" "./$b.exe" >"$results/$r/$b.txt" 2>&1 \
      || status=$?
    if [ $status -ne 0 ]; then
      echo "bench: $b failed in round $r (status $status); its output: $results/$r/$b.txt" >&2
      failed=1
    fi
  done
done
wineserver -k || true

# Every report line of bench/bench.h, "WHAT vumo V ns baseline B ns ratio Rx (target T)", as
# tab-separated fields: benchmark, round, what, vumo, baseline, ratio, target.
collect() {
  for ((r = 1; r <= rounds; r++)); do
    for b in "${benches[@]}"; do
      sed -nE 's/^(.*[^ ]) +vumo +([^ ]+) ns +baseline +([^ ]+) ns +ratio +([^ ]+)x +\(target (.*)\)\r?$/\1\t\2\t\3\t\4\t\5/p' \
        "$results/$r/$b.txt" | sed "s/^/$b\t$r\t/"
    done
  done
}

# One row per figure, in the order the benchmarks print them. A figure missing from some
# round is marked with the rounds it has.
table() {
  awk -F '\t' -v rounds="$rounds" -v strict="$strict" -v tsv="$results/ratios.tsv" \
      -v figures="$results/figures.tsv" "$(cat "$top/scripts/ratio.awk")"'
    {
      key = $1 SUBSEP $3
      if (!(key in seen)) { seen[key] = 1; order[++n] = key; bench[key] = $1; what[key] = $3 }
      v[key] = v[key] " " $4; b[key] = b[key] " " $5; q[key] = q[key] " " $6
      target[key] = $7; count[key]++
      if (length($3) > wide) wide = length($3)
      if (length($7) > twide) twide = length($7)
    }
    END {
      head = "figure (median of " rounds " rounds)"
      if (wide < length(head) - 2) wide = length(head) - 2
      if (twide < 6) twide = 6
      printf "%-" wide + 2 "s %12s %12s %8s %15s  %-" twide "s  %s\n", head, "vumo ns",
             "baseline ns", "ratio", "ratio range", "target", "result"
      for (i = 1; i <= n; i++) {
        k = order[i]
        if (bench[k] != last) { printf "%s\n", bench[k]; last = bench[k] }
        mv = median(v[k]); mb = median(b[k]); mq = median(q[k])
        range = sprintf("%.2f-%.2fx", lo, hi)
        res = verdict(target[k], mq)
        if (res == "pass") passed++
        if (res == "FAIL") missed++
        if (count[k] < rounds) { res = res " (" count[k] " of " rounds " rounds)"; incomplete++ }
        printf "  %-" wide "s %12.1f %12.1f %7.2fx %15s  %-" twide "s  %s\n", what[k], mv, mb,
               mq, range, target[k], res
        printf "%s\t%s\t%.2f\t%s\n", bench[k], what[k], mq, target[k] > tsv
        printf "%s\t%s\t%s\t%s\t%s\t%s\t%s\n", bench[k], what[k], mq, lo, hi, target[k],
               verdict(target[k], mq) > figures
      }
      printf "%d figures; of the %d with a target, %d pass and %d miss", n, passed + missed,
             passed, missed
      if (incomplete) printf "; %d missing from some rounds", incomplete
      printf "\n"
      exit (incomplete || (strict && missed)) ? 1 : 0
    }'
}

bench_status=0
echo "$arch"
: >"$results/ratios.tsv"
collect | table | tee "$results/summary.txt" || bench_status=1
chart "$results/figures.tsv" "$results/summary.svg" || bench_status=1
for b in "${benches[@]}"; do
  grep -qE ' vumo +[^ ]+ ns +baseline ' "$results/1/$b.txt" \
    || { echo "bench: $b printed no figure" >&2; failed=1; }
done
[ $failed -eq 0 ] || bench_status=1
}

status=0
for arch in "${arch_list[@]}"; do
  bench_arch "$arch" || status=1
  [ $bench_status -eq 0 ] || status=1
done

# Both targets: the median ratios side by side, one row per figure.
if [ ${#arch_list[@]} -eq 2 ]; then
  echo
  awk -F '\t' '
    FNR == 1 { file++ }
    { key = $1 SUBSEP $2
      if (!(key in seen)) { seen[key] = 1; order[++n] = key; bench[key] = $1; what[key] = $2
                            target[key] = $4 }
      ratio[key, file] = $3
      if (length($2) > wide) wide = length($2) }
    END {
      if (wide < 24) wide = 24
      printf "%-" wide + 2 "s %12s %12s  %s\n", "figure (median ratio)", "i686", "x86_64", "target"
      for (i = 1; i <= n; i++) {
        k = order[i]
        if (bench[k] != last) { printf "%s\n", bench[k]; last = bench[k] }
        a = ((k, 1) in ratio) ? ratio[k, 1] "x" : "-"
        b = ((k, 2) in ratio) ? ratio[k, 2] "x" : "-"
        printf "  %-" wide "s %12s %12s  %s\n", what[k], a, b, target[k]
      }
    }' "$(arch_build_dir "$top" i686)/bench-results/ratios.tsv" \
       "$(arch_build_dir "$top" x86_64)/bench-results/ratios.tsv" \
    | tee "$top/build/bench-results/both.txt"
fi
exit $status
