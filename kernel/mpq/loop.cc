// The loop, and the end of a queue: the request, waiting for it, and the teardown.
#include <stdlib.h>

#include "base/err.h"
#include "kernel/mpq/call.h"
#include "kernel/mpq/mpq.h"
#include "os/ntoskrnl/kernel/mem/mem.h"
#include "os/ntoskrnl/win.h"

namespace vumo {
namespace {

// How long a waiter sleeps between checks that the queue's thread is still alive.
inline constexpr int32_t kWaiterSliceMs = 100;
// A failing backend wait leaves the loop nothing to do but end the process; the pause lets
// a log sink finish what it was writing.
inline constexpr DWORD kWaitFailurePauseMs = 1500;
// How long teardown yields for lookups still held before it sleeps between checks, and a
// waiter for the end before it sleeps on its condition.
inline constexpr uint32_t kLookupYieldUs = 500;
inline constexpr uint32_t kWaiterYieldUs = 3000;
// How long a queue that ran out of work looks for more before it sleeps: longer than a
// producer's wake-up takes here (a system call of some tens of microseconds), so that a
// steady stream of calls does not put the queue to sleep, and wake it, at every call.
inline constexpr uint32_t kIdleSpinUs = 40;
// How often that look is taken, after a first one at once. Each look reads the word the
// producers write at every call, and takes its cache line from the producer's core: looking
// at every pause would take each call alone, paying that transfer and the batch's own on
// each. Calls that arrive within a look's interval are taken together, at the cost of at
// most that interval of delay for the first of them.
inline constexpr uint64_t kIdleLookNs = 2000;

// Only the queue's own thread writes its statistics: a plain read-add-store suffices, and
// the atomic store keeps a 64-bit word from tearing for readers on other threads.
void add_count(std::atomic<uint64_t>& counter, int n) {
  counter.store(counter.load(std::memory_order_relaxed) + static_cast<uint64_t>(n),
                std::memory_order_relaxed);
}

}  // namespace

void mpq_wake_space_waiters(mpq* q) {
  LockGuard guard(&q->lock);
  int32_t waiters = q->space_waiters.load();
  if (waiters == 1)
    os_cond_signal(&q->space);
  else if (waiters > 1)
    os_cond_broadcast(&q->space);
}

void mpq_yield() { SwitchToThread(); }

bool mpq_spin_for_work(mpq* q) {
  const uint64_t interval = q->answer_due ? 0 : kIdleLookNs;
  q->answer_due = false;
  uint64_t next_look = 0;
  return yield_until(
      [q, interval, &next_look] {
        const uint64_t now = tick_ns();
        if (now < next_look) return false;
        next_look = now + interval;
        // `exiting` too, so that an end asked for meanwhile ends the spin at the next look
        // rather than after all of it: the request wakes nobody, the thread being awake, and
        // each destroy_wait would wait out the spin. Its line is seldom written (the
        // sleep handshake, producers waiting for room), so the extra read stays in cache.
        return q->queued.load(std::memory_order_relaxed) > 0 ||
               q->exiting.load(std::memory_order_relaxed) != 0;
      },
      kIdleSpinUs);
}

void mpq_run_loop(mpq* q) {
  for (;;) {
    add_count(q->calls_run, mpq_run_batch(q));
    if (q->timer_first) add_count(q->timers_fired, g_mpq_hooks.run_timers(q));
    if (q->exiting.load(std::memory_order_relaxed)) {
      q->loop_ended = 1;
      return;
    }
    int32_t timeout = q->timer_first ? g_mpq_hooks.timers_timeout(q) : -1;
    if (q->ops->wait(q, timeout) < 0) {
      Sleep(kWaitFailurePauseMs);
      abort();
    }
  }
}

void mpq_request_exit(mpq* q) {
  q->exiting.store(1);
  mpq* self = mpq_this();
  if (q != self) q->ops->wake(q);
  // A producer waiting for room in our queue whose own queue was just asked to end gives up
  // with EINTR instead of holding up that end.
  if (self) mpq_wake_space_waiters(self);
}

void mpq_add_waiter(mpq* q, mpq_waiter* w) {
  w->next = nullptr;
  // The queue's own handle, not a duplicate (two trips to the system per wait): teardown
  // closes it only after it has released every waiter, each under the waiter's lock, and a
  // waiter tests it only under that lock while it is not yet released.
  w->thread = q->thread;
  w->state = kWaiterWaiting;
  os_lock_init(&w->lock);
  os_cond_init(&w->cond);
  LockGuard guard(&q->lock);
  if (q->waiters_tail)
    q->waiters_tail->next = w;
  else
    q->waiters_head = w;
  q->waiters_tail = w;
}

int mpq_wait_end(mpq_waiter* w) {
  int result = 0;
  // An end that comes soon is seen without sleeping; teardown then signals no one.
  yield_until(
      [w] { return std::atomic_ref(w->state).load(std::memory_order_acquire) == kWaiterEnded; },
      kWaiterYieldUs);
  os_lock_lock(&w->lock);
  while (w->state != kWaiterEnded) {
    if (os_cond_wait_ms(&w->cond, &w->lock, kWaiterSliceMs) == 0) continue;
    // A slice that ran out may have raced the release: the state first. Teardown sets it
    // under this lock before its thread can end, so a thread found gone while the state is
    // still unset died without tearing the queue down.
    if (w->state == kWaiterEnded) break;
    if (WaitForSingleObject(w->thread, 0) != WAIT_TIMEOUT) {
      result = -ESRCH;
      break;
    }
  }
  os_lock_unlock(&w->lock);
  os_cond_fini(&w->cond);
  os_lock_fini(&w->lock);
  return result;
}

int mpq_await_end(vumo_mpq_t qid, bool ask_exit, bool honour_no_destroy) {
  mpq_waiter w;
  {
    // The lookup is given back before the wait: teardown waits for every reference.
    QueueRef q(mpq_get(qid));
    if (!q) return -EINVAL;
    if (q.get() == mpq_this()) return -EBUSY;
    if (honour_no_destroy && (q->flags.load(std::memory_order_relaxed) & VUMO_MPQ_F_NO_DESTROY))
      return -EPERM;
    // Registered before the request, so that the end cannot be missed.
    mpq_add_waiter(q.get(), &w);
    if (ask_exit) mpq_request_exit(q.get());
  }
  return mpq_wait_end(&w);
}

void mpq_teardown(mpq* q, vumo_mpq_fini_f fini, void* arg) {
  const bool listed = mpq_registered(q);
  if (listed) mpq_unlist(q);  // the id stops resolving now

  // Producers that looked the queue up before may still append: serve them until every
  // lookup is back, then drain what is left. A lookup is mostly given back within
  // microseconds (the thread that asked for the end gives its own back right after the
  // wake-up), far less than a 1 ms sleep; one held for longer is waited for in sleeps.
  bool yielded = false;
  while (q->refs.load() > 1) {
    if (mpq_run_batch(q) > 0) continue;
    if (!yielded) {
      yielded = true;
      if (yield_until([q] { return q->refs.load(std::memory_order_relaxed) <= 1; }, kLookupYieldUs))
        continue;
    }
    Sleep(1);
  }
  while (mpq_run_batch(q) > 0) {
  }
  if (fini) fini(arg);
  mpq_set_this(nullptr);

  void* thread = q->thread;
  mpq_waiter* waiters;
  {
    LockGuard guard(&q->lock);
    waiters = q->waiters_head;
    q->waiters_head = q->waiters_tail = nullptr;
  }
  mpq_run_teardown_steps(q);
  q->ops->fini(q);
  mpq_spare_nodes_free(q);
  os_cond_fini(&q->space);
  os_lock_fini(&q->lock);
  if (listed) {
    mpq_unregister(q);
    main_queue_ended(q);
  }
  mpq_record_destroy(q);

  while (waiters) {
    mpq_waiter* next = waiters->next;  // the record is the waiter's once released
    LockGuard guard(&waiters->lock);
    // Read without the lock by a waiter that is still yielding.
    std::atomic_ref(waiters->state).store(kWaiterEnded, std::memory_order_release);
    os_cond_broadcast(&waiters->cond);
    waiters = next;
  }
  CloseHandle(thread);
}

}  // namespace vumo

