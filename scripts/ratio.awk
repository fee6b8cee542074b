# Sourced by the benchmark scripts' awk programs: the median of a list of figures (setting lo
# and hi to its smallest and largest) and the verdict of a ratio against a target text
# (">= 0.9x", also >, <=, <, and "faster": above 1x; "-" for any other text).
function median(list,    n, v, i, j, t) {
  n = split(list, v, " ")
  for (i = 2; i <= n; i++) {
    t = v[i] + 0
    for (j = i - 1; j >= 1 && v[j] + 0 > t; j--) v[j + 1] = v[j]
    v[j + 1] = t
  }
  lo = v[1]; hi = v[n]
  return n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
}
function verdict(target, ratio,    t, op, x) {
  t = target
  gsub(/^ +| +$/, "", t)
  if (t == "faster") return ratio > 1 ? "pass" : "FAIL"
  if (match(t, /^(>=|<=|>|<) *[0-9]*\.?[0-9]+x?$/)) {
    op = t; sub(/ *[0-9.]+x?$/, "", op)
    x = t; sub(/^(>=|<=|>|<) */, "", x); sub(/x$/, "", x); x += 0
    if (op == ">=") return ratio >= x ? "pass" : "FAIL"
    if (op == ">") return ratio > x ? "pass" : "FAIL"
    if (op == "<=") return ratio <= x ? "pass" : "FAIL"
    return ratio < x ? "pass" : "FAIL"
  }
  return "-"
}
