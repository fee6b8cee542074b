// Queue creation and lookup.
//  - create + destroy_wait of an event queue and of an I/O queue against CreateThread +
//    WaitForSingleObject + CloseHandle of a bare thread: a queue is a thread plus its record,
//    table slot and backend.
//  - mpq_get + mpq_put of a valid id from 1 and from 4 threads at once.
#include <atomic>
#include <thread>
#include <vector>

#include "bench.h"
#include "kernel/mpq/mpq.h"

namespace {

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
                bare / kRounds * 1e9, ">= 0.9x");
  bench::report("I/O queue create + destroy_wait vs bare thread", io / kRounds * 1e9,
                bare / kRounds * 1e9, ">= 0.9x");
  vumo_mpq_destroy_wait(keeper);
}

void bench_lookup() {
  vumo_mpq_t qid = vumo_mpq_create(0, 100, "lookup", nullptr, nullptr, nullptr);
  constexpr int kLookups = 2000000;
  for (int threads : {1, 4}) {
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> ts;
    std::vector<double> took(threads);
    for (int t = 0; t < threads; ++t)
      ts.emplace_back([&, t] {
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
    printf("%-48s %10.1f ns per lookup (%d thread%s)\n", "mpq_get + mpq_put of a valid id",
           worst / kLookups * 1e9, threads, threads > 1 ? "s" : "");
  }
  vumo_mpq_destroy_wait(qid);
}

}  // namespace

int main() {
  bench_create();
  bench_lookup();
  return 0;
}
