// The event backend of queues without descriptors: sleep on an auto-reset event, woken by
// a pulse. A pulse that arrives before the queue sleeps stays pending and ends the next
// wait at once. The fence pairing with producers is the one of the completion-port backend.
#include <new>

#include "kernel/mpq/mpq.h"
#include "os/ntoskrnl/kernel/time/time.h"

namespace vumo {
namespace {

vumo_event* event_of(mpq* q) { return &q->backend.event; }

int event_backend_init(mpq* q) {
  new (event_of(q)) vumo_event{};
  event_init(event_of(q));
  return 0;
}

void event_backend_fini(mpq* q) { event_fini(event_of(q)); }

int event_backend_wait(mpq* q, int32_t timeout_ms) {
  if (q->exiting.load(std::memory_order_relaxed) || timeout_ms == 0) return 0;
  if (mpq_spin_for_work(q)) return 0;
  q->waiting.store(1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (q->exiting.load(std::memory_order_relaxed)) return 0;  // ending: waiting stays set
  if (q->queued.load(std::memory_order_relaxed) <= 0) {
    mpq_wait_begin(q, tick_us());
    event_timedwait(event_of(q), timeout_ms);
    mpq_wait_finish(q, tick_us());
  }
  q->waiting.store(0, std::memory_order_relaxed);
  return 0;
}

void event_backend_wake(mpq* q) {
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (q->waiting.load(std::memory_order_relaxed)) event_pulse(event_of(q));
}

}  // namespace

constinit const mpq_ops mpq_event_ops = {
    .init = event_backend_init,
    .fini = event_backend_fini,
    .wait = event_backend_wait,
    .wake = event_backend_wake,
};

}  // namespace vumo
