// Events: one object that acts as a manual-reset event (set, reset) or an auto-reset one
// (pulse).
//
// `state` is guarded by the event's own lock; waiters sleep on the event's condition with
// that lock. Lock order: the event's lock, then the condition's own lock inside it.
// A wait is a single wake-up, not a loop on the state: a set followed at once by a reset
// still lets the waiters of that moment through, and the queue backend's wake-up pulse
// needs no more. A pulse stays pending until one waiter consumes it.
#pragma once

#include <stdint.h>

#include "os/ntoskrnl/kernel/thread/thread.h"

namespace vumo {

inline constexpr uint32_t kEventReset = 0;
inline constexpr uint32_t kEventPulsed = 0x50554C53;  // 'PULS'
inline constexpr uint32_t kEventSet = 0x5F534554;     // '_SET'

}  // namespace vumo

struct vumo_event {
  struct vumo_lock lock;  // non-recursive, guards state
  struct vumo_cond cond;  // waited on with lock
  uint32_t state;         // kEventReset, kEventPulsed or kEventSet
};

namespace vumo {

void event_init(vumo_event* ev);
// Waits until no thread waits on the event any more, then finalises it.
void event_fini(vumo_event* ev);
// Every waiter passes until reset.
void event_set(vumo_event* ev);
// One waiter passes; pending while nobody waits.
void event_pulse(vumo_event* ev);
void event_reset(vumo_event* ev);
// Returns at once when set or pulsed (consuming the pulse), else after one wake-up.
void event_wait(vumo_event* ev);
// True when set or pulsed, already or during the wait; false when `ms` ran out (negative:
// no limit). A pulse found after the time ran out is still consumed.
bool event_timedwait(vumo_event* ev, int32_t ms);

}  // namespace vumo
