// Queues: calls into a busy queue, what the loop spends between two calls, queue creation
// and lookup.
//  - Throughput of vumo_mpq_queue with two words from 1 and 4 producers into one busy queue
//    (event and I/O backends), against a CRITICAL_SECTION + CONDITION_VARIABLE linked-list
//    queue with one allocation per item whose consumer takes the whole list at once.
//  - The loop's own cost per call: a batch of calls to a function that does nothing, run by
//    the queue's thread with nobody appending meanwhile, against a loop that calls the same
//    function through a pointer over a list of the same length.
//  - create + destroy_wait of an event queue and of an I/O queue against CreateThread +
//    WaitForSingleObject + CloseHandle of a bare thread: a queue is a thread plus its record,
//    table slot and backend.
//  - mpq_get + mpq_put of a valid id from 1 and from 4 threads at once, and from 4 threads
//    each looking up a queue of its own.
#include <atomic>
#include <thread>
#include <vector>

#include "bench.h"
#include "kernel/mpq/mpq.h"

namespace {

// ---- throughput -------------------------------------------------------------------------

constexpr int kItems = 400000;

template <class Produce>
double run_producers(int producers, Produce produce) {
  std::vector<std::thread> ts;
  double t0 = bench::now_s();
  for (int p = 0; p < producers; ++p) ts.emplace_back([&, p] { produce(p, kItems / producers); });
  for (auto& t : ts) t.join();
  return t0;
}

double vumo_throughput(unsigned flags, int producers) {
  vumo_mpq_t q = vumo_mpq_create_flags(flags, 0, 1000000, "consumer", nullptr, nullptr, nullptr);
  bench::Sink s;
  s.left = kItems;
  double t0 = run_producers(producers, [&](int, int n) {
    for (int i = 0; i < n; ++i)
      vumo_mpq_queue(q, -1, -1, "item", bench::consume, 2, reinterpret_cast<uintptr_t>(&s),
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
  ~ListQueue() { DeleteCriticalSection(&cs); }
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

// Rounds of the two interleaved, best of five each.
void bench_throughput() {
  for (unsigned flags : {0u, unsigned{VUMO_MPQ_F_IO}}) {
    for (int producers : {1, 4}) {
      double v = 1e300, b = 1e300;
      for (int i = 0; i < 5; ++i) {
        v = std::min(v, vumo_throughput(flags, producers));
        b = std::min(b, baseline_throughput(producers));
      }
      char what[64];
      snprintf(what, sizeof what, "queue two words, %s queue, %d producer(s)",
               flags ? "I/O" : "event", producers);
      bench::report(what, v / kItems * 1e9, b / kItems * 1e9, ">= 1.2x");
    }
  }
}

// ---- the loop between two calls ---------------------------------------------------------

constexpr int kBatch = 20000;

void __cdecl nothing(const vumo_ts_t*, vumo_refobj_t, uintptr_t, uintptr_t* argv) {
  *reinterpret_cast<volatile uintptr_t*>(argv[0]) = argv[1];
}

// On a thread of its own, adopted as a queue: kBatch calls are appended while nobody runs
// them, then one vumo_mpq_itc_ack runs them as the loop's batch does.
double vumo_batch() {
  double took = 1e300;
  std::thread([&] {
    vumo_mpq_t self = vumo_mpq_current();
    volatile uintptr_t sink = 0;
    for (int run = 0; run < 5; ++run) {
      for (int i = 0; i < kBatch; ++i)
        vumo_mpq_queue(self, -1, -1, "nothing", nothing, 2, reinterpret_cast<uintptr_t>(&sink),
                       static_cast<uintptr_t>(i));
      double t0 = bench::now_s();
      vumo_mpq_itc_ack();
      took = std::min(took, bench::now_s() - t0);
    }
    vumo_mpq_destroy(self);
    vumo_mpq_loop();
  }).join();
  return took;
}

struct Plain {
  Plain* next;
  vumo_argv_f f;
  uintptr_t argv[2];
};

double baseline_batch() {
  std::vector<Plain> items(kBatch);
  volatile uintptr_t sink = 0;
  for (int i = 0; i < kBatch; ++i)
    items[i] = {i + 1 < kBatch ? &items[i + 1] : nullptr,
                nothing,
                {reinterpret_cast<uintptr_t>(&sink), static_cast<uintptr_t>(i)}};
  vumo_ts_t ts = 0;
  return bench::best_of(5, [&] {
    for (Plain* p = &items[0]; p; p = p->next) p->f(&ts, nullptr, 2, p->argv);
  });
}

void bench_batch() {
  double v = vumo_batch(), b = baseline_batch();
  printf("%-48s %10.1f ns per call (a bare call through a list: %.1f ns)\n",
         "loop's cost per call, between two calls", v / kBatch * 1e9, b / kBatch * 1e9);
}

// ---- creation ---------------------------------------------------------------------------

DWORD WINAPI bare_thread(void*) { return 0; }

// Rounds of the three interleaved, best of five each: the machine is shared and its load
// moves, so each figure is taken beside the others. A queue stays registered throughout, as
// in a program that runs any: the watchdog queue, which lives while some queue does, is not
// made and stopped again with every queue measured.
void bench_create() {
  constexpr int kRounds = 100;
  vumo_mpq_t keeper = vumo_mpq_create(0, 100, "keeper", nullptr, nullptr, nullptr);
  auto queues = [](unsigned flags) {
    for (int i = 0; i < kRounds; ++i)
      vumo_mpq_destroy_wait(
          vumo_mpq_create_flags(flags, 0, 100, "bench", nullptr, nullptr, nullptr));
  };
  double bare = 1e300, event = 1e300, io = 1e300;
  for (int run = 0; run < 5; ++run) {
    bare = std::min(bare, bench::best_of(1, [] {
                      for (int i = 0; i < kRounds; ++i) {
                        HANDLE h = CreateThread(nullptr, 0, bare_thread, nullptr, 0, nullptr);
                        WaitForSingleObject(h, INFINITE);
                        CloseHandle(h);
                      }
                    }));
    event = std::min(event, bench::best_of(1, [&] { queues(0); }));
    io = std::min(io, bench::best_of(1, [&] { queues(VUMO_MPQ_F_IO); }));
  }
  bench::report("event queue create + destroy_wait vs bare thread", event / kRounds * 1e9,
                bare / kRounds * 1e9, ">= 1.0x");
  bench::report("I/O queue create + destroy_wait vs bare thread", io / kRounds * 1e9,
                bare / kRounds * 1e9, ">= 1.0x");
  vumo_mpq_destroy_wait(keeper);
}

// ---- lookup -----------------------------------------------------------------------------

// Lookups of one queue from `threads` threads at once, or with own_queue each thread of a
// queue of its own: then the threads share no record, only the table.
void lookup_round(int threads, bool own_queue) {
  constexpr int kLookups = 2000000;
  std::vector<vumo_mpq_t> qids(own_queue ? threads : 1);
  for (auto& qid : qids) qid = vumo_mpq_create(0, 100, "lookup", nullptr, nullptr, nullptr);
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> ts;
  std::vector<double> took(threads);
  for (int t = 0; t < threads; ++t)
    ts.emplace_back([&, t] {
      const vumo_mpq_t qid = qids[own_queue ? t : 0];
      ++ready;
      while (!go.load()) {
      }
      double t0 = bench::now_s();
      for (int i = 0; i < kLookups; ++i) vumo::mpq_put(vumo::mpq_get(qid));
      took[t] = bench::now_s() - t0;
    });
  while (ready.load() < threads) {
  }
  go = true;
  for (auto& t : ts) t.join();
  double worst = 0;
  for (double s : took) worst = s > worst ? s : worst;
  printf("%-48s %10.1f ns per lookup (%d thread%s%s)\n", "mpq_get + mpq_put of a valid id",
         worst / kLookups * 1e9, threads, threads > 1 ? "s" : "",
         own_queue ? ", each its own queue" : "");
  for (vumo_mpq_t qid : qids) vumo_mpq_destroy_wait(qid);
}

void bench_lookup() {
  lookup_round(1, false);
  lookup_round(4, false);
  lookup_round(4, true);
}

}  // namespace

int main() {
  bench_throughput();
  bench_batch();
  bench_create();
  bench_lookup();
  return 0;
}
