// Tasks: operations per second with a trivial do and done phase, through a non-serial CPU
// task (do phases spread over CPUP, done phases in dispatch order on a borrowed GENP queue)
// and through a serial one (one operation at a time), against the same work on the system
// thread pool (TrySubmitThreadpoolCallback) with a hand-written ordering stage: sequence
// numbers, a lock and a reorder buffer that runs done phases in order. The serial baseline
// submits the next operation from the previous one's done phase.
#include <atomic>
#include <mutex>
#include <vector>

#include "bench.h"
#include "vumo.h"

namespace {

constexpr int kOps = 20000;

// Counts done phases in order and says when the last has run.
struct Sink {
  std::atomic<int> dones{0};
  uint32_t expected = 1;  // next number a done phase must carry (ordered runs only)
  bool out_of_order = false;
  HANDLE done = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  ~Sink() { CloseHandle(done); }
  void finished(uint32_t seq) {
    if (seq != expected++) out_of_order = true;
    if (dones.fetch_add(1) + 1 == kOps) SetEvent(done);
  }
  void reset() {
    dones = 0;
    expected = 1;
  }
};

Sink g_sink;

void __cdecl task_op(vumo_refobj_t, int status, uintptr_t, uintptr_t, uintptr_t* argv) {
  if (status != TASK_OP_DONE) return;  // the do phase is trivial
  g_sink.finished(static_cast<uint32_t>(argv[0]));
}

double run_task(int serial) {
  vumo_task_t t = vumo_task_create(nullptr, nullptr, VUMO_TASK_CPU, serial, -1, 0, nullptr);
  double s = bench::best_of(3, [&] {
    g_sink.reset();
    for (uint32_t i = 1; i <= kOps; ++i)
      if (vumo_task_exec(t, "op", task_op, 1, static_cast<uintptr_t>(i)) != 0) abort();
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
  bool serial = false;
  std::atomic<uint32_t> submitted{0};

  void reset(bool s) {
    std::lock_guard<std::mutex> g(m);
    next_seq = head = 1;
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
  while (head < next_seq && finished[head]) {
    uint32_t s = head++;
    g.unlock();
    g_sink.finished(s);
    g.lock();
  }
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
    if (serial) {
      submit_base(g_ordered.take());
    } else {
      for (int i = 0; i < kOps; ++i) submit_base(g_ordered.take());
    }
    WaitForSingleObject(g_sink.done, INFINITE);
  });
}

}  // namespace

int main() {
  double task_s = run_task(0);
  bool task_ordered = !g_sink.out_of_order;
  double base_s = run_base(false);
  bench::report("task exec, CPU task, ordered dones", task_s * 1e9 / kOps, base_s * 1e9 / kOps,
                ">= 1.0x");
  double serial_s = run_task(1);
  task_ordered = task_ordered && !g_sink.out_of_order;
  double base_serial_s = run_base(true);
  bench::report("task exec, serial CPU task", serial_s * 1e9 / kOps, base_serial_s * 1e9 / kOps,
                ">= 1.0x");
  printf("done phases in order: %s\n", task_ordered && !g_sink.out_of_order ? "yes" : "NO");
  return 0;
}
