// What every benchmark shares: a clock, a best-of-N runner and the report line.
#pragma once

#include <windows.h>

#include <stdio.h>

#include <algorithm>

#include "vumo.h"

namespace bench {

inline double now_s() {
  static LARGE_INTEGER freq = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return f;
  }();
  LARGE_INTEGER t;
  QueryPerformanceCounter(&t);
  return static_cast<double>(t.QuadPart) / static_cast<double>(freq.QuadPart);
}

// The best of `runs` timings of f(), in seconds: the machine is shared, the minimum is the
// least disturbed figure.
template <class F>
double best_of(int runs, F f) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    double t0 = now_s();
    f();
    best = std::min(best, now_s() - t0);
  }
  return best;
}

// One line per comparison: both figures per operation and vumo's speed relative to the
// baseline (above 1: vumo is faster). scripts/bench.sh reads these lines back, from the end:
// "WHAT vumo V ns baseline B ns ratio Rx (target T)", WHAT and T free text on one line, T
// judged when it reads ">= 0.9x" (or >, <=, <) or "faster"; anything else is only shown.
inline void report(const char* what, double vumo_ns, double base_ns, const char* target) {
  printf("%-48s vumo %10.1f ns  baseline %10.1f ns  ratio %.2fx  (target %s)\n", what, vumo_ns,
         base_ns, base_ns / vumo_ns, target);
}

// Where queued-call benchmarks send their calls: consume(&sink, word) adds the word, and the
// call that brings `left` to 0 sets `done`.
struct Sink {
  long long sum = 0;  // on the consumer only
  int left = 0;
  HANDLE done = CreateEventA(nullptr, FALSE, FALSE, nullptr);
};

inline void __cdecl consume(const vumo_ts_t*, vumo_refobj_t, uintptr_t, uintptr_t* argv) {
  auto* s = reinterpret_cast<Sink*>(argv[0]);
  s->sum += static_cast<long long>(argv[1]);
  if (--s->left == 0) SetEvent(s->done);
}

}  // namespace bench
