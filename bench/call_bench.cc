// Cross-queue calls.
//  - Throughput of vumo_mpq_queue with two words from 1 and 4 producers into one busy queue,
//    against a CRITICAL_SECTION + CONDITION_VARIABLE linked-list queue with one allocation
//    per item.
//  - Ping-pong between two I/O queues that sleep between messages, each message queued back
//    to the sender, against two threads doing the same over two completion ports.
#include <atomic>
#include <thread>
#include <vector>

#include "bench.h"
#include "vumo.h"

namespace {

constexpr int kItems = 400000;

// ---- throughput -------------------------------------------------------------------------

struct Sink {
  long long sum = 0;  // on the consumer only
  int left = 0;
  HANDLE done = CreateEventA(nullptr, FALSE, FALSE, nullptr);
};

void __cdecl consume(const vumo_ts_t*, vumo_refobj_t, uintptr_t, uintptr_t* argv) {
  auto* s = reinterpret_cast<Sink*>(argv[0]);
  s->sum += static_cast<long long>(argv[1]);
  if (--s->left == 0) SetEvent(s->done);
}

template <class Produce>
double run_producers(int producers, Produce produce) {
  std::vector<std::thread> ts;
  double t0 = bench::now_s();
  for (int p = 0; p < producers; ++p) ts.emplace_back([&, p] { produce(p, kItems / producers); });
  for (auto& t : ts) t.join();
  return t0;
}

double vumo_throughput(int producers) {
  vumo_mpq_t q = vumo_mpq_create(0, 1000000, "consumer", nullptr, nullptr, nullptr);
  Sink s;
  s.left = kItems;
  double t0 = run_producers(producers, [&](int, int n) {
    for (int i = 0; i < n; ++i)
      vumo_mpq_queue(q, -1, -1, "item", consume, 2, reinterpret_cast<uintptr_t>(&s),
                     static_cast<uintptr_t>(i));
  });
  WaitForSingleObject(s.done, INFINITE);
  double t = bench::now_s() - t0;
  vumo_mpq_destroy_wait(q);
  CloseHandle(s.done);
  return t;
}

struct Item {
  Item* next;
  uintptr_t a, b;
};

// The baseline: a list under a critical section, a condition for the consumer.
struct ListQueue {
  CRITICAL_SECTION cs;
  CONDITION_VARIABLE cv;
  Item *head = nullptr, *tail = nullptr;
  ListQueue() {
    InitializeCriticalSection(&cs);
    InitializeConditionVariable(&cv);
  }
  void push(uintptr_t a, uintptr_t b) {
    Item* it = new Item{nullptr, a, b};
    EnterCriticalSection(&cs);
    if (tail)
      tail->next = it;
    else
      head = it;
    tail = it;
    LeaveCriticalSection(&cs);
    WakeConditionVariable(&cv);
  }
  Item* take_all() {
    EnterCriticalSection(&cs);
    while (!head) SleepConditionVariableCS(&cv, &cs, INFINITE);
    Item* all = head;
    head = tail = nullptr;
    LeaveCriticalSection(&cs);
    return all;
  }
};

double baseline_throughput(int producers) {
  ListQueue lq;
  long long sum = 0;
  std::thread consumer([&] {
    for (int left = kItems; left > 0;) {
      for (Item* it = lq.take_all(); it;) {
        sum += static_cast<long long>(it->b);
        Item* next = it->next;
        delete it;
        it = next;
        --left;
      }
    }
  });
  double t0 = run_producers(producers, [&](int, int n) {
    for (int i = 0; i < n; ++i) lq.push(1, static_cast<uintptr_t>(i));
  });
  consumer.join();
  return bench::now_s() - t0;
}

// ---- ping-pong --------------------------------------------------------------------------

constexpr int kRounds = 3000;

struct Rally {
  vumo_mpq_t a, b;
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
  vumo_mpq_queue(on_a ? r->b : r->a, -1, -1, "hit", hit, 1, argv[0]);
}

double vumo_ping_pong() {
  Rally r{vumo_mpq_create_flags(VUMO_MPQ_F_IO, 0, 100, "a", nullptr, nullptr, nullptr),
          vumo_mpq_create_flags(VUMO_MPQ_F_IO, 0, 100, "b", nullptr, nullptr, nullptr), kRounds,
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

double baseline_ping_pong() {
  HANDLE pa = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1);
  HANDLE pb = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1);
  auto player = [](HANDLE mine, HANDLE other, int rounds) {
    for (int i = 0; i < rounds; ++i) {
      DWORD n;
      ULONG_PTR key;
      OVERLAPPED* ov;
      GetQueuedCompletionStatus(mine, &n, &key, &ov, INFINITE);
      PostQueuedCompletionStatus(other, 0, 1, nullptr);
    }
  };
  double t0 = bench::now_s();
  std::thread b(player, pb, pa, kRounds);
  PostQueuedCompletionStatus(pb, 0, 1, nullptr);
  std::thread a(player, pa, pb, kRounds - 1);
  a.join();
  DWORD n;
  ULONG_PTR key;
  OVERLAPPED* ov;
  b.join();
  GetQueuedCompletionStatus(pa, &n, &key, &ov, INFINITE);
  double t = bench::now_s() - t0;
  CloseHandle(pa);
  CloseHandle(pb);
  return t;
}

}  // namespace

int main() {
  for (int producers : {1, 4}) {
    double v = 1e300, b = 1e300;
    for (int i = 0; i < 3; ++i) {
      v = std::min(v, vumo_throughput(producers));
      b = std::min(b, baseline_throughput(producers));
    }
    printf("%d producer(s): vumo %.0f calls/s, baseline %.0f items/s\n", producers, kItems / v,
           kItems / b);
    char what[64];
    snprintf(what, sizeof what, "queue two words, %d producer(s)", producers);
    bench::report(what, v / kItems * 1e9, b / kItems * 1e9, ">= 1.0x");
  }
  double v = 1e300, b = 1e300;
  for (int i = 0; i < 3; ++i) {
    v = std::min(v, vumo_ping_pong());
    b = std::min(b, baseline_ping_pong());
  }
  printf("ping-pong: vumo %.0f round trips/s, baseline %.0f round trips/s\n", kRounds / v,
         kRounds / b);
  bench::report("ping-pong round trip, sleeping I/O queues", v / kRounds * 1e9,
                b / kRounds * 1e9, ">= 0.8x");
  return 0;
}
