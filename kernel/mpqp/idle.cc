// Giving idle members back: each member of a pool with a positive idle threshold runs a
// periodic timer every second on its own thread that counts the seconds in which the member
// ran nothing and had nothing queued, and shrinks the pool once they add up.
#include <stdlib.h>

#include "kernel/mpqp/mpqp.h"
#include "base/err.h"
#include "kernel/timer/timer.h"
#include "os/ntoskrnl/kernel/mem/mem.h"

namespace vumo {
namespace {

inline constexpr int kIdleTickMs = 1000;

void __cdecl idle_timer(vumo_timer_t, const vumo_ts_t*, uintptr_t, uintptr_t argv[]) {
  mpqp_idle_tick(reinterpret_cast<mpqp_idle*>(argv[0]), reinterpret_cast<vumo_mpqp*>(argv[1]),
                 mpq_this());
}

void __cdecl idle_free(uintptr_t, uintptr_t argv[]) {
  mem_free(reinterpret_cast<mpqp_idle*>(argv[0]));
}

}  // namespace

int mpqp_idle_start(vumo_mpqp* p) {
  auto* rec = static_cast<mpqp_idle*>(mem_calloc(1, sizeof(mpqp_idle)));
  if (!rec) {
    set_errno(ENOMEM);
    return -1;
  }
  // Once armed, the timer owns the record: its destructor frees it at the member's end. A
  // timer that could not be made never runs its destructor.
  const uintptr_t words[] = {reinterpret_cast<uintptr_t>(rec), reinterpret_cast<uintptr_t>(p)};
  vumo_timer_t t = mpq_timer_make(true, kIdleTickMs, nullptr, idle_timer, idle_free, 2, words);
  if (is_err(t)) {
    mem_free(rec);
    set_errno(-t);
    return -1;
  }
  return 0;
}

void mpqp_idle_tick(mpqp_idle* rec, vumo_mpqp* p, mpq* q) {
  if (p->idle <= 0) abort();  // only pools that shrink by idleness arm the timer
  // The member's own thread is the only writer of calls_run; other readers (a test) see a
  // value at most one batch old, which only delays the count by a tick.
  uint64_t run = q->calls_run.load(std::memory_order_relaxed);
  if (run == rec->last_seen && q->queued.load(std::memory_order_relaxed) == 0)
    ++rec->ticks;
  else
    rec->ticks = 0;
  rec->last_seen = run;
  if (rec->ticks >= 2 * static_cast<uint32_t>(p->idle))
    mpqp_shrink_all(p, false);
  else if (rec->ticks >= static_cast<uint32_t>(p->idle))
    mpqp_shrink(p);
}

}  // namespace vumo
