// Timers of queues: records and their table, the schedule of a queue, the due-timer run, and
// the requests other threads forward to a timer's owner.
//
// The schedule is a tree ordered by expiry plus a sorted chain through the scheduled
// records, so that the loop finds the earliest timer in constant time and takes due ones
// off the front without searching. Only the owner's thread touches either; the table lock
// is taken for slot allocation, entry and removal, never for a schedule change or a firing.
#include "kernel/timer/timer.h"

#include <new>
#include <string.h>

#include "base/container_of.h"
#include "base/err.h"
#include "base/list.h"
#include "kernel/log/log.h"
#include "kernel/mpq/call.h"
#include "lib/idtable/idtable.h"
#include "lib/rbtree/rbtree.h"
#include "os/ntoskrnl/kernel/mem/mem.h"
#include "os/ntoskrnl/kernel/time/time.h"

namespace vumo {
namespace {

using TimerTable = IdTable<mpq_timer, &mpq_timer::id, kTimerTableMax>;
constinit TimerTable g_timers;

// The sorted links of a timer that is not scheduled. Odd values, so that they never equal
// the address of a record (records are 4-byte aligned).
mpq_timer* const kUnschedNext = reinterpret_cast<mpq_timer*>(0x100101);
mpq_timer* const kUnschedPrev = reinterpret_cast<mpq_timer*>(0x200203);

// The names the requests carry; the performance hook and stall reports show them.
constexpr const char kSetTimerCall[] = "____target_q_set_timer";
constexpr const char kReschedTimerCall[] = "____target_q_resched_timer";
constexpr const char kCancelTimerCall[] = "____target_q_cancel_timer";
constexpr const char kKillTimerCall[] = "____target_q_kill_timer";

// The words that lead a forwarded creation: {result slot, interval, f, dtor} to create,
// {result slot, interval, expire or null, f, dtor} to create and schedule. The caller's
// words follow, within the limit of a call.
inline constexpr uint32_t kCreateWords = 4;
inline constexpr uint32_t kSetWords = 5;

mpq_timer* timer_of_node(vumo_rb_node_t* n) { return container_of(n, mpq_timer, node); }

mpq_timer* timer_of_link(list_link* l) { return container_of(l, mpq_timer, link); }

// sorted_next also tells other threads whether the timer is scheduled (vumo_mpq_timer_active):
// the owner stores it atomically, the readers load it so. Relaxed is enough: a reader gets a
// snapshot of a state the owner may change right after, and orders nothing else by it.
void set_sorted_next(mpq_timer* t, mpq_timer* next) {
  std::atomic_ref(t->sorted_next).store(next, std::memory_order_relaxed);
}

bool timer_scheduled(mpq_timer* t) {
  return std::atomic_ref(t->sorted_next).load(std::memory_order_relaxed) != kUnschedNext;
}

void mark_unscheduled(mpq_timer* t) {
  t->sorted_prev = kUnschedPrev;
  set_sorted_next(t, kUnschedNext);
}

// Killed timers are out of their owner's list; the owner's thread alone reads this.
bool timer_killed(const mpq_timer* t) { return t->link.next == nullptr; }

// Into q's tree and sorted order by expiry, after every timer with the same expiry: those
// were scheduled earlier and fire first.
void timer_schedule(mpq* q, mpq_timer* t) {
  vumo_rb_node_t** link = &q->timer_tree.node;
  vumo_rb_node_t* parent = nullptr;
  mpq_timer* pred = nullptr;  // the last timer at or before t's expiry on the way down
  while (*link) {
    parent = *link;
    mpq_timer* n = timer_of_node(parent);
    if (n->expiry <= t->expiry) {
      pred = n;
      link = &parent->right;
    } else {
      link = &parent->left;
    }
  }
  rb_link_node(&t->node, parent, link);
  rb_link_and_balance(&q->timer_tree, &t->node);

  mpq_timer* next = pred ? pred->sorted_next : q->timer_first;
  t->sorted_prev = pred;
  set_sorted_next(t, next);
  if (next) next->sorted_prev = t;
  if (pred)
    set_sorted_next(pred, t);
  else
    q->timer_first = t;
}

void timer_unschedule(mpq* q, mpq_timer* t) {
  mpq_timer* prev = t->sorted_prev;
  mpq_timer* next = t->sorted_next;
  if (prev)
    set_sorted_next(prev, next);
  else
    q->timer_first = next;
  if (next) next->sorted_prev = prev;
  mark_unscheduled(t);
  rb_erase(&q->timer_tree, &t->node);
}

// A new record on q, in the table and in q's list, not scheduled; on q's thread. The record,
// or -ENOMEM / -EOVERFLOW as a pointer word (nothing is registered then).
mpq_timer* timer_create(mpq* q, int32_t interval, vumo_timer_f f, vumo_timer_dtor_f dtor,
                        uint32_t argc, const uintptr_t* argv) {
  void* mem = mem_alloc(sizeof(mpq_timer) + argc * sizeof(uintptr_t));
  if (!mem) return err_ptr<mpq_timer>(-ENOMEM);
  auto* t = new (mem) mpq_timer();
  mark_unscheduled(t);
  t->id = -1;
  t->refs.store(1, std::memory_order_relaxed);
  t->owner = q->qid;
  t->interval.store(interval, std::memory_order_relaxed);
  t->expiry = kNoExpiry;
  t->f = f;
  t->dtor = dtor;
  t->argc = argc;
  if (argc) memcpy(timer_argv(t), argv, argc * sizeof(uintptr_t));
  // Complete before it is entered: from then on any thread may look it up.
  int32_t id = g_timers.insert(t, [](mpq_timer*) {});
  if (is_err(id)) {
    t->~mpq_timer();
    mem_free(t);
    return err_ptr<mpq_timer>(id);
  }
  dlist_link_tail(&q->timers, &t->link);
  ++q->timer_count;
  return t;
}

// Out of q's schedule and list, and the owner's reference dropped; the slot must have been
// emptied already. On q's thread.
void timer_remove(mpq* q, mpq_timer* t) {
  if (timer_scheduled(t)) timer_unschedule(q, t);
  dlist_unlink(&t->link);
  t->link.next = t->link.prev = nullptr;  // killed
  --q->timer_count;
  timer_put(t);
}

// Creates a timer on q (the calling thread's queue) and schedules it when asked: at *expire
// when given, else at now + interval. The new id, or a negated error.
vumo_timer_t timer_make_here(mpq* q, bool schedule, int32_t interval, const vumo_ts_t* expire,
                             vumo_timer_f f, vumo_timer_dtor_f dtor, uint32_t argc,
                             const uintptr_t* argv) {
  mpq_timer* t = timer_create(q, interval, f, dtor, argc, argv);
  if (is_err(t)) return ptr_err(t);
  if (schedule) {
    t->expiry = expire ? *expire : tick_ms() + static_cast<uint32_t>(interval);
    timer_schedule(q, t);
  }
  return t->id;
}

// The argument checks every creator shares: f, the interval of a periodic timer, the
// expire of a scheduled one-shot timer, and the word limit.
int check_make(bool schedule, int32_t interval, const vumo_ts_t* expire, vumo_timer_f f,
               uint32_t argc, uint32_t max_args) {
  if (!f) return -EINVAL;
  if (schedule && interval < 0 && (!expire || *expire == 0)) return -EINVAL;
  if (argc > max_args) return -E2BIG;
  return 0;
}

// Bodies of the forwarded requests, run on the owner's thread. The results go to the
// caller's slots: its stack stays put while it waits.

// {result, interval, f, dtor, words...}
void __cdecl create_body(const vumo_ts_t*, vumo_refobj_t, uintptr_t argc, uintptr_t argv[]) {
  // The id, not the record: by the time the caller reads the slot the timer may have fired,
  // been killed and been freed.
  request_result(argv) = timer_make_here(
      mpq_this(), false, static_cast<int32_t>(argv[1]), nullptr,
      reinterpret_cast<vumo_timer_f>(argv[2]), reinterpret_cast<vumo_timer_dtor_f>(argv[3]),
      static_cast<uint32_t>(argc - kCreateWords), argv + kCreateWords);
}

// {result, interval, expire or null, f, dtor, words...}
void __cdecl set_body(const vumo_ts_t*, vumo_refobj_t, uintptr_t argc, uintptr_t argv[]) {
  request_result(argv) = timer_make_here(
      mpq_this(), true, static_cast<int32_t>(argv[1]), reinterpret_cast<const vumo_ts_t*>(argv[2]),
      reinterpret_cast<vumo_timer_f>(argv[3]), reinterpret_cast<vumo_timer_dtor_f>(argv[4]),
      static_cast<uint32_t>(argc - kSetWords), argv + kSetWords);
}

// {result, record, interval or -1, expire or null}. The result tells the caller what the
// owner found, which may differ from what the caller saw before its request was queued.
void __cdecl resched_body(const vumo_ts_t*, vumo_refobj_t, uintptr_t, uintptr_t argv[]) {
  mpq* q = mpq_this();
  auto* t = reinterpret_cast<mpq_timer*>(argv[1]);
  auto* expire = reinterpret_cast<const vumo_ts_t*>(argv[3]);
  int& result = request_result(argv);
  if (timer_killed(t)) {
    result = -ENOENT;  // by a request that came first
    return;
  }
  int32_t interval = static_cast<int32_t>(argv[2]);
  if (!expire && interval < 0) {
    interval = t->interval.load(std::memory_order_relaxed);
    if (interval < 0) {
      result = -EINVAL;  // turned one-shot since the caller looked
      return;
    }
  }
  result = 0;
  if (timer_scheduled(t)) timer_unschedule(q, t);
  if (expire) {
    t->interval.store(kOneShot, std::memory_order_relaxed);
    t->expiry = *expire;
  } else {
    t->interval.store(interval, std::memory_order_relaxed);
    t->expiry = tick_ms() + static_cast<uint32_t>(interval);
  }
  timer_schedule(q, t);
}

// {result, record}
void __cdecl cancel_body(const vumo_ts_t*, vumo_refobj_t, uintptr_t, uintptr_t argv[]) {
  auto* t = reinterpret_cast<mpq_timer*>(argv[1]);
  if (!timer_killed(t) && timer_scheduled(t)) timer_unschedule(mpq_this(), t);
  request_result(argv) = 0;
}

// {result, record}. The caller's own reference keeps the record, so its timer_put runs the
// destructor, on the caller's thread, after the owner has let the timer go.
void __cdecl kill_body(const vumo_ts_t*, vumo_refobj_t, uintptr_t, uintptr_t argv[]) {
  auto* t = reinterpret_cast<mpq_timer*>(argv[1]);
  if (!g_timers.clear_entry(t->id, t)) {
    request_result(argv) = -EINVAL;  // killed meanwhile
    return;
  }
  timer_remove(mpq_this(), t);
  request_result(argv) = 0;
}

// The owner of t, as a request needs it (pair with mpq_put_this). A queue outside the table
// names itself VUMO_MPQ_THIS, which resolves to the caller's own queue: the caller's queue
// must then be outside the table too, so that no registered queue ever runs a request on
// another queue's timers.
mpq* owner_of(const mpq_timer* t) {
  if (t->owner != VUMO_MPQ_THIS) return mpq_get_this(t->owner);
  mpq* self = mpq_this();
  return self && !mpq_registered(self) ? self : nullptr;
}

// Runs body on the owner of timer id with the words {result slot, record, w2, w3} (the first
// nwords of them) once check(record) has passed: the body's result when it is an error, else
// what after(owner) makes of it. -ENOENT when the id does not resolve, -EINVAL when the owner
// does not, or the error of the call.
template <class Check, class After>
int on_owner(vumo_timer_t id, const char* name, vumo_argv_f body, uintptr_t w2, uintptr_t w3,
             uint32_t nwords, Check check, After after) {
  TimerRef t(timer_get(id));
  if (!t) return -ENOENT;
  if (int err = check(t.get())) return err;
  ThisQueueRef q(owner_of(t.get()));
  if (!q) return -EINVAL;
  uintptr_t words[] = {0, reinterpret_cast<uintptr_t>(t.get()), w2, w3};
  const int r = mpq_request_on(q.get(), name, body, nwords, words);
  return r < 0 ? r : after(q.get());
}

int no_check(mpq_timer*) { return 0; }
int nothing_after(mpq*) { return 0; }

// After a cancel carried out on another thread: a kill may have come first there, and the
// body then left the timer alone.
int still_there(vumo_timer_t id, mpq* owner) {
  if (owner == mpq_this()) return 0;  // nothing else ran on this thread in between
  return g_timers.find(
             id, [](mpq_timer*) { return true; }, [](mpq_timer*) {})
             ? 0
             : -ENOENT;
}

}  // namespace

void timer_table_init() {
  g_timers.init();
  g_mpq_hooks.run_timers = mpq_run_timers;
  g_mpq_hooks.timers_timeout = mpq_timers_timeout;
  mpq_add_teardown_step(mpq_timers_destroy);
}

mpq_timer* timer_get(vumo_timer_t id) {
  return g_timers.find(
      id, [](mpq_timer* t) { return idtable_take_live(t->refs); }, timer_put);
}

void timer_put(mpq_timer* t) {
  if (t->refs.fetch_sub(1) != 1) return;
  if (t->dtor) t->dtor(t->argc, timer_argv(t));
  g_timers.release_slot(t->id, [] {});
  t->~mpq_timer();
  mem_free(t);
}

uint32_t timer_count() { return g_timers.size(); }

void timer_report_live() {
  g_timers.for_each([](mpq_timer* t) {
    log_msg(kLogLibrary, "vumo: still alive at exit: timer %d of queue %d, function %p\n",
            static_cast<int>(t->id), static_cast<int>(t->owner), reinterpret_cast<void*>(t->f));
    return false;
  });
}

int mpq_run_timers(mpq* q) {
  const vumo_ts_t now = tick_ms();  // one reading for the whole run
  int count = 0;
  for (mpq_timer* t; (t = q->timer_first) && static_cast<int64_t>(now - t->expiry) >= 0;) {
    timer_unschedule(q, t);
    int32_t interval = t->interval.load(std::memory_order_relaxed);
    if (interval >= 0) {
      // From a fresh reading, before the function runs: a late timer drifts, it does not
      // catch up with firings it missed.
      t->expiry = tick_ms() + static_cast<uint32_t>(interval);
      timer_schedule(q, t);
    }
    mpq_progress(q);
    // Held over the call: the function may kill its own timer, and its words live in the
    // record. Its destructor then runs once the function has returned.
    t->refs.fetch_add(1);
    t->f(t->id, &now, t->argc, timer_argv(t));
    mpq_frame_end(q->cur_frame);
    timer_put(t);
    ++count;
  }
  return count;
}

int32_t mpq_timers_timeout(mpq* q) {
  mpq_timer* first = q->timer_first;
  if (!first) return -1;
  // On the low 32 bits: a wait is bounded by a signed 32-bit number of milliseconds anyway.
  int32_t ms =
      static_cast<int32_t>(static_cast<uint32_t>(first->expiry) - static_cast<uint32_t>(tick_ms()));
  return ms < 0 ? 0 : ms;
}

void mpq_timers_destroy(mpq* q) {
  // Deleted, not fired, in list order. The destructors of timers that another thread still
  // holds run on that thread, when it lets go.
  while (!dlist_empty(&q->timers)) {
    mpq_timer* t = timer_of_link(q->timers.next);
    g_timers.clear_entry(t->id, t);
    timer_remove(q, t);
  }
}

vumo_timer_t mpq_timer_make(bool schedule, int32_t interval, const vumo_ts_t* expire,
                            vumo_timer_f f, vumo_timer_dtor_f dtor, uint32_t argc,
                            const uintptr_t* argv) {
  if (int err = check_make(schedule, interval, expire, f, argc, kTimerMaxArgs)) return err;
  mpq* q = mpq_this_or_adopt();
  if (!q) return -EINVAL;
  return timer_make_here(q, schedule, interval, expire, f, dtor, argc, argv);
}

vumo_timer_t mpq_timer_make_on(vumo_mpq_t qid, bool schedule, int32_t interval,
                               const vumo_ts_t* expire, vumo_timer_f f, vumo_timer_dtor_f dtor,
                               uint32_t argc, const uintptr_t* argv) {
  const uint32_t lead = schedule ? kSetWords : kCreateWords;
  if (int err = check_make(schedule, interval, expire, f, argc, kTimerMaxArgs - lead)) return err;
  ThisQueueRef q(mpq_get_this(qid));
  if (!q) return -EINVAL;
  uintptr_t words[kTimerMaxArgs];
  uintptr_t* w = words + 1;  // after the result slot
  *w++ = static_cast<uintptr_t>(interval);
  if (schedule) *w++ = reinterpret_cast<uintptr_t>(expire);
  *w++ = reinterpret_cast<uintptr_t>(f);
  *w++ = reinterpret_cast<uintptr_t>(dtor);
  if (argc) memcpy(w, argv, argc * sizeof(uintptr_t));
  return mpq_request_on(q.get(), kSetTimerCall, schedule ? set_body : create_body, lead + argc,
                        words);
}

int mpq_resched_timer(vumo_timer_t id, int32_t interval) {
  if (interval < 0) interval = -1;  // the timer's own
  // Checked here for the common case, and again by the owner: a one-shot reschedule queued
  // before this request may turn the timer one-shot in between.
  auto intervals = [interval](mpq_timer* t) {
    return interval < 0 && t->interval.load(std::memory_order_relaxed) < 0 ? -EINVAL : 0;
  };
  return on_owner(id, kReschedTimerCall, resched_body, static_cast<uintptr_t>(interval), 0, 4,
                  intervals, nothing_after);
}

int mpq_resched_oneshot_timer(vumo_timer_t id, vumo_ts_t expire) {
  if (expire == 0) return -EINVAL;
  return on_owner(id, kReschedTimerCall, resched_body, static_cast<uintptr_t>(-1),
                  reinterpret_cast<uintptr_t>(&expire), 4, no_check, nothing_after);
}

int mpq_cancel_timer(vumo_timer_t id) {
  return on_owner(id, kCancelTimerCall, cancel_body, 0, 0, 2, no_check,
                  [id](mpq* q) { return still_there(id, q); });
}

int mpq_kill_timer(vumo_timer_t id) {
  return on_owner(id, kKillTimerCall, kill_body, 0, 0, 2, no_check, nothing_after);
}

int mpq_timer_active(vumo_timer_t id, int* active) {
  TimerRef t(timer_get(id));
  if (!t) return -ENOENT;
  if (active) *active = timer_scheduled(t.get());
  return 0;
}

int mpq_timer_arg(vumo_timer_t id, unsigned index, uintptr_t* arg) {
  TimerRef t(timer_get(id));
  if (!t) return -ENOENT;
  if (index >= t->argc) return -EINVAL;
  if (arg) *arg = timer_argv(t.get())[index];  // never changes after creation
  return 0;
}

int mpq_timer_interval(vumo_timer_t id, int* interval) {
  TimerRef t(timer_get(id));
  if (!t) return -ENOENT;
  if (interval) *interval = t->interval.load(std::memory_order_relaxed);
  return 0;
}

}  // namespace vumo

