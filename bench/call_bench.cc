// Cross-queue calls (the throughput of queued calls is in mpq_bench).
//  - vumo_mpq_call to another queue, round trips per second, against a hand-written
//    synchronous request: a packet to a worker's completion port and an event back; bare, and
//    with 20 us of work per call, so that the caller really sleeps.
//  - vumo_mpq_call on one's own queue (runs in place): ns per call, against an uncontended
//    SRWLOCK acquire and release.
#include <atomic>
#include <thread>
#include <vector>

#include "bench.h"
#include "vumo.h"

namespace {

// ---- synchronous calls ------------------------------------------------------------------

constexpr int kCalls = 20000;
constexpr int kInPlaceCalls = 1000000;
constexpr double kWorkSeconds = 20e-6;

// Keeps the thread busy for about `seconds`, as a callee with real work would.
void work(double seconds) {
  if (seconds <= 0) return;
  for (double end = bench::now_s() + seconds; bench::now_s() < end;) {
  }
}

void __cdecl count(const vumo_ts_t*, vumo_refobj_t, uintptr_t argc, uintptr_t* argv) {
  auto* n = reinterpret_cast<volatile long*>(argv[0]);
  *n = *n + 1;
  if (argc > 1) work(*reinterpret_cast<const double*>(argv[1]));
}

double vumo_call_round_trips(double seconds, int calls) {
  vumo_mpq_t q = vumo_mpq_create(0, 1000, "callee", nullptr, nullptr, nullptr);
  volatile long n = 0;
  double t0 = bench::now_s();
  for (int i = 0; i < calls; ++i)
    vumo_mpq_call(q, -1, "count", count, 2, reinterpret_cast<uintptr_t>(&n),
                  reinterpret_cast<uintptr_t>(&seconds));
  double t = bench::now_s() - t0;
  vumo_mpq_destroy_wait(q);
  return t;
}

double baseline_call_round_trips(double seconds, int calls) {
  HANDLE port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1);
  HANDLE done = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  volatile long n = 0;
  std::thread worker([&] {
    for (;;) {
      DWORD bytes;
      ULONG_PTR key;
      OVERLAPPED* ov;
      GetQueuedCompletionStatus(port, &bytes, &key, &ov, INFINITE);
      if (key == 0) return;
      n = n + 1;
      work(seconds);
      SetEvent(done);
    }
  });
  double t0 = bench::now_s();
  for (int i = 0; i < calls; ++i) {
    PostQueuedCompletionStatus(port, 0, 1, nullptr);
    WaitForSingleObject(done, INFINITE);
  }
  double t = bench::now_s() - t0;
  PostQueuedCompletionStatus(port, 0, 0, nullptr);
  worker.join();
  CloseHandle(done);
  CloseHandle(port);
  return t;
}

// Runs on the queue, so that each vumo_mpq_call below addresses the caller's own queue.
void __cdecl in_place_loop(const vumo_ts_t*, vumo_refobj_t, uintptr_t, uintptr_t* argv) {
  volatile long n = 0;
  double t0 = bench::now_s();
  for (int i = 0; i < kInPlaceCalls; ++i)
    vumo_mpq_call(VUMO_MPQ_THIS, -1, "count", count, 1, reinterpret_cast<uintptr_t>(&n));
  *reinterpret_cast<double*>(argv[0]) = bench::now_s() - t0;
}

double vumo_in_place() {
  vumo_mpq_t q = vumo_mpq_create(0, 1000, "self", nullptr, nullptr, nullptr);
  double t = 0;
  vumo_mpq_call(q, -1, "loop", in_place_loop, 1, reinterpret_cast<uintptr_t>(&t));
  vumo_mpq_destroy_wait(q);
  return t;
}

double baseline_in_place() {
  volatile long n = 0;
  SRWLOCK lock = SRWLOCK_INIT;
  double t0 = bench::now_s();
  for (int i = 0; i < kInPlaceCalls; ++i) {
    AcquireSRWLockExclusive(&lock);
    n = n + 1;
    ReleaseSRWLockExclusive(&lock);
  }
  return bench::now_s() - t0;
}

}  // namespace

int main() {
  for (double seconds : {0.0, kWorkSeconds}) {
    const int calls = seconds > 0 ? kCalls / 4 : kCalls;
    double cv = 1e300, cb = 1e300;
    for (int i = 0; i < 3; ++i) {
      cv = std::min(cv, vumo_call_round_trips(seconds, calls));
      cb = std::min(cb, baseline_call_round_trips(seconds, calls));
    }
    bench::report(seconds > 0 ? "call to another queue, 20 us of work" : "call to another queue",
                  cv / calls * 1e9, cb / calls * 1e9, ">= 0.9x");
  }
  double iv = 1e300, ib = 1e300;
  for (int i = 0; i < 3; ++i) {
    iv = std::min(iv, vumo_in_place());
    ib = std::min(ib, baseline_in_place());
  }
  bench::report("call on one's own queue, in place", iv / kInPlaceCalls * 1e9,
                ib / kInPlaceCalls * 1e9, ">= 0.5x");
  // The call takes one reading of the tick clock for its queued_ts: its cost is the floor.
  double tick = bench::best_of(3, [] {
    for (int i = 0; i < kInPlaceCalls; ++i) vumo_tick_now();
  });
  printf("of which one vumo_tick_now: %.1f ns\n", tick / kInPlaceCalls * 1e9);
  return 0;
}
