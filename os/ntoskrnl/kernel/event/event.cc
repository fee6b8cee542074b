// Events on a lock and a condition.
#include "os/ntoskrnl/kernel/event/event.h"

#include "os/ntoskrnl/kernel/mem/mem.h"

namespace vumo {
namespace {

bool signalled(const vumo_event* ev) { return ev->state == kEventSet || ev->state == kEventPulsed; }

// Whatever ended the wait, a pulse found now belongs to this waiter.
void consume_pulse(vumo_event* ev) {
  if (ev->state == kEventPulsed) ev->state = kEventReset;
}

}  // namespace

void event_init(vumo_event* ev) {
  os_lock_init(&ev->lock);
  os_cond_init(&ev->cond);
  ev->state = kEventReset;
}

void event_fini(vumo_event* ev) {
  // The condition first: it returns once no waiter is listed. A waiter leaves the list while
  // holding the event's lock and still reads the state after that, so take the lock once
  // more to let it finish before the lock goes.
  os_cond_fini(&ev->cond);
  os_lock_lock(&ev->lock);
  os_lock_unlock(&ev->lock);
  os_lock_fini(&ev->lock);
}

void event_set(vumo_event* ev) {
  LockGuard guard(&ev->lock);
  if (ev->state == kEventSet) return;
  ev->state = kEventSet;
  os_cond_broadcast(&ev->cond);
}

void event_pulse(vumo_event* ev) {
  LockGuard guard(&ev->lock);
  if (ev->state == kEventPulsed) return;
  ev->state = kEventPulsed;
  os_cond_signal(&ev->cond);
}

void event_reset(vumo_event* ev) {
  LockGuard guard(&ev->lock);
  ev->state = kEventReset;
}

void event_wait(vumo_event* ev) {
  LockGuard guard(&ev->lock);
  if (!signalled(ev)) os_cond_wait_ms(&ev->cond, &ev->lock, -1);
  consume_pulse(ev);
}

bool event_timedwait(vumo_event* ev, int32_t ms) {
  LockGuard guard(&ev->lock);
  bool woken = true;
  if (!signalled(ev)) woken = os_cond_wait_ms(&ev->cond, &ev->lock, ms) == 0;
  consume_pulse(ev);
  return woken;
}

}  // namespace vumo

using namespace vumo;

extern "C" {

VUMO_API vumo_event_t __cdecl vumo_event_create(void) {
  auto* ev = static_cast<vumo_event*>(mem_alloc(sizeof(vumo_event)));
  if (ev) event_init(ev);
  return ev;
}

VUMO_API void __cdecl vumo_event_destroy(vumo_event_t ev) {
  event_fini(ev);
  mem_free(ev);
}

VUMO_API void __cdecl vumo_event_set(vumo_event_t ev) { event_set(ev); }
VUMO_API void __cdecl vumo_event_pulse(vumo_event_t ev) { event_pulse(ev); }
VUMO_API void __cdecl vumo_event_reset(vumo_event_t ev) { event_reset(ev); }
VUMO_API void __cdecl vumo_event_wait(vumo_event_t ev) { event_wait(ev); }
VUMO_API int __cdecl vumo_event_timedwait(vumo_event_t ev, int32_t timeout_ms) {
  return event_timedwait(ev, timeout_ms) ? 1 : 0;
}

}  // extern "C"
