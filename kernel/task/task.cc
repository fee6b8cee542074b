// Tasks: the class, the lock, numbers and records, exec and the synchronous operations with
// their ordered completion, exclusive functions, clear and the class fini.
#include "kernel/task/task.h"

#include <stdlib.h>
#include <string.h>

#include "base/container_of.h"
#include "base/err.h"
#include "base/id.h"
#include "kernel/mpq/call.h"
#include "kernel/mpqp/mpqp.h"
#include "lib/rbtree/rbtree.h"
#include "os/ntoskrnl/kernel/mem/mem.h"
#include "os/ntoskrnl/kernel/time/time.h"

namespace vumo {
namespace {

inline constexpr const char* kSyncCallName = "__task_sync_op_do_or_done";
// The state word of a synchronous operation's queued call: set once its do phase has run,
// and for a name that is not the operation's own copy.
inline constexpr uintptr_t kSyncDonePhase = 1;
inline constexpr uintptr_t kSyncLastingName = 2;
inline constexpr int32_t kTaskTypeMax = VUMO_TASK_ASYNC;
// Do phases cheaper than this (about a wake-up of a sleeping queue thread) follow one
// another to an idle member.
inline constexpr uint32_t kStickyCostUs = 50;
// The most words a kept operation can copy without its record's size overflowing.
inline constexpr uintptr_t kMaxOpWords = (SIZE_MAX - sizeof(task_op)) / sizeof(uintptr_t);

int __cdecl seq_cmp(vumo_rb_node_t* node, vumo_rb_node_t* other, va_list keys) {
  uint32_t a = container_of(node, task_op, node)->seq;
  uint32_t b = other ? container_of(other, task_op, node)->seq : va_arg(keys, uint32_t);
  int32_t d = seq_diff(a, b);
  return d < 0 ? -1 : d > 0 ? 1 : 0;
}

void fifo_push(task_fifo* q, task_op* op) {
  op->next = nullptr;
  if (q->tail)
    q->tail->next = op;
  else
    q->head = op;
  q->tail = op;
}

task_op* fifo_pop(task_fifo* q) {
  task_op* op = q->head;
  if (!op) return nullptr;
  q->head = op->next;
  if (!q->head) q->tail = nullptr;
  return op;
}

task_fifo fifo_take(task_fifo* q) {
  task_fifo all = *q;
  q->head = q->tail = nullptr;
  return all;
}

uint32_t low_ms(vumo_ts_t ts) { return static_cast<uint32_t>(ts); }

bool in_flight(const task* t, uint32_t seq) {
  return t->inflight_count && seq_diff(seq, t->inflight_head) >= 0 &&
         seq_diff(seq, t->next_seq) < 0;
}

void inflight_pop(task* t, uint32_t seq) {
  // Only the head's own done phase removes it; a clear in between left a new run.
  if (!t->inflight_count || t->inflight_head != seq) return;
  --t->inflight_count;
  t->inflight_head = t->inflight_head + 1 ? t->inflight_head + 1 : 1;
}

vumo_mpqp* pool_of(uint32_t type) {
  switch (type) {
    case VUMO_TASK_CPU:
      return vumo_cpup();
    case VUMO_TASK_GPU:
      return vumo_gpup();
    case VUMO_TASK_GEN:
      return vumo_genp();
    default:
      return vumo_ltwp();
  }
}

int __cdecl task_init(vumo_refobj* obj, void* arg, vumo_ref_dtor_f dtor, int no_call_lock,
                      int recursive, int destroy_wait, va_list extra) {
  refobj_base_init(obj, arg, dtor, no_call_lock, recursive, destroy_wait);
  task* t = reinterpret_cast<task*>(obj);
  const int type = va_arg(extra, int);
  const int serial = va_arg(extra, int);
  const vumo_mpq_t qid = va_arg(extra, vumo_mpq_t);
  const int chained = va_arg(extra, int);
  const vumo_task_wait_f wait_f = va_arg(extra, vumo_task_wait_f);
  t->type_word = static_cast<uint32_t>(type) | (serial ? kTaskSerial : 0);
  t->borrow = 0;
  t->borrowed = nullptr;
  if (id_slot(qid) >= 0) {
    t->queue = qid;
    t->type_word |= kTaskOwnQueue | (chained ? kTaskChained : 0);
  } else if (chained) {
    refobj_base_fini(obj);
    return -EINVAL;
  } else {
    t->queue = kNoQueue;
  }
  t->last_borrowed = kNoQueue;
  new (&t->done_q) std::atomic<mpq*>(nullptr);
  os_lock_init(&t->lock);
  t->waiting = {};
  t->spare_op = nullptr;
  new (&t->waiting_count) std::atomic<int32_t>(0);
  t->exclusive = {};
  t->exclusive_count = 0;
  t->next_seq = 1;
  rb_root_init(&t->done_tree, seq_cmp);
  t->inflight_head = 1;
  t->inflight_count = 0;
  new (&t->do_cost_us) std::atomic<uint32_t>(kCostUnknown);
  new (&t->do_hint) std::atomic<vumo_mpq_t>(kNoQueue);
  rb_root_init(&t->pending, seq_cmp);
  t->wait_f = nullptr;
  t->wait_q = kNoQueue;
  t->timer = -1;
  t->timer_starting = false;
  t->async_q = kNoQueue;
  t->async_count = 0;
  if (type == VUMO_TASK_ASYNC) {
    if (int err = task_async_init(t, wait_f)) {
      os_lock_fini(&t->lock);
      refobj_base_fini(obj);
      return err;
    }
  }
  return 0;
}

// Everything a task holds, taken out under the lock and cancelled without it, in this order.
struct Leftovers {
  task_fifo exclusive{}, waiting{};
  task_op* pending = nullptr;  // chained through next, by number
  task_op* parked = nullptr;
  task_async_leftovers async{kNoQueue, -1};
};

task_op* tree_take(vumo_rb_root_t* root, bool keep_running) {
  task_op* head = nullptr;
  task_op** tail = &head;
  for (vumo_rb_node_t* n = rb_leftmost(root); n;) {
    vumo_rb_node_t* next = rb_next(n);
    task_op* op = op_of(n);
    rb_erase(root, n);
    if (keep_running && op->do_state == kDoRunning) {
      op->cancelled = true;  // its do phase cancels it once it returns
    } else {
      op->next = nullptr;
      *tail = op;
      tail = &op->next;
    }
    n = next;
  }
  return head;
}

void take_everything(task* t, Leftovers* out) {
  out->exclusive = fifo_take(&t->exclusive);
  t->exclusive_count = 0;
  out->waiting = fifo_take(&t->waiting);
  t->waiting_count.store(0, std::memory_order_relaxed);
  if (task_type(t) == kTaskAsync) {
    out->pending = tree_take(&t->pending, true);
    task_async_release(t, &out->async);
  }
  t->inflight_count = 0;
  out->parked = tree_take(&t->done_tree, false);
}

void cancel_everything(task* t, Leftovers* left, bool restart_wait_q) {
  while (task_op* op = fifo_pop(&left->exclusive)) task_op_cancel(op, VUMO_INVALID_REFOBJ);
  while (task_op* op = fifo_pop(&left->waiting)) task_op_cancel(op, VUMO_INVALID_REFOBJ);
  for (task_op* op = left->pending; op;) {
    task_op* next = op->next;
    task_op_cancel(op, VUMO_INVALID_REFOBJ);
    op = next;
  }
  if (task_type(t) == kTaskAsync) task_async_finish(t, left->async, restart_wait_q);
  for (task_op* op = left->parked; op;) {
    task_op* next = op->next;
    if (op->f)
      task_op_cancel(op, VUMO_INVALID_REFOBJ);
    else
      task_op_free(op);  // a hole: nobody's operation
    op = next;
  }
}

void __cdecl task_fini(vumo_refobj* obj) {
  task* t = reinterpret_cast<task*>(obj);
  Leftovers left;
  {
    LockGuard guard(&t->lock);
    take_everything(t, &left);
  }
  mem_free(t->spare_op);
  // Calls still on the borrowed queue find the task gone when they run.
  if (t->borrowed) mpq_put(t->borrowed);
  cancel_everything(t, &left, false);
  os_lock_fini(&t->lock);
  refobj_base_fini(obj);
}

constinit const refobj_class kTaskClass = {
    .size = sizeof(task),
    .init = task_init,
    .fini = task_fini,
};

// A call on a task with an own queue must come from that queue; elsewhere the caller holds
// the task's read lock for the call's length, or already holds it (`read_held`: a done phase
// of the task runs on this thread). 0, -EPERM (marked destroyed) or -EINVAL.
class TaskCall {
 public:
  explicit TaskCall(task* t, bool read_held = false) : t_(t) {
    if (!t) {
      err_ = -EINVAL;
    } else if (task_own_queue(t)) {
      mpq* q = mpq_this();
      if (!q || q->qid != t->queue) abort();  // misuse: the task is its queue's alone
    } else if (read_held) {
      // A destroy marks the task under the write lock, which the done phase keeps out.
    } else if (refobj_rdlock(&t->base) < 0) {
      err_ = -EPERM;
    } else {
      locked_ = true;
    }
  }
  ~TaskCall() {
    if (locked_) refobj_rdunlock(&t_->base);
  }
  TaskCall(const TaskCall&) = delete;
  TaskCall& operator=(const TaskCall&) = delete;
  int error() const { return err_; }

