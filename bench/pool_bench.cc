// Queue pools: throughput of trivial calls handed to the GENP pool with vumo_mpqp_queue from
// four producers, against the system thread pool (TrySubmitThreadpoolCallback) running the
// same work. With trivial work the members keep falling asleep and least-loaded selection
// prefers an idle member, so nearly every call pays for waking a queue thread: the figure
// measures the queue backend's sleep and wake-up as much as the pool.
#include <atomic>
#include <thread>
#include <vector>

#include "bench.h"
#include "vumo.h"

namespace {

constexpr int kProducers = 4;
constexpr int kItems = 40000;

// The work: count down, and say when the last item has run.
struct Sink {
  std::atomic<int> left{kItems};
  HANDLE done = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  ~Sink() { CloseHandle(done); }
  void item() {
    if (left.fetch_sub(1) == 1) SetEvent(done);
  }
};

template <class Submit>
void run(Sink& s, Submit submit) {
  s.left.store(kItems);
  std::vector<std::thread> ts;
  for (int p = 0; p < kProducers; ++p)
    ts.emplace_back([&] {
      for (int i = 0; i < kItems / kProducers; ++i) submit();
    });
  for (auto& t : ts) t.join();
  WaitForSingleObject(s.done, INFINITE);
}

void __cdecl pool_item(const vumo_ts_t*, vumo_refobj_t, uintptr_t, uintptr_t* argv) {
  reinterpret_cast<Sink*>(argv[0])->item();
}

void CALLBACK system_item(PTP_CALLBACK_INSTANCE, void* arg) { static_cast<Sink*>(arg)->item(); }

}  // namespace

int main() {
  Sink s;
  const auto word = reinterpret_cast<uintptr_t>(&s);
  double vumo_s = bench::best_of(5, [&] {
    run(s, [&] {
      if (vumo_mpqp_queue(vumo_genp(), -1, -1, "item", pool_item, 1, word) == -1) abort();
    });
  });
  double base_s = bench::best_of(5, [&] {
    run(s, [&] {
      if (!TrySubmitThreadpoolCallback(system_item, &s, nullptr)) abort();
    });
  });
  bench::report("pool queue, 4 producers, GENP vs system pool", vumo_s * 1e9 / kItems,
                base_s * 1e9 / kItems, ">= 1.0x");
  return 0;
}
