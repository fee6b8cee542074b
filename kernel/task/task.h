// Tasks: reference objects that run the do phases of a stream of operations on worker pools
// and their done phases one at a time, in dispatch order.
//
// Ownership. A task with an own queue of types 0 to 3 is changed only on that queue's thread
// and takes no lock there; every other task guards its lists, trees, counters and queue
// fields with the task lock. Do phases touch only their own queued call's words (and, for
// asynchronous tasks, their pending record's state under the lock).
//
// Lock order: the object's read lock, then the task lock, then the pool and queue locks of
// the appends made under it. The task lock is never held while a call may wait for room,
// for another queue or for a user function (exclusive functions excepted, which run under
// it by contract): dispatches, timer and wait-queue changes happen with it released, and a
// number taken for a dispatch that then fails is settled when the lock is back.
//
// Numbers. Sequence numbers are dispatched in turn (0 skipped) and compared by signed
// difference, so their order survives the wrap. The numbers in flight are always a run
// [inflight_head, next_seq) of inflight_count numbers: every dispatch takes the next one.
#pragma once

#include <atomic>
#include <stdint.h>

#include "base/container_of.h"
#include "kernel/frame/frame.h"
#include "kernel/refobj/refobj.h"
#include "os/ntoskrnl/kernel/thread/thread.h"
#include "vumo.h"

// An operation's name: a private copy, or, for the library's own operations, a string that
// lives as long as the library and is neither copied nor freed. Null for none.
struct op_name {
  char* s;
  bool owned;
};

// A waiting, exclusive, parked or pending operation. One allocation with its words.
struct task_op {
  task_op* next;        // in the waiting or the exclusive list
  vumo_rb_node_t node;  // in the done or the pending tree
  uint32_t seq;
  op_name name;
  list_link* prepared;  // a waiting entry's prepared list, or null
  wait_group* group;    // the operation's wait group reference, or null
  vumo_ts_t ts;         // millisecond tick it was stored or completed
  vumo_task_op_f f;     // null in the done tree: a number whose dispatch failed
  uint8_t do_state;     // pending records: kDoQueued, kDoRunning, kDoRan
  bool done_requested;  // completed while its do phase had not finished
  bool cancelled;       // cleared while its do phase ran: the do phase cancels it
  uint32_t argc;
  uint32_t cap;  // words the record has room for
  uintptr_t argv[];
};

struct task_fifo {
  task_op* head;
  task_op* tail;
};

struct task {
  vumo_refobj base;
  uint32_t type_word;  // type | kTaskSerial | kTaskOwnQueue | kTaskChained
  vumo_mpq_t queue;    // own queue, borrowed queue, or -1
  int32_t borrow;      // calls queued to the borrowed queue and not yet run
  // The borrowed queue's record, with a reference held while the borrowing lasts, so that
  // the calls made to it need no lookup; null with no borrowing. The reference keeps the
  // record, not the queue: one that was asked to end is left for a new borrowing.
  mpq* borrowed;
  vumo_mpq_t last_borrowed;  // the GENP queue borrowed last, kept past the borrowing, or -1
  // The queue whose thread runs one of the task's done phases right now, or null. Written
  // by that thread alone around the phase (done phases run one at a time); a thread that
  // reads its own queue here is inside such a phase, holding the task's read lock.
  std::atomic<mpq*> done_q;
  vumo_lock lock;
  task_fifo waiting;
  std::atomic<int32_t> waiting_count;  // changed under the lock; counted without it
  task_op* spare_op;                   // a dispatched waiting entry's record, kept for the next one
  task_fifo exclusive;
  uint32_t exclusive_count;
  uint32_t next_seq;
  vumo_rb_root_t done_tree;  // parked completions by number
  uint32_t inflight_head;
  uint32_t inflight_count;
  // Hints for placing do phases, read and written without the lock.
  std::atomic<uint32_t> do_cost_us;  // running average cost of a do phase; kCostUnknown at first
  std::atomic<vumo_mpq_t> do_hint;   // the pool member the last do phase went to, or -1
  // Asynchronous tasks only.
  vumo_rb_root_t pending;  // dispatched operations not yet completed, by number
  vumo_task_wait_f wait_f;
  vumo_mpq_t wait_q;    // "AsyncObjectWait", or -1
  vumo_timer_t timer;   // the waiting-list timer, or -1
  bool timer_starting;  // a thread is starting it, with the lock released
  vumo_mpq_t async_q;   // the GENP queue of the do phases, or -1
  int32_t async_count;  // do calls queued there and not yet finished
};