 private:
  task* t_;
  int err_ = 0;
  bool locked_ = false;
};

// Appends call to the queue qid names while that queue is idle (nothing queued, nothing
// running). The queue's record with the lookup's reference, which the caller gives back;
// null when qid names no queue, the caller's own (busy running the caller), an ending one
// or a busy one, or the append failed. Busy is read before the append tries to claim the
// queue: a failed claim would take the word from the queue's thread all the same.
mpq* submit_if_idle(vumo_mpq_t qid, const mpq_call_spec& call) {
  if (id_slot(qid) < 0) return nullptr;
  if (mpq* self = mpq_this(); self && self->qid == qid) return nullptr;
  mpq* q = mpq_get(qid);
  if (!q) return nullptr;
  // Relaxed: a stale answer only makes one choice the pool's instead.
  if (!q->exiting.load(std::memory_order_relaxed) &&
      q->queued.load(std::memory_order_relaxed) == 0 && mpq_submit(q, Submit::kIdle, call) == 0)
    return q;
  mpq_put(q);
  return nullptr;
}

// The synchronous operation's queued call: first its do phase on a pool queue, then its
// done phase on the task's queue (or in the same call).
struct SyncCall {
  uintptr_t* w;
  uintptr_t argc;
  bool done_phase() const { return w[0] & kSyncDonePhase; }
  op_name name() const { return {reinterpret_cast<char*>(w[1]), !(w[0] & kSyncLastingName)}; }
  vumo_task_op_f f() const { return reinterpret_cast<vumo_task_op_f>(w[2]); }
  uint32_t seq() const { return static_cast<uint32_t>(w[3]); }
  wait_group* group() const { return reinterpret_cast<wait_group*>(w[4]); }
  uintptr_t user_argc() const { return argc - kSyncHeadWords; }
  uintptr_t* user_argv() const { return w + kSyncHeadWords; }
};

// A running average over about eight do phases. A hint only: updates from several do phases
// at once may lose one another, which shifts the average a little.
void note_do_cost(task* t, uint64_t us) {
  const uint32_t cost = us > kCostUnknown / 2 ? kCostUnknown / 2 : static_cast<uint32_t>(us);
  const uint32_t old = t->do_cost_us.load(std::memory_order_relaxed);
  t->do_cost_us.store(old == kCostUnknown ? cost : old - old / 8 + cost / 8,
                      std::memory_order_relaxed);
}

void sync_cancel(const SyncCall& c, vumo_ts_t ts) {
  perf_run(c.name().s, 1, low_ms(ts), [&] {
    c.f()(VUMO_INVALID_REFOBJ, TASK_OP_CANCELLED, c.seq(), c.user_argc(), c.user_argv());
  });
  op_name_free(c.name());
  if (c.group()) frame_group_put(c.group(), low_ms(ts));
}

void __cdecl do_or_done(const vumo_ts_t* queued_ts, vumo_refobj_t robj, uintptr_t argc,
                        uintptr_t argv[]) {
  const SyncCall c{argv, argc};
  if (robj == VUMO_INVALID_REFOBJ) return sync_cancel(c, *queued_ts);
  task* t = reinterpret_cast<task*>(robj);
  const uint32_t type = task_type(t);
  if (!c.done_phase()) {
    // The cost only steers non-serial tasks' do phases (dispatch_to_pool).
    const bool timed = !task_serial(t);
    const uint64_t start = timed ? tick_us() : 0;
    perf_run(c.name().s, 0, low_ms(*queued_ts),
             [&] { c.f()(robj, TASK_OP_DO, c.seq(), c.user_argc(), c.user_argv()); });
    if (timed) note_do_cost(t, tick_us() - start);
    argv[0] |= kSyncDonePhase;
    if (task_own_queue(t)) return;  // the call's done queue runs it again there
    if (type != VUMO_TASK_GEN) {
      task_lock(t);
      int err = task_queue_to_own(t, kSyncCallName, do_or_done, argc, argv);
      task_unlock(t);
      // No queue takes the done phase: it follows here, still in its turn, rather than
      // leave the numbers behind it waiting for good.
      if (err == 0) return;
    }
  }
  const bool read_locked = type == VUMO_TASK_LTW;
  if (read_locked && refobj_rdlock(&t->base) < 0) return sync_cancel(c, *queued_ts);
  task_lock(t);
  const bool current = task_ordered_complete(t, c.seq(), c.name(), c.group(), *queued_ts, c.f(),
                                             c.user_argc(), c.user_argv(), nullptr);
  task_borrow_done(t);
  if (current) {
    if (t->inflight_count == 0) task_run_exclusives(t);
    task_dispatch_waiting(t, false);
  }
  task_unlock(t);
  if (read_locked) refobj_rdunlock(&t->base);
}

// Where a do phase goes: the pool's least-loaded member. One shortcut: the member the last
// do phase went to, while it is idle (nothing queued, nothing running), which is then one of
// the least loaded, for a task whose do phases cost less than a wake-up, so that a stream
// of short work stays on a thread that is awake rather than waking another for each piece,
// and for a serial task, whose operations follow one another anyway. A member with a call
// queued or running is never waited behind that way: the call may be a long one (a do
// phase that blocks) while other members idle. 0, or -errno.
int dispatch_to_pool(task* t, const mpq_call_spec& call) {
  if (task_serial(t) || t->do_cost_us.load(std::memory_order_relaxed) < kStickyCostUs) {
    if (mpq* q = submit_if_idle(t->do_hint.load(std::memory_order_relaxed), call)) {
      mpq_put(q);
      return 0;
    }
  }
  int r = mpqp_submit(pool_of(task_type(t)), Submit::kQueue, call);
  if (is_err(r)) return r;
  t->do_hint.store(r, std::memory_order_relaxed);  // the member's id, which may read negative
  return 0;
}

int sync_dispatch(task* t, op_name name, vumo_task_op_f f, wait_group* group, uintptr_t argc,
                  const uintptr_t* argv) {
  if (argc > kSyncMaxWords) return -E2BIG;
  uintptr_t w[VUMO_MPQ_MAX_ARGS];
  const uint32_t seq = task_reserve_seq(t);
  w[0] = name.owned ? 0 : kSyncLastingName;
  w[1] = reinterpret_cast<uintptr_t>(name.s);
  w[2] = reinterpret_cast<uintptr_t>(f);
  w[3] = seq;
  w[4] = reinterpret_cast<uintptr_t>(group);
  if (argc) memcpy(w + kSyncHeadWords, argv, argc * sizeof(uintptr_t));
  const mpq_call_spec call{
      task_own_queue(t) ? t->queue : kNoQueue, t->base.id, kSyncCallName, do_or_done,
      argv_desc(argc + kSyncHeadWords),        w};
  task_unlock(t);  // the pool call may wait for room
  int r = dispatch_to_pool(t, call);
  task_lock(t);
  if (r < 0) {
    task_abandon_seq(t, seq);
    return r;
  }
  return 0;
}

bool nothing_in_flight(const task* t) {
  return task_type(t) == kTaskAsync ? t->pending.count == 0 : t->inflight_count == 0;
}

bool busy(const task* t) {
  return t->exclusive.head || (task_serial(t) && task_type(t) != kTaskAsync && t->inflight_count);
}

}  // namespace

task* task_get(vumo_ref_t ref) { return refobj_get_as<task>(ref, &kTaskClass); }

void task_lock(task* t) {
  if (task_own_queue(t) && task_type(t) != kTaskAsync) {
    mpq* q = mpq_this();
    if (q && q->qid == t->queue) return;
  }
  os_lock_lock(&t->lock);
}

void task_unlock(task* t) {
  if (task_own_queue(t) && task_type(t) != kTaskAsync) {
    mpq* q = mpq_this();
    if (q && q->qid == t->queue) return;
  }
  os_lock_unlock(&t->lock);
}

uint32_t task_take_seq(task* t) {
  uint32_t seq = t->next_seq;
  t->next_seq = seq + 1 ? seq + 1 : 1;
  return seq;
}

uint32_t task_reserve_seq(task* t) {
  uint32_t seq = task_take_seq(t);
  if (t->inflight_count++ == 0) t->inflight_head = seq;
  return seq;
}

void task_abandon_seq(task* t, uint32_t seq) {
  if (!in_flight(t, seq)) return;  // cleared meanwhile
  const uint32_t after = seq + 1 ? seq + 1 : 1;
  if (after == t->next_seq) {
    t->next_seq = seq;
    --t->inflight_count;
    return;
  }
  // Numbers were taken after it: it becomes a hole, passed over in its turn.
  task_op* hole = task_op_create({}, nullptr, 0, nullptr);
  hole->seq = seq;
  hole->ts = tick_ms();
  task_ordered_complete(t, seq, {}, nullptr, hole->ts, nullptr, 0, nullptr, hole);
}

namespace {

void op_fill(task_op* op, op_name name, vumo_task_op_f f, uintptr_t argc, const uintptr_t* argv) {
  op->next = nullptr;
  op->seq = 0;
  op->name = name;
  op->prepared = nullptr;
  op->group = nullptr;
  op->ts = 0;
  op->f = f;
  op->do_state = kDoQueued;
  op->done_requested = false;
  op->cancelled = false;
  op->argc = static_cast<uint32_t>(argc);
  if (argc) memcpy(op->argv, argv, argc * sizeof(uintptr_t));
}

// A waiting entry's record (lock held): the task's spare one when it has room for the words.
task_op* waiting_op_create(task* t, op_name name, vumo_task_op_f f, uintptr_t argc,
                           const uintptr_t* argv) {
  task_op* op = t->spare_op;
  if (!op || op->cap < argc) return task_op_create(name, f, argc, argv);
  t->spare_op = nullptr;
  op_fill(op, name, f, argc, argv);
  return op;
}

// The record of a waiting entry that was dispatched, its name handed on (lock held): kept as
// the spare, the larger of two, so that a stream of waiting operations costs no allocation.
void waiting_op_done(task* t, task_op* op) {
  if (t->spare_op && t->spare_op->cap >= op->cap) {
    mem_free(op);
    return;
  }
  mem_free(t->spare_op);
  t->spare_op = op;
}

}  // namespace

void op_name_free(op_name name) {
  if (name.owned) mem_free(name.s);
}

task_op* task_op_create(op_name name, vumo_task_op_f f, uintptr_t argc, const uintptr_t* argv) {
  if (argc > kMaxOpWords) abort();  // refused by exec before
  auto* op = static_cast<task_op*>(mem_alloc(sizeof(task_op) + argc * sizeof(uintptr_t)));
  if (!op) abort();  // an accepted operation that cannot be kept would be lost
  op->cap = static_cast<uint32_t>(argc);
  op_fill(op, name, f, argc, argv);
  return op;
}

void task_op_free(task_op* op) {
  op_name_free(op->name);
  mem_free(op);
}

void task_op_cancel(task_op* op, vumo_refobj_t robj) {
  perf_run(op->name.s, 1, low_ms(op->ts),
           [&] { op->f(robj, TASK_OP_CANCELLED, op->seq, op->argc, op->argv); });
  if (op->prepared) frame_run_prepared(op->prepared, low_ms(op->ts), 1);
  if (op->group) frame_group_put(op->group, low_ms(op->ts));
  task_op_free(op);
}

void task_run_done(task* t, uint32_t seq, const char* name, wait_group* group, vumo_ts_t ts,
                   vumo_task_op_f f, uintptr_t argc, uintptr_t* argv) {
  // A unit of work for stall detection, when it runs on a queue (it may run where the last
  // reference went, on any thread).
  mpq* q = mpq_this();
  if (q) mpq_progress(q);
  // Relaxed: only this thread compares the word with its own queue (see done_q). Put back
  // afterwards, as a done phase may run nested in another one's exec.
  mpq* const outer = t->done_q.load(std::memory_order_relaxed);
  t->done_q.store(q, std::memory_order_relaxed);
  // In a frame of its own: a done phase may run inside another operation's exec (a failed
  // dispatch that lets parked completions go), whose frame must stay as it was.
  frame_nested([&] {
    perf_run(name, 0, low_ms(ts), [&] { f(&t->base, TASK_OP_DONE, seq, argc, argv); });
    if (group) frame_group_done(group, low_ms(ts));
  });
  t->done_q.store(outer, std::memory_order_relaxed);
}

bool task_ordered_complete(task* t, uint32_t seq, op_name name, wait_group* group, vumo_ts_t ts,
                           vumo_task_op_f f, uintptr_t argc, uintptr_t* argv, task_op* op) {
  if (!in_flight(t, seq)) {
    // Cleared while in flight: it ends now, cancelled, and the task goes on.
    task_unlock(t);
    if (op) {
      if (op->f)
        task_op_cancel(op, VUMO_INVALID_REFOBJ);
      else
        task_op_free(op);
    } else {
      perf_run(name.s, 1, low_ms(ts),
               [&] { f(VUMO_INVALID_REFOBJ, TASK_OP_CANCELLED, seq, argc, argv); });
      op_name_free(name);
      if (group) frame_group_put(group, low_ms(ts));
    }
    task_lock(t);
    return false;
  }
  if (seq != t->inflight_head) {
    if (!op) {
      op = task_op_create(name, f, argc, argv);
      op->seq = seq;
      op->group = group;
      op->ts = ts;
    }
    rb_insert_node(&t->done_tree, &op->node);
    return true;
  }
  task_unlock(t);
  if (op) {
    if (op->f) task_run_done(t, seq, op->name.s, op->group, op->ts, op->f, op->argc, op->argv);
    task_op_free(op);
  } else {
    task_run_done(t, seq, name.s, group, ts, f, argc, argv);
    op_name_free(name);
  }
  task_lock(t);
  inflight_pop(t, seq);
  // Completions that came early are taken up by whoever runs the head, one after another.
  while (task_op* next = op_of(rb_leftmost(&t->done_tree))) {
    if (t->inflight_count && seq_diff(next->seq, t->inflight_head) > 0) return true;
    rb_erase(&t->done_tree, &next->node);
    const uint32_t next_seq = next->seq;  // next is freed before the lock is back
    const bool current = in_flight(t, next_seq);
    task_unlock(t);
    if (!next->f)
      task_op_free(next);
    else if (current) {
      task_run_done(t, next->seq, next->name.s, next->group, next->ts, next->f, next->argc,
                    next->argv);
      task_op_free(next);
    } else {
      task_op_cancel(next, VUMO_INVALID_REFOBJ);
    }
    task_lock(t);
    inflight_pop(t, next_seq);
  }
  return true;
}

void task_run_exclusives(task* t) {
  while (task_op* op = fifo_pop(&t->exclusive)) {
    --t->exclusive_count;
    perf_run(nullptr, 0, low_ms(op->ts),
             [&] { op->f(&t->base, TASK_OP_DONE, 0, op->argc, op->argv); });
    task_op_free(op);
  }
}

void task_dispatch_waiting(task* t, bool forced) {
  // A dispatch that fails cancels its entry and lets the next one go instead, so that the
  // rest of the list does not wait for a completion that will not come.
  while (forced || !t->exclusive.head) {
    task_op* op = fifo_pop(&t->waiting);
    if (!op) return;
    t->waiting_count.fetch_sub(1, std::memory_order_relaxed);
    list_link* prepared = op->prepared;
    op->prepared = nullptr;
    int r = task_submit(t, op->name, op->f, prepared, op->group, op->ts, op->argc, op->argv);
    if (r >= 0) {
      waiting_op_done(t, op);  // the dispatched operation owns the name now
      return;
    }
    task_unlock(t);
    perf_run(op->name.s, 1, low_ms(op->ts),
             [&] { op->f(&t->base, TASK_OP_CANCELLED, 0, op->argc, op->argv); });
    if (op->group) frame_group_put(op->group, low_ms(op->ts));
    task_op_free(op);
    task_lock(t);
    forced = false;
  }
}

int task_submit(task* t, op_name name, vumo_task_op_f f, list_link* prepared, wait_group* group,
                vumo_ts_t ts, uintptr_t argc, const uintptr_t* argv) {
  if (prepared) {
    task_unlock(t);  // prepared functions run without the task lock
    int veto = frame_run_prepared_for_dispatch(prepared, low_ms(ts));
    task_lock(t);
    if (veto) return veto;
  }
  const int r = task_type(t) == kTaskAsync ? task_async_dispatch(t, name, f, group, ts, argc, argv)
                                           : sync_dispatch(t, name, f, group, argc, argv);
  // A dispatch that failed has given its number back. An exclusive function queued while the
  // lock was released, because that number made the task look busy, may now have nothing in
  // flight whose completion would run it: it runs here instead.
  if (r < 0 && nothing_in_flight(t)) task_run_exclusives(t);
  return r;
}

namespace {

// The end of a borrowing (lock held); calls still on the queue run there all the same.
void borrow_end(task* t) {
  mpq_put(t->borrowed);
  t->borrowed = nullptr;
  t->queue = kNoQueue;
}

}  // namespace

int task_queue_to_own(task* t, const char* name, vumo_argv_f f, uintptr_t argc,
                      const uintptr_t* argv) {
  if (task_own_queue(t))
    return mpq_queue_argv_forced_id(t->queue, kNoQueue, t->base.id, name, f, argc, argv);
  const mpq_call_spec call{kNoQueue, t->base.id, name, f, argv_desc(argc), argv};
  if (mpq* q = t->borrowed) {
    // Relaxed: a queue that was asked to end still runs what it is given, in its teardown.
    if (!q->exiting.load(std::memory_order_relaxed)) {
      mpq_submit(q, Submit::kForced, call);
      ++t->borrow;
      return 0;
    }
    // Asked to end (a pool shrink): borrow afresh, so that it may. Calls left on it run in
    // its teardown and no longer count.
    borrow_end(t);
  }
  // A new borrowing takes the pool's least-loaded member. The one borrowed last, while it is
  // idle, is one of those: it comes first, so that done phases that follow one another stay
  // on one thread, which is likely still awake, instead of moving to the lowest idle slot.
  mpq* q = submit_if_idle(t->last_borrowed, call);
  if (!q) {
    const int r = mpqp_submit(vumo_genp(), Submit::kForced, call, &q);
    if (is_err(r)) return r;
  }
  t->borrowed = q;
  t->queue = t->last_borrowed = q->qid;
  t->borrow = 1;
  return 0;
}

void task_borrow_done(task* t) {
  if (!t->borrowed || mpq_this() != t->borrowed) return;  // a call left on a queue borrowed before
  if (--t->borrow == 0) borrow_end(t);
}

namespace {

// Exec's body. The frame of a chained exec goes to *chained as soon as it is known, its wait
// group to *counted once the operation counts in it.
int exec_op(task* t, bool read_held, call_frame** chained, wait_group** counted, const char* name,
            bool lasting_name, vumo_task_op_f f, uintptr_t argc, const uintptr_t* argv) {
  call_frame* frame = nullptr;
  wait_group* group = nullptr;
  if (task_own_queue(t)) {
    mpq* q = mpq_this();
    if (!q) return -EPERM;
    frame = q->cur_frame;
    if (task_chained(t)) *chained = frame;
    if (q->loop_ended) return -EPERM;
    if (frame->prepare_count && frame->exec_count) abort();  // one chained exec per frame
    if (q->qid != t->queue) abort();
    if (task_chained(t) && !(group = frame_group_of(frame))) return -ENOMEM;
  }
  TaskCall call(t, read_held);
  if (call.error()) return call.error();
  if (argc > (task_type(t) == kTaskAsync ? kMaxOpWords : kSyncMaxWords)) return -E2BIG;

  op_name held{const_cast<char*>(name), false};
  if (name && !lasting_name) {
    if (!(held.s = mem_strdup(name))) return -ENOMEM;
    held.owned = true;
  }
  const vumo_ts_t now = tick_ms();
  list_link* prepared = nullptr;
  bool start_timer = false;
  int r = 0;
  task_lock(t);
  if (group) {
    prepared = frame->prepared;
    frame->prepared = nullptr;
    frame_group_add(group);
    *counted = group;
  }
  if (busy(t)) {
    task_op* op = waiting_op_create(t, held, f, argc, argv);
    op->prepared = prepared;
    op->group = group;
    op->ts = now;
    fifo_push(&t->waiting, op);
    t->waiting_count.fetch_add(1, std::memory_order_relaxed);
    start_timer = task_type(t) == kTaskAsync && task_async_timer_wanted(t);
  } else {
    r = task_submit(t, held, f, prepared, group, now, argc, argv);
    if (r < 0) op_name_free(held);
  }
  task_unlock(t);
  if (start_timer) task_async_start_timer(t);
  return r;
}

}  // namespace

namespace {

// The task id names when this thread runs one of its done phases, bound to it: an operation
// asking for the next one. The binding pins the task and the phase holds its read lock, so
// neither a lookup nor a lock of its own is needed. Null otherwise.
task* running_done_task(vumo_task_t id) {
  mpq* q = mpq_this();
  if (!q) return nullptr;
  for (running_obj* r = q->running_objs; r; r = r->next) {
    vumo_refobj* obj = r->robj;
    if (!obj || obj == VUMO_INVALID_REFOBJ || obj->id != id) continue;
    if (obj->cls != &kTaskClass) return nullptr;
    task* t = reinterpret_cast<task*>(obj);
    return t->done_q.load(std::memory_order_relaxed) == q ? t : nullptr;
  }
  return nullptr;
}

}  // namespace

int task_exec(vumo_task_t id, const char* name, vumo_task_op_f f, uintptr_t argc,
              const uintptr_t* argv, bool lasting_name) {
  task* const running = running_done_task(id);
  TaskRef found(running ? nullptr : task_get(id));
  task* const t = running ? running : found.get();
  if (!t || !f) return -EINVAL;
  call_frame* frame = nullptr;
  wait_group* group = nullptr;
  const int r = exec_op(t, running != nullptr, &frame, &group, name, lasting_name, f, argc, argv);
  // A chained exec counts for its frame's resumes whatever became of it. One refused before
  // it joined the frame's group still fails that group, when there is one, and in any case
  // leaves the frame's exec result failed for a resume registered without one.
  if (frame) {
    if (!group && r < 0 && (group = frame->group)) frame_group_add(group);
    frame_chained_result(frame, group, r);
  }
  return r;
}

namespace {

int task_exclusive_exec(vumo_task_t id, vumo_task_op_f f, uintptr_t argc, const uintptr_t* argv) {
  TaskRef t(task_get(id));
  if (!t || !f) return -EINVAL;
  TaskCall call(t.get());
  if (call.error()) return call.error();
  if (argc > kMaxOpWords) return -E2BIG;
  task_lock(t.get());
  if (t->exclusive.head || !nothing_in_flight(t.get())) {
    task_op* op = task_op_create({}, f, argc, argv);
    op->ts = tick_ms();
    fifo_push(&t->exclusive, op);
    ++t->exclusive_count;
  } else {
    vumo_ts_t now = tick_ms();
    perf_run(nullptr, 0, low_ms(now),
             [&] { f(&t->base, TASK_OP_DONE, 0, argc, const_cast<uintptr_t*>(argv)); });
  }
  task_unlock(t.get());
  return 0;
}

int task_clear(vumo_task_t id) {
  TaskRef t(task_get(id));
  if (!t) return -ENOENT;
  TaskCall call(t.get());
  if (call.error()) return call.error();
  Leftovers left;
  task_lock(t.get());
  take_everything(t.get(), &left);
  task_unlock(t.get());
  cancel_everything(t.get(), &left, true);
  return 0;
}

int task_remove_waiting_head(vumo_task_t id) {
  TaskRef t(task_get(id));
  if (!t) return -EINVAL;
  TaskCall call(t.get());
  if (call.error()) return call.error();
  task_lock(t.get());
  task_op* op = fifo_pop(&t->waiting);
  if (op) t->waiting_count.fetch_sub(1, std::memory_order_relaxed);
  task_unlock(t.get());
  if (!op) return -ENOENT;
  task_op_cancel(op, &t->base);
  return 0;
}

int task_exclusive_args(vumo_task_t id, vumo_task_op_f f, uintptr_t argc, va_list args) {
  CopiedWords w(argc, args);
  if (w.error()) return w.error();
  return task_exclusive_exec(id, f, argc, w.words());
}

int task_exec_args(vumo_task_t id, const char* name, vumo_task_op_f f, uintptr_t argc,
                   va_list args) {
  CopiedWords w(argc, args);
  if (w.error()) return w.error();
  return task_exec(id, name, f, argc, w.words());
}

}  // namespace
}  // namespace vumo