using namespace vumo;

extern "C" {

VUMO_API int __cdecl vumo_mpq_destroy(vumo_mpq_t qid) {
  QueueRef q(mpq_get(qid));
  if (!q) return errno_result(-EINVAL);
  if (q->flags.load(std::memory_order_relaxed) & VUMO_MPQ_F_NO_DESTROY) return errno_result(-EPERM);
  mpq_request_exit(q.get());
  return 0;
}

VUMO_API int __cdecl vumo_mpq_destroy_wait(vumo_mpq_t qid) {
  return errno_result(mpq_await_end(qid, true, true));
}

VUMO_API int __cdecl vumo_mpq_wait(vumo_mpq_t qid) {
  return errno_result(mpq_await_end(qid, false, false));
}

VUMO_API int __cdecl vumo_mpq_loop(void) {
  mpq* q = mpq_this();
  if (!q) return 0;
  q->base_frame.pos = reinterpret_cast<uintptr_t>(&q);
  mpq_run_loop(q);
  mpq_teardown(q, nullptr, nullptr);
  return 0;
}

VUMO_API int __cdecl vumo_mpq_change_flags(vumo_mpq_t qid, int op, unsigned bits) {
  ThisQueueRef q(mpq_get_this(qid));
  if (!q) return errno_result(-EINVAL);
  LockGuard guard(&q->lock);
  uint32_t flags = q->flags.load(std::memory_order_relaxed);
  switch (op) {
    case 0:
      flags |= bits;
      break;
    case 1:
      flags &= bits;
      break;
    case 2:
      flags ^= bits;
      break;
    default:
      return 0;
  }
  q->flags.store(flags, std::memory_order_relaxed);
  return 0;
}

VUMO_API int __cdecl vumo_mpq_get_flags(vumo_mpq_t qid) {
  ThisQueueRef q(mpq_get_this(qid));
  if (!q) return errno_result(-EINVAL);
  LockGuard guard(&q->lock);
  // Returned as it is: a flag word may look like an error result.
  return static_cast<int>(q->flags.load(std::memory_order_relaxed));
}

VUMO_API void* __cdecl vumo_mpq_get_q_arg(void) {
  mpq* q = mpq_this();
  if (!q) return errno_result(err_ptr<void>(-EINVAL));
  return reinterpret_cast<void*>(q->q_arg);
}

VUMO_API int __cdecl vumo_mpq_set_q_arg(void* arg) {
  mpq* q = mpq_this();
  if (!q) return errno_result(-EINVAL);
  q->q_arg = reinterpret_cast<uintptr_t>(arg);
  return 0;
}

}  // extern "C"
