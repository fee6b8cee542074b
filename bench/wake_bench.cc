// Wake-ups of sleeping queues: ping-pong between two queues, each message queued back to the
// sender, with no work and with 20 us of work per hop.
//  - event queues against two threads over two auto-reset events (SetEvent + wait);
//  - I/O queues against two threads over two completion ports (post + dequeue).
// With work per hop the receiver is asleep when the message comes: each hop pays one wake-up.
//  - the same rally between two threads over a mailbox each, with a condition each under one
//    lock: vumo's locks and conditions against a critical section (the same spin count as
//    vumo's locks) with the system's condition variables.
#include <thread>

#include "bench.h"
#include "vumo.h"

namespace {

constexpr int kRounds = 1500;

// The same busy work on both sides, read off the same clock.
void work(double us) {
  if (us <= 0) return;
  double until = bench::now_s() + us * 1e-6;
  while (bench::now_s() < until) {
  }
}

struct Rally {
  vumo_mpq_t a, b;
  double work_us;
  int left;
  HANDLE done;
};

void __cdecl hit(const vumo_ts_t*, vumo_refobj_t, uintptr_t, uintptr_t* argv) {
  auto* r = reinterpret_cast<Rally*>(argv[0]);
  bool on_a = vumo_mpq_this() == r->a;
  if (on_a && --r->left == 0) {
    SetEvent(r->done);
    return;
  }
  work(r->work_us);
  vumo_mpq_queue(on_a ? r->b : r->a, -1, -1, "hit", hit, 1, argv[0]);
}

double queue_ping_pong(unsigned flags, double work_us) {
  Rally r{vumo_mpq_create_flags(flags, 0, 100, "a", nullptr, nullptr, nullptr),
          vumo_mpq_create_flags(flags, 0, 100, "b", nullptr, nullptr, nullptr), work_us, kRounds,
          CreateEventA(nullptr, FALSE, FALSE, nullptr)};
  double t0 = bench::now_s();
  vumo_mpq_queue(r.b, -1, -1, "hit", hit, 1, reinterpret_cast<uintptr_t>(&r));
  WaitForSingleObject(r.done, INFINITE);
  double t = bench::now_s() - t0;
  vumo_mpq_destroy_wait(r.a);
  vumo_mpq_destroy_wait(r.b);
  CloseHandle(r.done);
  return t;
}

// Two players over a pair of wake-up channels: `receive` sleeps until the partner's message,
// `send` wakes the partner.
template <class Receive, class Send>
double raw_ping_pong(double work_us, Receive receive, Send send) {
  auto player = [&](int me, int rounds) {
    for (int i = 0; i < rounds; ++i) {
      receive(me);
      if (me == 1 || i + 1 < rounds) work(work_us);
      send(1 - me);
    }
  };
  double t0 = bench::now_s();
  std::thread b(player, 1, kRounds);
  send(1);
  std::thread a(player, 0, kRounds - 1);
  a.join();
  b.join();
  receive(0);
  return bench::now_s() - t0;
}

double events_ping_pong(double work_us) {
  HANDLE ev[2] = {CreateEventA(nullptr, FALSE, FALSE, nullptr),
                  CreateEventA(nullptr, FALSE, FALSE, nullptr)};
  double t = raw_ping_pong(
      work_us, [&](int me) { WaitForSingleObject(ev[me], INFINITE); },
      [&](int to) { SetEvent(ev[to]); });
  CloseHandle(ev[0]);
  CloseHandle(ev[1]);
  return t;
}

double ports_ping_pong(double work_us) {
  HANDLE port[2] = {CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1),
                    CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1)};
  double t = raw_ping_pong(
      work_us,
      [&](int me) {
        DWORD n;
        ULONG_PTR key;
        OVERLAPPED* ov;
        GetQueuedCompletionStatus(port[me], &n, &key, &ov, INFINITE);
      },
      [&](int to) { PostQueuedCompletionStatus(port[to], 0, 1, nullptr); });
  CloseHandle(port[0]);
  CloseHandle(port[1]);
  return t;
}

// Each player's mailbox is a flag under the one lock, with a condition of its own.
template <class Sync>
double mailbox_ping_pong(double work_us) {
  Sync s;
  bool full[2] = {false, false};  // under s's lock
  return raw_ping_pong(
      work_us,
      [&](int me) {
        s.lock();
        while (!full[me]) s.wait(me);
        full[me] = false;
        s.unlock();
      },
      [&](int to) {
        s.lock();
        full[to] = true;
        s.unlock();
        s.signal(to);
      });
}

struct VumoSync {
  vumo_lock_t l = vumo_lock_create(0);
  vumo_cond_t c[2] = {vumo_cond_create(), vumo_cond_create()};
  ~VumoSync() {
    vumo_cond_destroy(c[0]);
    vumo_cond_destroy(c[1]);
    vumo_lock_destroy(l);
  }
  void lock() { vumo_lock_lock(l); }
  void unlock() { vumo_lock_unlock(l); }
  void wait(int i) { vumo_cond_wait(c[i], l); }
  void signal(int i) { vumo_cond_signal(c[i]); }
};

struct SystemSync {
  CRITICAL_SECTION l;
  CONDITION_VARIABLE c[2] = {CONDITION_VARIABLE_INIT, CONDITION_VARIABLE_INIT};
  SystemSync() { InitializeCriticalSectionAndSpinCount(&l, 4000); }
  ~SystemSync() { DeleteCriticalSection(&l); }
  void lock() { EnterCriticalSection(&l); }
  void unlock() { LeaveCriticalSection(&l); }
  void wait(int i) { SleepConditionVariableCS(&c[i], &l, INFINITE); }
  void signal(int i) { WakeConditionVariable(&c[i]); }
};

void compare_conditions(double work_us) {
  double v = 1e300, b = 1e300;
  for (int i = 0; i < 5; ++i) {
    v = std::min(v, mailbox_ping_pong<VumoSync>(work_us));
    b = std::min(b, mailbox_ping_pong<SystemSync>(work_us));
  }
  char line[96];
  snprintf(line, sizeof line, "ping-pong, conditions vs system's, %g us work per hop", work_us);
  bench::report(line, v / kRounds * 1e9, b / kRounds * 1e9, ">= 0.9x");
}

void compare(const char* what, unsigned flags, double work_us, double (*raw)(double),
             const char* target) {
  double v = 1e300, b = 1e300;
  for (int i = 0; i < 5; ++i) {
    v = std::min(v, queue_ping_pong(flags, work_us));
    b = std::min(b, raw(work_us));
  }
  char line[96];
  snprintf(line, sizeof line, "%s, %g us work per hop", what, work_us);
  bench::report(line, v / kRounds * 1e9, b / kRounds * 1e9, target);
}

}  // namespace

int main() {
  for (double work_us : {0.0, 20.0}) {
    compare("ping-pong, event queues vs events", 0, work_us, events_ping_pong, ">= 0.9x");
    compare("ping-pong, I/O queues vs ports", VUMO_MPQ_F_IO, work_us, ports_ping_pong, ">= 1.0x");
    compare_conditions(work_us);
  }
  return 0;
}