using namespace vumo;

extern "C" {

VUMO_API vumo_task_t __cdecl vumo_task_create(void* arg, vumo_ref_dtor_f dtor, int type, int serial,
                                              vumo_mpq_t qid, int chained,
                                              vumo_task_wait_f wait_f) {
  if (type < 0 || type > kTaskTypeMax || (type != VUMO_TASK_ASYNC && wait_f))
    return errno_result(-EINVAL);
  vumo_refobj* obj = refobj_create(&kTaskClass, arg, dtor, type == VUMO_TASK_LTW, 1, 1, type,
                                   serial, qid, chained, wait_f);
  if (is_err(obj)) return errno_result(ptr_err(obj));
  return obj->id;
}

VUMO_API int __cdecl vumo_task_exec_argv(vumo_task_t task, const char* name, vumo_task_op_f f,
                                         uintptr_t argc, const uintptr_t* argv) {
  return errno_result(task_exec(task, name, f, argc, argv));
}

VUMO_API int __cdecl vumo_task_exec_args(vumo_task_t task, const char* name, vumo_task_op_f f,
                                         uintptr_t argc, va_list args) {
  return errno_result(task_exec_args(task, name, f, argc, args));
}

VUMO_API int __cdecl vumo_task_exec(vumo_task_t task, const char* name, vumo_task_op_f f,
                                    uintptr_t argc, ...) {
  va_list args;
  va_start(args, argc);
  int r = task_exec_args(task, name, f, argc, args);
  va_end(args);
  return errno_result(r);
}

VUMO_API int __cdecl vumo_task_exclusive_exec_argv(vumo_task_t task, vumo_task_op_f f,
                                                   uintptr_t argc, const uintptr_t* argv) {
  return errno_result(task_exclusive_exec(task, f, argc, argv));
}

VUMO_API int __cdecl vumo_task_exclusive_exec_args(vumo_task_t task, vumo_task_op_f f,
                                                   uintptr_t argc, va_list args) {
  return errno_result(task_exclusive_args(task, f, argc, args));
}

VUMO_API int __cdecl vumo_task_exclusive_exec(vumo_task_t task, vumo_task_op_f f, uintptr_t argc,
                                              ...) {
  va_list args;
  va_start(args, argc);
  int r = task_exclusive_args(task, f, argc, args);
  va_end(args);
  return errno_result(r);
}

VUMO_API int __cdecl vumo_task_clear(vumo_task_t task) { return errno_result(task_clear(task)); }

VUMO_API int __cdecl vumo_task_remove_waiting_ops_head(vumo_task_t task) {
  return errno_result(task_remove_waiting_head(task));
}

VUMO_API int __cdecl vumo_task_waiting_ops_count(vumo_task_t task) {
  TaskRef t(task_get(task));
  if (!t) return errno_result(-EINVAL);
  return t->waiting_count.load(std::memory_order_relaxed);  // a snapshot in any case
}

VUMO_API int __cdecl vumo_task_get_type(vumo_task_t task) {
  TaskRef t(task_get(task));
  if (!t) return errno_result(-EINVAL);
  return static_cast<int>(task_type(t.get()));
}

}  // extern "C"