using namespace vumo;

namespace {

// The creators' variadic words, copied to the caller's stack, and the checks of the export.
// A periodic timer needs an interval; the one-shot forms make the timer one-shot.
vumo_timer_t make_local(bool periodic, bool schedule, int interval, const vumo_ts_t* expire,
                        vumo_timer_f f, vumo_timer_dtor_f dtor, uintptr_t argc, va_list args) {
  CopiedWords w(argc, args);
  if (periodic && interval < 0) return errno_result(-EINVAL);
  return errno_result(mpq_timer_make(schedule, periodic ? interval : kOneShot, expire, f, dtor,
                                     argv_desc(argc), w.words()));
}

vumo_timer_t make_remote(vumo_mpq_t qid, bool periodic, bool schedule, int interval,
                         const vumo_ts_t* expire, vumo_timer_f f, vumo_timer_dtor_f dtor,
                         uintptr_t argc, va_list args) {
  CopiedWords w(argc, args);
  if (periodic && interval < 0) return errno_result(-EINVAL);
  return errno_result(mpq_timer_make_on(qid, schedule, periodic ? interval : kOneShot, expire, f,
                                        dtor, argv_desc(argc), w.words()));
}

}  // namespace

extern "C" {

VUMO_API vumo_timer_t __cdecl vumo_mpq_create_timer(int interval, vumo_timer_f f,
                                                    vumo_timer_dtor_f dtor, uintptr_t argc, ...) {
  va_list args;
  va_start(args, argc);
  vumo_timer_t r = make_local(true, false, interval, nullptr, f, dtor, argc, args);
  va_end(args);
  return r;
}

VUMO_API vumo_timer_t __cdecl vumo_mpq_create_oneshot_timer(vumo_timer_f f, vumo_timer_dtor_f dtor,
                                                            uintptr_t argc, ...) {
  va_list args;
  va_start(args, argc);
  vumo_timer_t r = make_local(false, false, kOneShot, nullptr, f, dtor, argc, args);
  va_end(args);
  return r;
}

VUMO_API vumo_timer_t __cdecl vumo_mpq_set_timer(int interval, vumo_timer_f f,
                                                 vumo_timer_dtor_f dtor, uintptr_t argc, ...) {
  va_list args;
  va_start(args, argc);
  vumo_timer_t r = make_local(true, true, interval, nullptr, f, dtor, argc, args);
  va_end(args);
  return r;
}

VUMO_API vumo_timer_t __cdecl vumo_mpq_set_oneshot_timer(vumo_ts_t expire, vumo_timer_f f,
                                                         vumo_timer_dtor_f dtor, uintptr_t argc,
                                                         ...) {
  va_list args;
  va_start(args, argc);
  vumo_timer_t r = make_local(false, true, kOneShot, &expire, f, dtor, argc, args);
  va_end(args);
  return r;
}

VUMO_API vumo_timer_t __cdecl vumo_mpq_create_timer_on_q(vumo_mpq_t qid, int interval,
                                                         vumo_timer_f f, vumo_timer_dtor_f dtor,
                                                         uintptr_t argc, ...) {
  va_list args;
  va_start(args, argc);
  vumo_timer_t r = make_remote(qid, true, false, interval, nullptr, f, dtor, argc, args);
  va_end(args);
  return r;
}

VUMO_API vumo_timer_t __cdecl vumo_mpq_create_oneshot_timer_on_q(vumo_mpq_t qid, vumo_timer_f f,
                                                                 vumo_timer_dtor_f dtor,
                                                                 uintptr_t argc, ...) {
  va_list args;
  va_start(args, argc);
  vumo_timer_t r = make_remote(qid, false, false, kOneShot, nullptr, f, dtor, argc, args);
  va_end(args);
  return r;
}

VUMO_API vumo_timer_t __cdecl vumo_mpq_set_timer_on_q(vumo_mpq_t qid, int interval, vumo_timer_f f,
                                                      vumo_timer_dtor_f dtor, uintptr_t argc, ...) {
  va_list args;
  va_start(args, argc);
  vumo_timer_t r = make_remote(qid, true, true, interval, nullptr, f, dtor, argc, args);
  va_end(args);
  return r;
}

VUMO_API vumo_timer_t __cdecl vumo_mpq_set_oneshot_timer_on_q(vumo_mpq_t qid, vumo_ts_t expire,
                                                              vumo_timer_f f,
                                                              vumo_timer_dtor_f dtor,
                                                              uintptr_t argc, ...) {
  va_list args;
  va_start(args, argc);
  vumo_timer_t r = make_remote(qid, false, true, kOneShot, &expire, f, dtor, argc, args);
  va_end(args);
  return r;
}

VUMO_API int __cdecl vumo_mpq_resched_timer(vumo_timer_t timer, int interval) {
  return errno_result(mpq_resched_timer(timer, interval));
}

VUMO_API int __cdecl vumo_mpq_resched_oneshot_timer(vumo_timer_t timer, vumo_ts_t expire) {
  return errno_result(mpq_resched_oneshot_timer(timer, expire));
}

VUMO_API int __cdecl vumo_mpq_cancel_timer(vumo_timer_t timer) {
  return errno_result(mpq_cancel_timer(timer));
}

VUMO_API int __cdecl vumo_mpq_kill_timer(vumo_timer_t timer) {
  return errno_result(mpq_kill_timer(timer));
}

VUMO_API int __cdecl vumo_mpq_timer_active(vumo_timer_t timer, int* active) {
  return errno_result(mpq_timer_active(timer, active));
}

VUMO_API int __cdecl vumo_mpq_timer_arg(vumo_timer_t timer, unsigned index, uintptr_t* arg) {
  return errno_result(mpq_timer_arg(timer, index, arg));
}

VUMO_API int __cdecl vumo_mpq_timer_interval(vumo_timer_t timer, int* interval) {
  return errno_result(mpq_timer_interval(timer, interval));
}

}  // extern "C"
