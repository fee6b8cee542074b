// The event backend of queues without descriptors: sleep on an auto-reset event of the
// system, woken by setting it. A wake-up that arrives before the queue sleeps leaves the
// event set and ends the next wait at once. The fence pairing with producers is the one of
// the completion-port backend.
//
// The event is the system's own rather than the library's event record: that record sleeps
// on a condition, which makes and closes an event of its own for every wait, three trips to
// the kernel per sleep where one wait suffices, and one set per wake-up.
#include "base/err.h"
#include "kernel/mpq/mpq.h"
#include "os/ntoskrnl/kernel/time/time.h"
#include "os/ntoskrnl/win.h"

namespace vumo {
namespace {

HANDLE event_of(mpq* q) { return static_cast<HANDLE>(q->backend.event); }

int event_backend_init(mpq* q) {
  q->backend.event = poll_object_take(PollObject::kEvent);
  if (!q->backend.event) q->backend.event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  return q->backend.event ? 0 : -ENOMEM;
}

// Nobody sets the event any more: producers wake the queue only while they hold a lookup,
// and teardown waited for every lookup.
void event_backend_fini(mpq* q) {
  if (!poll_object_keep(PollObject::kEvent, q->backend.event)) CloseHandle(event_of(q));
}

int event_backend_wait(mpq* q, int32_t timeout_ms) {
  if (q->exiting.load(std::memory_order_relaxed) || timeout_ms == 0) return 0;
  mpq_wait_begin(q, tick_us());
  if (!mpq_spin_for_work(q)) {
    q->waiting.store(1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (q->exiting.load(std::memory_order_relaxed)) return 0;  // ending: waiting stays set
    if (q->queued.load(std::memory_order_relaxed) <= 0)
      WaitForSingleObject(event_of(q), timeout_ms < 0 ? INFINITE : static_cast<DWORD>(timeout_ms));
    q->waiting.store(0, std::memory_order_relaxed);
  }
  mpq_wait_finish(q, tick_us());
  return 0;
}

void event_backend_wake(mpq* q) {
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (q->waiting.load(std::memory_order_relaxed)) SetEvent(event_of(q));
}

}  // namespace

constinit const mpq_ops mpq_event_ops = {
    .init = event_backend_init,
    .fini = event_backend_fini,
    .wait = event_backend_wait,
    .wake = event_backend_wake,
};

}  // namespace vumo
