// Asynchronous tasks: do phases on a GENP queue, completions named by the caller, the wait
// queue and the waiting-list timer.
//
// A pending operation is found by its number, never by a pointer carried in a queued call:
// a do call or a completion that arrives after a clear finds nothing and does nothing. The
// record's do state keeps its do phase and its completion apart: a completion that comes
// before the do phase has finished is held until it has, and a clear that meets a running
// do phase leaves the cancellation to that do phase, so that an operation's function is
// never called again once it was cancelled, nor concurrently with its own do phase.
#include <stdlib.h>
#include <string.h>

#include "base/err.h"
#include "base/id.h"
#include "kernel/mpq/call.h"
#include "kernel/mpqp/mpqp.h"
#include "kernel/task/task.h"
#include "kernel/timer/timer.h"
#include "lib/rbtree/rbtree.h"
#include "os/ntoskrnl/kernel/time/time.h"

namespace vumo {
namespace {

inline constexpr const char* kDoCallName = "__task_async_op_do";
inline constexpr const char* kDoneCallName = "__task_async_op_done";
inline constexpr const char* kWaitCallName = "____task_async_op_wait_f";
inline constexpr const char* kWaitQueueName = "AsyncObjectWait";
inline constexpr int kWaitQueuePriority = 2;
inline constexpr int kWaitQueueMaxQueued = 10000;
inline constexpr int32_t kTimerIntervalMs = 600;
inline constexpr int32_t kTimerAboveWaiting = 3;
inline constexpr uint32_t kWaitHeadWords = 2;  // wait_f, number

task_op* find_pending(task* t, uint32_t seq) {
  return op_of(find_rb_node(&t->pending, nullptr, seq));
}

// The oldest pending operation not already completed by an earlier call.
task_op* oldest_pending(task* t) {
  for (vumo_rb_node_t* n = rb_leftmost(&t->pending); n; n = rb_next(n))
    if (!op_of(n)->done_requested) return op_of(n);
  return nullptr;
}

void do_call_finished(task* t) {
  if (--t->async_count == 0) t->async_q = kNoQueue;
}

vumo_mpq_t make_wait_queue() {
  return vumo_mpq_create_flags(VUMO_MPQ_F_NONBLOCK, kWaitQueuePriority, kWaitQueueMaxQueued,
                               kWaitQueueName, nullptr, nullptr, nullptr);
}

void __cdecl async_done_call(const vumo_ts_t* queued_ts, vumo_refobj_t robj, uintptr_t,
                             uintptr_t argv[]);

// Completes op, whose do phase has run (lock held, released while done phases run). The
// waiting-list timer to kill once the lock is released, or -1.
vumo_timer_t complete(task* t, task_op* op, vumo_ts_t ts) {
  rb_erase(&t->pending, &op->node);
  if (task_serial(t)) {
    op->ts = ts;
    task_ordered_complete(t, op->seq, {}, nullptr, 0, nullptr, 0, nullptr, op);
  } else {
    task_unlock(t);
    task_run_done(t, op->seq, op->name.s, op->group, op->ts, op->f, op->argc, op->argv);
    task_op_free(op);
    task_lock(t);
  }
  vumo_timer_t kill = -1;
  if (t->pending.count == 0) {
    kill = t->timer;
    t->timer = -1;
    task_run_exclusives(t);
  }
  task_dispatch_waiting(t, false);
  return kill;
}

void kill_timer(vumo_timer_t timer) {
  if (id_slot(timer) >= 0) mpq_kill_timer(timer);
}

// For every operation whose do phase has run, while the task lives: also when the operation
// has completed or was cleared meanwhile (a completion it then asks for finds nothing).
void __cdecl wait_call(const vumo_ts_t*, vumo_refobj_t robj, uintptr_t argc, uintptr_t argv[]) {
  if (robj == VUMO_INVALID_REFOBJ) return;
  reinterpret_cast<vumo_task_wait_f>(argv[0])(robj, static_cast<uint32_t>(argv[1]),
                                              argc - kWaitHeadWords, argv + kWaitHeadWords);
}

void queue_wait(task* t, vumo_mpq_t wq, uint32_t seq, const task_op* op) {
  if (!t->wait_f || id_slot(wq) < 0 || op->argc > kMaxArgs - kWaitHeadWords) return;
  uintptr_t w[kMaxArgs];
  w[0] = reinterpret_cast<uintptr_t>(t->wait_f);
  w[1] = seq;
  if (op->argc) memcpy(w + kWaitHeadWords, op->argv, op->argc * sizeof(uintptr_t));
  QueueRef q(mpq_get(wq));
  if (!q) return;
  // Dropped when it cannot be queued (a full wait queue refuses rather than waits).
  mpq_submit(q.get(), Submit::kQueue,
             {kNoQueue, t->base.id, kWaitCallName, wait_call, argv_desc(op->argc + 2), w});
}

void __cdecl async_do(const vumo_ts_t* queued_ts, vumo_refobj_t robj, uintptr_t, uintptr_t argv[]) {
  if (robj == VUMO_INVALID_REFOBJ) return;  // the fini cancelled the operation
  task* t = reinterpret_cast<task*>(robj);
  const uint32_t seq = static_cast<uint32_t>(argv[0]);
  task_lock(t);
  task_op* op = find_pending(t, seq);
  if (!op || op->do_state != kDoQueued) {  // cleared before its turn
    do_call_finished(t);
    task_unlock(t);
    return;
  }
  op->do_state = kDoRunning;
  const vumo_mpq_t wq = t->wait_q;
  task_unlock(t);

  perf_run(op->name.s, 0, static_cast<uint32_t>(*queued_ts),
           [&] { op->f(robj, TASK_OP_DO, seq, op->argc, op->argv); });
  queue_wait(t, wq, seq, op);

  task_lock(t);
  op->do_state = kDoRan;
  do_call_finished(t);
  if (op->cancelled) {
    task_unlock(t);
    task_op_cancel(op, VUMO_INVALID_REFOBJ);
    return;
  }
  vumo_timer_t kill = -1;
  if (op->done_requested) {
    // The mark stays until the completion below has run: a completion of the oldest asked
    // for meanwhile must go to the next operation, not to this one once more.
    const uintptr_t word = seq;
    // The completion came early; it runs now on the task's queue, or here when no queue
    // takes it.
    if (task_queue_to_own(t, kDoneCallName, async_done_call, 1, &word) < 0)
      kill = complete(t, op, tick_ms());
  }
  task_unlock(t);
  kill_timer(kill);
}

void __cdecl async_done_call(const vumo_ts_t* queued_ts, vumo_refobj_t robj, uintptr_t,
                             uintptr_t argv[]) {
  if (robj == VUMO_INVALID_REFOBJ) return;
  task* t = reinterpret_cast<task*>(robj);
  const uint32_t seq = static_cast<uint32_t>(argv[0]);
  task_lock(t);
  task_op* op = seq ? find_pending(t, seq) : oldest_pending(t);
  vumo_timer_t kill = -1;
  if (op && op->do_state != kDoRan) {
    op->done_requested = true;  // its do phase completes it once it has run
  } else if (op) {
    kill = complete(t, op, *queued_ts);
  } else {
    task_dispatch_waiting(t, false);
  }
  task_borrow_done(t);
  task_unlock(t);
  kill_timer(kill);
}

void __cdecl timer_step(vumo_timer_t, const vumo_ts_t*, uintptr_t, uintptr_t argv[]) {
  TaskRef t(task_get(static_cast<vumo_task_t>(argv[0])));
  if (!t || refobj_rdlock(&t->base) < 0) return;
  task_lock(t.get());
  task_dispatch_waiting(t.get(), true);
  task_unlock(t.get());
  refobj_rdunlock(&t->base);
}

}  // namespace

int task_async_init(task* t, vumo_task_wait_f wait_f) {
  t->wait_f = wait_f;
  if (!wait_f) return 0;
  errno = 0;
  t->wait_q = make_wait_queue();
  if (t->wait_q == kNoQueue) return errno ? -errno : -EINVAL;
  return 0;
}

int task_async_dispatch(task* t, op_name name, vumo_task_op_f f, wait_group* group, vumo_ts_t,
                        uintptr_t argc, const uintptr_t* argv) {
  task_op* op = task_op_create(name, f, argc, argv);
  op->group = group;
  op->ts = tick_ms();
  op->seq = task_serial(t) ? task_reserve_seq(t) : task_take_seq(t);
  const uint32_t seq = op->seq;
  rb_insert_node(&t->pending, &op->node);
  const bool picked = id_slot(t->async_q) < 0;
  if (picked) {
    t->async_q = genp_pick_queue();
    if (id_slot(t->async_q) < 0) abort();  // no GENP queue: do phases would never run
  }
  const vumo_mpq_t qid = t->async_q;
  ++t->async_count;
  task_unlock(t);  // the append may wait for room

  const uintptr_t word = seq;
  int r = -EINVAL;
  if (QueueRef q{mpq_get(qid)})
    r = mpq_submit(q.get(), Submit::kQueue,
                   {kNoQueue, t->base.id, kDoCallName, async_do, 1, &word});
  if (picked) genp_unpick_queue(qid);

  task_lock(t);
  if (r == 0) return 0;
  do_call_finished(t);
  task_op* found = find_pending(t, seq);
  if (!found) return 0;  // a clear came first and cancelled it: it has ended
  rb_erase(&t->pending, &found->node);
  if (task_serial(t)) task_abandon_seq(t, seq);
  found->name = {};  // the caller keeps the name and the group reference
  task_op_free(found);
  return r;
}

bool task_async_timer_wanted(task* t) {
  if (t->waiting_count.load(std::memory_order_relaxed) <= kTimerAboveWaiting ||
      id_slot(t->timer) >= 0 || t->timer_starting)
    return false;
  t->timer_starting = true;
  return true;
}

// A timer that cannot be started is tried again by the next exec that finds the list long;
// meanwhile waiting operations still go out one per completion.
void task_async_start_timer(task* t) {
  const vumo_mpq_t owner = task_own_queue(t) ? t->queue : vumo_mpq_main();
  const uintptr_t word = static_cast<uintptr_t>(t->base.id);
  vumo_timer_t id = id_slot(owner) < 0 ? -1
                                       : mpq_timer_make_on(owner, true, kTimerIntervalMs, nullptr,
                                                           timer_step, nullptr, 1, &word);
  vumo_timer_t stale = -1;
  task_lock(t);
  t->timer_starting = false;
  if (!is_err(id) && id != -1) {
    if (t->pending.count && id_slot(t->timer) < 0)
      t->timer = id;
    else
      stale = id;  // the barrier went meanwhile
  }
  task_unlock(t);
  kill_timer(stale);
}

void task_async_release(task* t, task_async_leftovers* out) {
  out->wait_q = t->wait_q;
  t->wait_q = kNoQueue;
  out->timer = t->timer;
  t->timer = -1;
}

// The old wait queue is asked to end, never waited for: a wait function may need this
// task's lock (it completes operations), and this may run on the wait queue's own thread.
// Its calls left behind still run there, for operations that have ended.
void task_async_finish(task* t, const task_async_leftovers& left, bool restart_wait_q) {
  kill_timer(left.timer);
  if (id_slot(left.wait_q) < 0) return;
  vumo_mpq_destroy(left.wait_q);
  if (!restart_wait_q) return;
  vumo_mpq_t fresh = make_wait_queue();
  if (fresh == kNoQueue) return;  // wait functions stop; operations still complete by call
  task_lock(t);
  const bool first = t->wait_q == kNoQueue;
  if (first) t->wait_q = fresh;
  task_unlock(t);
  if (!first) vumo_mpq_destroy(fresh);
}

int task_async_done(vumo_task_t id, uintptr_t seq) {
  TaskRef t(task_get(id));
  if (!t || task_type(t.get()) != kTaskAsync) return -EINVAL;
  if (refobj_rdlock(&t->base) < 0) return -EPERM;
  const uintptr_t word = seq;
  task_lock(t.get());
  int r = task_queue_to_own(t.get(), kDoneCallName, async_done_call, 1, &word);
  task_unlock(t.get());
  refobj_rdunlock(&t->base);
  return r;
}

}  // namespace vumo

using namespace vumo;

extern "C" {

VUMO_API int __cdecl vumo_task_async_done(vumo_task_t task) {
  return errno_result(task_async_done(task, 0));
}

VUMO_API int __cdecl vumo_task_async_done_opaque(vumo_task_t task, uintptr_t seq) {
  return errno_result(task_async_done(task, seq));
}

}  // extern "C"
