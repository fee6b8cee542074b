// Timers: the whole life of a one-shot timer (set, fire, kill).
//  - vumo: 20,000 one-shot timers set at once on one queue, with expiries spread over the
//    last 20 s in a scrambled order (so they go into the tree out of order, and all are due
//    at the next loop turn: the figure is the cost of the timers, not of waiting), each
//    killed by its own function once it fired; repeated (50 times by default, or the count
//    given as the first argument).
//  - baseline: 10,000 Windows thread-pool timers, created, set due at once, and closed from
//    their own callback.
#include <stdlib.h>

#include <algorithm>
#include <atomic>

#include "bench.h"
#include "vumo.h"

namespace {

constexpr int kTimersPerRound = 20000;
constexpr int kDefaultRounds = 50;
constexpr int kPoolTimers = 10000;
constexpr uint64_t kSpreadMs = 20000;

struct Round {
  int left = 0;  // on the queue only
  HANDLE done = CreateEventA(nullptr, FALSE, FALSE, nullptr);
};

void __cdecl fire_and_kill(vumo_timer_t self, const vumo_ts_t*, uintptr_t, uintptr_t* argv) {
  auto* r = reinterpret_cast<Round*>(argv[0]);
  if (vumo_mpq_kill_timer(self) != 0) abort();
  if (--r->left == 0) SetEvent(r->done);
}

void __cdecl set_round(const vumo_ts_t*, vumo_refobj_t, uintptr_t, uintptr_t* argv) {
  auto* r = reinterpret_cast<Round*>(argv[0]);
  r->left = kTimersPerRound;
  vumo_ts_t now = vumo_tick_now();
  uint64_t span = std::min<uint64_t>(kSpreadMs, now > 1 ? now - 1 : 1);
  for (int i = 0; i < kTimersPerRound; ++i) {
    vumo_ts_t at = now - (static_cast<uint64_t>(i) * 7919u) % span;
    // Ids may be negative (a generation of 0x8000 and above): only -1 is a failure.
    if (vumo_mpq_set_oneshot_timer(at, fire_and_kill, nullptr, 1, argv[0]) == -1) abort();
  }
}

double vumo_lifecycles(int rounds) {
  vumo_mpq_t q = vumo_mpq_create(0, 1000, "timers", nullptr, nullptr, nullptr);
  Round r;
  uintptr_t arg = reinterpret_cast<uintptr_t>(&r);
  double t0 = bench::now_s();
  for (int i = 0; i < rounds; ++i) {
    vumo_mpq_call_argv(q, -1, "set_round", set_round, 1, &arg);
    WaitForSingleObject(r.done, INFINITE);
  }
  double t = bench::now_s() - t0;
  vumo_mpq_destroy_wait(q);
  CloseHandle(r.done);
  return t / (static_cast<double>(rounds) * kTimersPerRound);
}

struct PoolRound {
  std::atomic<int> left{kPoolTimers};
  HANDLE done = CreateEventA(nullptr, FALSE, FALSE, nullptr);
};

void CALLBACK pool_fire(PTP_CALLBACK_INSTANCE, void* ctx, PTP_TIMER timer) {
  auto* r = static_cast<PoolRound*>(ctx);
  CloseThreadpoolTimer(timer);
  if (--r->left == 0) SetEvent(r->done);
}

double pool_lifecycles() {
  PoolRound r;
  FILETIME due{};  // an absolute time of 0: long past, due at once
  double t0 = bench::now_s();
  for (int i = 0; i < kPoolTimers; ++i) {
    PTP_TIMER t = CreateThreadpoolTimer(pool_fire, &r, nullptr);
    if (!t) abort();
    SetThreadpoolTimer(t, &due, 0, 0);
  }
  WaitForSingleObject(r.done, INFINITE);
  double t = bench::now_s() - t0;
  CloseHandle(r.done);
  return t / kPoolTimers;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? atoi(argv[1]) : kDefaultRounds;
  if (rounds < 1) rounds = 1;
  double vumo_s = vumo_lifecycles(rounds);
  double pool_s = pool_lifecycles();
  printf("%d rounds of %d timers\n", rounds, kTimersPerRound);
  bench::report("one-shot timer: set, fire, kill", vumo_s * 1e9, pool_s * 1e9, "faster");
  return 0;
}
