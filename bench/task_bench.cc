// Tasks: operations per second with a trivial do and done phase, through a non-serial CPU
// task fed by four threads (do phases on CPUP, done phases in dispatch order on a borrowed
// GENP queue) and through serial GEN and CPU tasks (one operation at a time), against the same work
// on the system thread pool (TrySubmitThreadpoolCallback) with a hand-written ordering stage:
// sequence numbers, a lock and a reorder buffer that runs done phases in order. The serial baseline
// submits the next operation from the previous one's done phase.
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "bench.h"
#include "vumo.h"

namespace {

constexpr int kOps = 20000;

// Counts done phases, checks that their numbers follow one another, and says when the last
// has run.
struct Sink {
  std::atomic<int> dones{0};
  uint32_t last = 0;  // number of the last done phase (0: none yet this run)
  bool out_of_order = false;
  HANDLE done = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  ~Sink() { CloseHandle(done); }
  void finished(uint32_t seq) {
    if (last && seq != last + 1) out_of_order = true;
    last = seq;
    if (dones.fetch_add(1) + 1 == kOps) SetEvent(done);
  }
  void reset() {
    dones = 0;
    last = 0;
  }
};

// Operations come from this many threads at once (the serial runs: from one).
constexpr int kProducers = 4;

template <class Submit>
void produce(int producers, Submit submit) {
  std::vector<std::thread> ts;
  for (int p = 0; p < producers; ++p)
    ts.emplace_back([&] {
      for (int i = 0; i < kOps / producers; ++i) submit();
    });
  for (auto& t : ts) t.join();
}

Sink g_sink;

void __cdecl task_op(vumo_refobj_t, int status, uintptr_t seq, uintptr_t, uintptr_t*) {
  if (status != TASK_OP_DONE) return;  // the do phase is trivial
  g_sink.finished(static_cast<uint32_t>(seq));
}

double run_task(int type, int serial) {
  vumo_task_t t = vumo_task_create(nullptr, nullptr, type, serial, -1, 0, nullptr);
  double s = bench::best_of(3, [&] {
    g_sink.reset();
    produce(serial ? 1 : kProducers, [&] {
      if (vumo_task_exec(t, "op", task_op, 0) != 0) abort();
    });
    WaitForSingleObject(g_sink.done, INFINITE);
  });
  vumo_ref_destroy(t, 1);
  return s;
}

// The baseline's ordering stage: a do phase finishing out of turn parks its number; whoever
// completes the oldest one runs every done phase that is then due, under the lock.
struct Ordered {
  std::mutex m;
  uint32_t next_seq = 1;       // numbers handed out
  uint32_t head = 1;           // oldest number whose done phase has not run
  std::vector<char> finished;  // by number
  bool draining = false;       // one thread at a time runs done phases
  bool serial = false;
  std::atomic<uint32_t> submitted{0};

  void reset(bool s) {
    std::lock_guard<std::mutex> g(m);
    next_seq = head = 1;
    draining = false;
    finished.assign(kOps + 2, 0);
    serial = s;
  }
  uint32_t take() {
    std::lock_guard<std::mutex> g(m);
    return next_seq++;
  }
  void completed(uint32_t seq);
};

Ordered g_ordered;

struct BaseOp {
  uint32_t seq;
};

void CALLBACK base_item(PTP_CALLBACK_INSTANCE, void* arg);

void submit_base(uint32_t seq) {
  if (!TrySubmitThreadpoolCallback(base_item, reinterpret_cast<void*>(uintptr_t{seq}), nullptr))
    abort();
}

void Ordered::completed(uint32_t seq) {
  std::unique_lock<std::mutex> g(m);
  finished[seq] = 1;
  if (draining) return;  // the drainer will reach it
  draining = true;
  while (head < next_seq && finished[head]) {
    uint32_t s = head++;
    g.unlock();
    g_sink.finished(s);
    g.lock();
  }
  draining = false;
  if (serial && head == next_seq && head <= kOps) submit_base(next_seq++);
}

void CALLBACK base_item(PTP_CALLBACK_INSTANCE, void* arg) {
  // The trivial do phase, then the ordering stage.
  g_ordered.completed(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(arg)));
}

double run_base(bool serial) {
  return bench::best_of(3, [&] {
    g_sink.reset();
    g_ordered.reset(serial);
    if (serial)
      submit_base(g_ordered.take());
    else
      produce(kProducers, [] { submit_base(g_ordered.take()); });
    WaitForSingleObject(g_sink.done, INFINITE);
  });
}

}  // namespace

int main() {
  double task_s = run_task(VUMO_TASK_CPU, 0);
  bool task_ordered = !g_sink.out_of_order;
  double base_s = run_base(false);
  bench::report("CPU task, 4 producers, ordered dones", task_s * 1e9 / kOps, base_s * 1e9 / kOps,
                ">= 1.0x");
  double serial_s = run_task(VUMO_TASK_GEN, 1);
  task_ordered = task_ordered && !g_sink.out_of_order;
  double base_serial_s = run_base(true);
  bench::report("serial GEN task, one at a time", serial_s * 1e9 / kOps, base_serial_s * 1e9 / kOps,
                ">= 1.0x");
  // A serial CPU task's done phases run on a GENP queue and its do phases on CPUP: each
  // operation crosses two queues, with a wake-up each, where the baseline stays on its worker.
  double serial_cpu_s = run_task(VUMO_TASK_CPU, 1);
  task_ordered = task_ordered && !g_sink.out_of_order;
  bench::report("serial CPU task, one at a time", serial_cpu_s * 1e9 / kOps,
                base_serial_s * 1e9 / kOps, "report");
  printf("task done phases in order: %s; baseline: %s\n", task_ordered ? "yes" : "NO",
         g_sink.out_of_order ? "NO" : "yes");
  return 0;
}
