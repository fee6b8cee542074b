// Timers of queues: the record, the process-wide timer table and the per-queue schedule.
//
// Ownership: a timer belongs to the queue it was created on. Its place in that queue's list,
// tree and sorted order, and its expiry, are touched only on that queue's thread; other
// threads forward their requests there as calls they wait for. Any thread may look a timer
// up by id (timer_get), which takes a reference; the record is freed, and its destructor
// run, by whichever thread drops the last one.
//
// Lock order: the timer table lock is taken alone, never around a user function or a
// queue lock.
#pragma once

#include <atomic>
#include <stdint.h>

#include "kernel/mpq/mpq.h"
#include "vumo.h"

// One allocation: these fields, then argc argument words.
struct mpq_timer {
  list_link link;                 // in the owner's list of all its timers; next null once killed
  vumo_rb_node_t node;            // in the owner's tree while scheduled
  mpq_timer* sorted_prev;         // neighbours in expiry order, or the unscheduled marks;
  mpq_timer* sorted_next;         // written by the owner only, sorted_next read by any thread
  vumo_timer_t id;                // -1 until entered in the table
  std::atomic<int32_t> refs;      // 1 for the owner's list + one per lookup or firing in progress
  vumo_mpq_t owner;               // the owner's id, VUMO_MPQ_THIS for a queue outside the table
  std::atomic<int32_t> interval;  // ms; -1 one-shot. Written by the owner, read by any thread
  uint64_t expiry;                // ms tick; all bits set while the timer has no time
  vumo_timer_f f;
  vumo_timer_dtor_f dtor;  // may be null
  uint32_t argc;
};

namespace vumo {

inline constexpr uint32_t kTimerTableMax = 20480;
inline constexpr uint32_t kTimerMaxArgs = VUMO_MPQ_MAX_ARGS;
inline constexpr int32_t kOneShot = -1;
inline constexpr uint64_t kNoExpiry = ~uint64_t{0};

// The library constructor's step: the table's lock and the queue layer's timer hooks.
void timer_table_init();

// The timer id names, with a reference taken, or null. timer_put drops one; the last runs
// the destructor and frees the record.
mpq_timer* timer_get(vumo_timer_t id);
void timer_put(mpq_timer* t);

inline uintptr_t* timer_argv(mpq_timer* t) { return reinterpret_cast<uintptr_t*>(t + 1); }

// Timers alive (killed ones still held included), and a log line for each at the process's
// end.
uint32_t timer_count();
void timer_report_live();

// A lookup given back on every return path.
using TimerRef = HeldRef<mpq_timer, timer_put>;

// What the queue layer calls through its hooks: run q's due timers (the number run), the
// time until the next one (ms, -1: none), and at teardown delete every timer of q.
int mpq_run_timers(mpq* q);
int32_t mpq_timers_timeout(mpq* q);
void mpq_timers_destroy(mpq* q);

// The internal twins of the exports, with negated errors.
//
// mpq_timer_make creates a timer on the calling thread's queue (adopting the thread):
// periodic when interval >= 0, else one-shot; with `schedule` it is scheduled at *expire
// when expire is given, else at now + interval. The new id, or -EINVAL / -E2BIG / -ENOMEM /
// -EOVERFLOW. mpq_timer_make_on does the same on queue qid, which carries out the creation
// on its own thread.
vumo_timer_t mpq_timer_make(bool schedule, int32_t interval, const vumo_ts_t* expire,
                            vumo_timer_f f, vumo_timer_dtor_f dtor, uint32_t argc,
                            const uintptr_t* argv);
vumo_timer_t mpq_timer_make_on(vumo_mpq_t qid, bool schedule, int32_t interval,
                               const vumo_ts_t* expire, vumo_timer_f f, vumo_timer_dtor_f dtor,
                               uint32_t argc, const uintptr_t* argv);
int mpq_resched_timer(vumo_timer_t id, int32_t interval);
int mpq_resched_oneshot_timer(vumo_timer_t id, vumo_ts_t expire);
int mpq_cancel_timer(vumo_timer_t id);
int mpq_kill_timer(vumo_timer_t id);
int mpq_timer_active(vumo_timer_t id, int* active);
int mpq_timer_arg(vumo_timer_t id, unsigned index, uintptr_t* arg);
int mpq_timer_interval(vumo_timer_t id, int* interval);

}  // namespace vumo
