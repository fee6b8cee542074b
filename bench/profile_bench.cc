// What the instruments cost a busy queue.
//  - The sampler: throughput of a busy queue running calls of two words queued with
//    vumo_mpq_queue, while a profile runs (the watchdog reads the queue thread's context
//    every millisecond), against the same without a profile, in the same process. Under
//    wine that read stops the running thread through a signal and server round trips, and
//    it is about the whole of the cost: how long the stopped thread then waits for a
//    processor depends on the machine's load.
//  - The performance hook: the same throughput with a hook installed against none. A hook
//    can only be set before any queue exists, so each variant runs in a child process of
//    this program ("hook" or "plain" as its argument), which prints its figure.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>

#include "bench.h"
#include "vumo.h"

namespace {

constexpr int kItems = 400000;
constexpr int kRuns = 5;
// The machine is shared: the variants take turns, round after round, and each keeps its best
// figure, so that a disturbed stretch does not land on one variant only.
constexpr int kRounds = 6;

void __cdecl hold(const vumo_ts_t*, vumo_refobj_t, uintptr_t, uintptr_t* argv) {
  WaitForSingleObject(reinterpret_cast<HANDLE>(argv[0]), INFINITE);
}

// ns per queued call on the busy queue q, best of `runs`: the calls are queued while q is held
// in a call of its own, and timed from its release until the last has run, so that what is
// measured is the queue's own work per call and not how producer and consumer take turns.
double queued_call_ns(vumo_mpq_t q, int runs) {
  bench::Sink s;
  HANDLE gate = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  double best = 1e300;
  for (int run = 0; run < runs; ++run) {
    s.left = kItems;
    vumo_mpq_queue(q, -1, -1, "hold", hold, 1, reinterpret_cast<uintptr_t>(gate));
    for (int i = 0; i < kItems; ++i)
      vumo_mpq_queue(q, -1, -1, "item", bench::consume, 2, reinterpret_cast<uintptr_t>(&s),
                     static_cast<uintptr_t>(i));
    double t0 = bench::now_s();
    SetEvent(gate);
    WaitForSingleObject(s.done, INFINITE);
    best = std::min(best, bench::now_s() - t0);
  }
  CloseHandle(gate);
  CloseHandle(s.done);
  return best * 1e9 / kItems;
}

double fresh_queue_call_ns() {
  vumo_mpq_t q = vumo_mpq_create_flags(0, 0, 1000000, "consumer", nullptr, nullptr, nullptr);
  double ns = queued_call_ns(q, kRuns);
  vumo_mpq_destroy_wait(q);
  return ns;
}

std::atomic<long long> g_hook_calls{0};

// Only the one queue thread calls it: a load and a store count without a locked instruction,
// so that the figure is the library's cost rather than the hook's.
void __cdecl hook(const char*, int, int, int) {
  g_hook_calls.store(g_hook_calls.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

bool profile_running() {
  errno = 0;
  return vumo_profile_period() == -1 && errno == EBUSY;
}

void sampler_cost() {
  vumo_mpq_t q = vumo_mpq_create_flags(0, 0, 1000000, "consumer", nullptr, nullptr, nullptr);
  double plain = 1e300, profiled = 1e300;
  for (int round = 0; round < kRounds; ++round) {
    plain = std::min(plain, queued_call_ns(q, 1));
    vumo_profile_start(-1);
    while (!profile_running()) Sleep(1);  // the start is queued to the watchdog
    profiled = std::min(profiled, queued_call_ns(q, 1));
    vumo_profile_stop();
    while (profile_running()) Sleep(1);
  }
  vumo_mpq_destroy_wait(q);
  bench::report("queued calls, profile running vs none", profiled, plain, ">= 0.9x");
}

// Runs this program with `variant` as its argument and reads back the figure it prints.
double child_call_ns(const char* variant) {
  char exe[MAX_PATH];
  GetModuleFileNameA(nullptr, exe, sizeof exe);
  char cmd[MAX_PATH + 32];
  snprintf(cmd, sizeof cmd, "\"%s\" %s", exe, variant);
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE rd, wr;
  if (!CreatePipe(&rd, &wr, &sa, 0)) return -1;
  SetHandleInformation(rd, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOA si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdOutput = wr;
  si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  PROCESS_INFORMATION pi;
  if (!CreateProcessA(nullptr, cmd, nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
    CloseHandle(rd);
    CloseHandle(wr);
    return -1;
  }
  CloseHandle(wr);
  char out[64] = {};
  DWORD got = 0, n;
  while (got < sizeof out - 1 && ReadFile(rd, out + got, sizeof out - 1 - got, &n, nullptr) && n)
    got += n;
  WaitForSingleObject(pi.hProcess, INFINITE);
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
  CloseHandle(rd);
  return atof(out);
}

void hook_cost() {
  double plain = 1e300, hooked = 1e300;
  for (int round = 0; round < kRounds; ++round) {
    plain = std::min(plain, child_call_ns("plain"));
    hooked = std::min(hooked, child_call_ns("hook"));
  }
  bench::report("queued calls, performance hook vs none", hooked, plain, ">= 0.95x");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    // A child: the hook goes in before the first queue.
    if (strcmp(argv[1], "hook") == 0 && vumo_perf_set_callback(hook) != 0) return 1;
    printf("%.3f\n", fresh_queue_call_ns());
    return 0;
  }
  hook_cost();
  sampler_cost();
  return 0;
}