namespace vumo {

inline constexpr uint32_t kTaskTypeMask = 0xFFFF;
inline constexpr uint32_t kTaskSerial = 1u << 31;
inline constexpr uint32_t kTaskOwnQueue = 1u << 30;
inline constexpr uint32_t kTaskChained = 1u << 29;
inline constexpr uint32_t kTaskAsync = VUMO_TASK_ASYNC;
// A synchronous operation's queued call: state, name, function, number, wait group, then
// the caller's words, within the 64 words a pool call takes.
inline constexpr uint32_t kSyncHeadWords = 5;
inline constexpr uint32_t kSyncMaxWords = VUMO_MPQ_MAX_ARGS - kSyncHeadWords;
inline constexpr uint8_t kDoQueued = 0, kDoRunning = 1, kDoRan = 2;
inline constexpr uint32_t kCostUnknown = 0xFFFFFFFFu;

inline uint32_t task_type(const task* t) { return t->type_word & kTaskTypeMask; }
inline bool task_own_queue(const task* t) { return t->type_word & kTaskOwnQueue; }
inline bool task_serial(const task* t) { return t->type_word & kTaskSerial; }
inline bool task_chained(const task* t) { return t->type_word & kTaskChained; }

// The operation of a node in the done or the pending tree, or null for none.
inline task_op* op_of(vumo_rb_node_t* n) { return n ? container_of(n, task_op, node) : nullptr; }

// The task object ref names, with a reference taken (refobj_get), or null when it names
// none or an object of another kind.
task* task_get(vumo_ref_t ref);
inline void task_put(task* t) { refobj_put(&t->base); }
using TaskRef = HeldRef<task, task_put>;

// The task lock, skipped for a task of types 0 to 3 on its own queue's thread.
void task_lock(task* t);
void task_unlock(task* t);

// Sequence numbers (lock held).
constexpr int32_t seq_diff(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b); }
uint32_t task_take_seq(task* t);     // the next number, not in flight
uint32_t task_reserve_seq(task* t);  // the next number, appended to the numbers in flight
// A number taken by task_reserve_seq whose dispatch failed: given back when it is still the
// newest, else left as a hole that ordered completion passes over.
void task_abandon_seq(task* t, uint32_t seq);

// Records.
void op_name_free(op_name name);  // a private copy
task_op* task_op_create(op_name name, vumo_task_op_f f, uintptr_t argc, const uintptr_t* argv);
void task_op_free(task_op* op);  // with its name
// Calls f(VUMO_INVALID_REFOBJ or robj, TASK_OP_CANCELLED, seq, ...) with the performance
// hook, drops the prepared list (status 1) and the wait group reference, frees op.
void task_op_cancel(task_op* op, vumo_refobj_t robj);
// Runs a completed operation's done phase in a call frame of its own: f with status 1 and
// the hook, then the group's done-phase decrement, then that frame's end.
void task_run_done(task* t, uint32_t seq, const char* name, wait_group* group, vumo_ts_t ts,
                   vumo_task_op_f f, uintptr_t argc, uintptr_t* argv);

// Ordered completion (lock held; released while done phases run). op is a parked record of
// the completion or null, in which case the fields are the queued call's and a record is
// made only to park it. Takes ownership of name. A number no longer in flight (the task was
// cleared while it was) is cancelled instead and releases nothing: false, where the caller
// then lets no exclusive entry or waiting operation out (another operation may be in flight
// now, the one dispatched after the clear).
bool task_ordered_complete(task* t, uint32_t seq, op_name name, wait_group* group, vumo_ts_t ts,
                           vumo_task_op_f f, uintptr_t argc, uintptr_t* argv, task_op* op);

// After a completion (lock held): the exclusive entries when nothing is in flight, then
// the waiting head.
void task_run_exclusives(task* t);
void task_dispatch_waiting(task* t, bool forced);

// Dispatches one operation (lock held; released around the pool call and the prepared
// functions). On success the operation owns name; on failure the caller keeps it.
int task_submit(task* t, op_name name, vumo_task_op_f f, list_link* prepared, wait_group* group,
                vumo_ts_t ts, uintptr_t argc, const uintptr_t* argv);

// A call to the task's queue (lock held): its own, the borrowed one, or a GENP queue it
// borrows now. 0 or -errno.
int task_queue_to_own(task* t, const char* name, vumo_argv_f f, uintptr_t argc,
                      const uintptr_t* argv);
// In a done phase on the calling queue (lock held): one call less on the borrowed queue.
void task_borrow_done(task* t);

// Asynchronous tasks (async.cc).
int task_async_init(task* t, vumo_task_wait_f wait_f);
int task_async_dispatch(task* t, op_name name, vumo_task_op_f f, wait_group* group, vumo_ts_t ts,
                        uintptr_t argc, const uintptr_t* argv);
// The waiting-list timer, when the waiting list has grown past its threshold (lock not
// held).
void task_async_start_timer(task* t);
bool task_async_timer_wanted(task* t);  // lock held; marks the start as taken
// What clear and fini hand over once the lock is released.
struct task_async_leftovers {
  vumo_mpq_t wait_q;
  vumo_timer_t timer;
};
void task_async_release(task* t, task_async_leftovers* out);  // lock held
void task_async_finish(task* t, const task_async_leftovers& left, bool restart_wait_q);

// The internal twins of the exports. A name that lives as long as the library (the
// library's own operations) is kept as it is, without a copy.
int task_exec(vumo_task_t id, const char* name, vumo_task_op_f f, uintptr_t argc,
              const uintptr_t* argv, bool lasting_name = false);
int task_async_done(vumo_task_t id, uintptr_t seq);

}  // namespace vumo
