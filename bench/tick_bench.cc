// The tick clock and what rests on it.
//  - vumo_tick_now, vumo_tick_us and vumo_tick_ns against a bare QueryPerformanceCounter
//    read (the ticks come from the time-stamp counter from about 100 ms after start-up, where
//    the processor has an invariant one: the benchmark starts after that).
//  - vumo_mpq_call on one's own queue (runs in place, stamped with one tick reading) against
//    an uncontended SRWLOCK acquire + release pair.
#include "bench.h"
#include "vumo.h"

namespace {

constexpr int kReads = 2000000;
constexpr int kCalls = 1000000;

template <class F>
double per_op_ns(int n, F f) {
  return bench::best_of(5,
                        [&] {
                          for (int i = 0; i < n; ++i) f();
                        }) /
         n * 1e9;
}

void __cdecl count(const vumo_ts_t*, vumo_refobj_t, uintptr_t, uintptr_t* argv) {
  auto* n = reinterpret_cast<volatile long*>(argv[0]);
  *n = *n + 1;
}

// Runs on the queue, so that each vumo_mpq_call addresses the caller's own queue.
void __cdecl in_place_loop(const vumo_ts_t*, vumo_refobj_t, uintptr_t, uintptr_t* argv) {
  volatile long n = 0;
  *reinterpret_cast<double*>(argv[0]) = per_op_ns(kCalls, [&] {
    vumo_mpq_call(VUMO_MPQ_THIS, -1, "count", count, 1, reinterpret_cast<uintptr_t>(&n));
  });
}

}  // namespace

int main() {
  Sleep(200);
  volatile uint64_t sink = 0;
  double qpc = per_op_ns(kReads, [&] {
    LARGE_INTEGER c;
    QueryPerformanceCounter(&c);
    sink = sink + static_cast<uint64_t>(c.QuadPart);
  });
  double ms = per_op_ns(kReads, [&] { sink = sink + vumo_tick_now(); });
  double us = per_op_ns(kReads, [&] { sink = sink + vumo_tick_us(); });
  double ns = per_op_ns(kReads, [&] { sink = sink + vumo_tick_ns(); });
  bench::report("vumo_tick_now vs QueryPerformanceCounter", ms, qpc, "a few ns");
  bench::report("vumo_tick_us vs QueryPerformanceCounter", us, qpc, "a few ns");
  bench::report("vumo_tick_ns vs QueryPerformanceCounter", ns, qpc, "a few ns");

  SRWLOCK lock = SRWLOCK_INIT;
  volatile long guarded = 0;
  double pair = per_op_ns(kCalls, [&] {
    AcquireSRWLockExclusive(&lock);
    guarded = guarded + 1;
    ReleaseSRWLockExclusive(&lock);
  });
  vumo_mpq_t q = vumo_mpq_create(0, 1000, "self", nullptr, nullptr, nullptr);
  double in_place = 0;
  vumo_mpq_call(q, -1, "loop", in_place_loop, 1, reinterpret_cast<uintptr_t>(&in_place));
  vumo_mpq_destroy_wait(q);
  bench::report("call on one's own queue vs SRWLOCK pair", in_place, pair, "report");
  return 0;
}
