// The event backend of queues without descriptors. Nothing of the system is waited for, so
// the queue sleeps in an address wait on its `waiting` word and a producer's wake-up stays in
// the process; where the system has no address waits, it sleeps on an auto-reset event of the
// system instead, woken by setting it (a set that comes before the sleep ends the next wait at
// once). The handshake with producers is the one of sleep.cc.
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

// Null where the queue sleeps on its word.
HANDLE event_of(mpq* q) { return static_cast<HANDLE>(q->backend.event); }

int event_backend_init(mpq* q) {
  q->backend.event = nullptr;
  if (os_addr_wait_supported()) return 0;
  q->backend.event = poll_object_take(PollObject::kEvent);
  if (!q->backend.event) q->backend.event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  return q->backend.event ? 0 : -ENOMEM;
}

// Nobody sets the event any more: producers wake the queue only while they hold a lookup,
// and teardown waited for every lookup.
void event_backend_fini(mpq* q) {
  if (event_of(q) && !poll_object_keep(PollObject::kEvent, q->backend.event))
    CloseHandle(event_of(q));
}

int event_backend_wait(mpq* q, int32_t timeout_ms) {
  if (q->exiting.load(std::memory_order_relaxed) || timeout_ms == 0) return 0;
  mpq_wait_begin(q, tick_us());
  if (!mpq_spin_for_work(q)) {
    HANDLE event = event_of(q);
    if (mpq_sleep_arm(q, event ? kAsleepInSystem : kAsleepOnWord)) {
      if (!event)
        mpq_sleep_on_word(q, timeout_ms);
      else
        WaitForSingleObject(event, timeout_ms < 0 ? INFINITE : static_cast<DWORD>(timeout_ms));
    } else if (q->exiting.load(std::memory_order_relaxed)) {
      return 0;
    }
    mpq_sleep_disarm(q);
  }
  mpq_wait_finish(q, tick_us());
  return 0;
}

void event_backend_wake(mpq* q) {
  switch (mpq_wake_claim(q)) {
    case kAsleepOnWord:
      mpq_wake_word(q);
      break;
    case kAsleepInSystem:
      SetEvent(event_of(q));
      break;
    default:
      break;
  }
}

}  // namespace

constinit const mpq_ops mpq_event_ops = {
    .init = event_backend_init,
    .fini = event_backend_fini,
    .wait = event_backend_wait,
    .wake = event_backend_wake,
};

}  // namespace vumo
