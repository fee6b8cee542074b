// Cross-queue calls: append with back-pressure, the batch, dispatch with object binding and
// done-queue forwarding, and the per-call context.
//
// Producers take only the target's lock, for the room check and the append; the loop takes
// it once per batch to detach the list and once per call to signal room. `queued` is
// atomic because the room check, the backends and vumo_mpq_queued_count read it without
// the lock.
#include "kernel/mpq/call.h"

#include <stdlib.h>
#include <string.h>

#include "base/err.h"
#include "kernel/refobj/refobj.h"
#include "base/id.h"
#include "os/ntoskrnl/kernel/mem/mem.h"
#include "os/ntoskrnl/kernel/time/time.h"

struct mpq_sync {
  vumo_lock lock;
  vumo_cond cond;
  int32_t state;  // kSyncWaiting until the call has run
};

struct mpq_call {
  mpq_call* next;
  vumo_ts_t queued_ts;
  mpq_sync* sync;     // the waiting caller, or null
  vumo_mpq_t done_qid;
  vumo_ref_t ref;
  char* name;         // in this allocation, after the arguments
  vumo_argv_f f;
  uint32_t desc;
  void* args;         // right after this header, or the waiting caller's
};

namespace vumo {
namespace {

inline constexpr int32_t kSyncWaiting = 0;
inline constexpr int32_t kSyncDone = 0x99;

// Changed only while no queue thread exists, so queue threads read it without ordering.
constinit std::atomic<vumo_perf_hook_f> g_perf_hook{nullptr};

constexpr size_t arg_bytes(uint32_t desc) {
  return (desc & kDataCall) ? desc & ~kDataCall : desc * sizeof(uintptr_t);
}

constexpr size_t round_up4(size_t n) { return (n + 3) & ~size_t{3}; }

int check_limits(uint32_t desc) {
  if (desc & kDataCall) return (desc & ~kDataCall) > kMaxData ? -EMSGSIZE : 0;
  return desc > kMaxArgs ? -E2BIG : 0;
}

// The description of a data call; lengths beyond the limit stay beyond it.
uint32_t data_desc_of(size_t len) {
  return data_desc(len > kMaxData ? kMaxData + 1 : static_cast<uint32_t>(len));
}

mpq_call* node_create(bool sync, vumo_mpq_t done_qid, vumo_ref_t ref, const char* name,
                      vumo_argv_f f, uint32_t desc, const void* args) {
  size_t copy = sync ? 0 : arg_bytes(desc);
  size_t name_len = name ? strlen(name) + 1 : 0;
  auto* c = static_cast<mpq_call*>(mem_alloc(sizeof(mpq_call) + round_up4(copy) + name_len));
  if (!c) abort();  // no way to report it: the caller expects the call to run
  c->next = nullptr;
  c->sync = nullptr;
  c->done_qid = done_qid;
  c->ref = ref;
  c->f = f;
  c->desc = desc;
  char* tail = reinterpret_cast<char*>(c + 1);
  if (sync) {
    c->args = const_cast<void*>(args);
  } else {
    if (copy) memcpy(tail, args, copy);
    c->args = tail;
  }
  c->name = name ? static_cast<char*>(memcpy(tail + round_up4(copy), name, name_len)) : nullptr;
  return c;
}

void sync_init(mpq_sync* s) {
  os_lock_init(&s->lock);
  os_cond_init(&s->cond);
  s->state = kSyncWaiting;
}

void sync_fini(mpq_sync* s) {
  os_cond_fini(&s->cond);
  os_lock_fini(&s->lock);
}

// Under q's lock: 0 once there is room, or the error that ends the wait.
//
// The loop lowers `queued`, then peeks at `space_waiters` without the lock; a producer
// raises `space_waiters`, then reads `queued` again before it waits. Both are seq_cst, so
// at least one of them sees the other: either the loop signals (under the lock, which the
// producer releases only once it is listed on the condition) or the producer sees the room.
int wait_for_room(mpq* q, mpq* own) {
  while (q->queued.load() >= q->max_queued) {
    if (q->flags.load(std::memory_order_relaxed) & VUMO_MPQ_F_NONBLOCK) return -EAGAIN;
    if (own && own->exiting.load()) return -EINTR;
    if (q == own) return -EDEADLK;  // only this thread could make room
    q->space_waiters.fetch_add(1);
    if (q->queued.load() >= q->max_queued) os_cond_wait_ms(&q->space, &q->lock, -1);
    q->space_waiters.fetch_sub(1);
  }
  return 0;
}

void append(mpq* q, mpq_call* c) {
  if (q->calls_tail)
    q->calls_tail->next = c;
  else
    std::atomic_ref(q->calls_head).store(c, std::memory_order_relaxed);
  q->calls_tail = c;
  // The locked increment, then the wake's fence, then its read of `waiting`.
  q->queued.fetch_add(1);
}

// A call or run addressed to the caller's own queue runs at once, nested in its own frame.
void run_in_place(mpq* q, vumo_ref_t ref, const char* name, vumo_argv_f f, uint32_t desc,
                  void* args) {
  vumo_ts_t now = tick_ms();
  call_frame frame{};
  frame.pos = q->cur_frame->pos;
  call_frame* outer = q->cur_frame;
  q->cur_frame = &frame;
  mpq_dispatch(q, kNoQueue, ref, name, f, &now, desc, args);
  frame_end(&frame);
  q->cur_frame = outer;
}

enum class Family { kQueue, kCall, kRun };

// The front end of the twelve exported forms.
int front(Family family, vumo_mpq_t qid, vumo_mpq_t done_qid, vumo_ref_t ref,
          const char* name, vumo_argv_f f, uint32_t desc, const void* args) {
  if (family == Family::kQueue) {
    QueueRef q(mpq_get(qid));
    if (!q) return -EINVAL;
    if (int err = check_limits(desc)) return err;
    return mpq_enqueue(q.get(), false, false, done_qid, ref, name, f, desc, args);
  }
  ThisQueueRef q(mpq_get_this(qid));
  if (!q) return -EINVAL;
  if (int err = check_limits(desc)) return err;
  mpq* self = mpq_this();
  bool in_place = family == Family::kCall ? q.get() == self : self && qid == self->qid;
  if (in_place) {
    run_in_place(q.get(), ref, name, f, desc, const_cast<void*>(args));
    return 0;
  }
  return mpq_enqueue(q.get(), false, family == Family::kCall, kNoQueue, ref, name, f, desc,
                     args);
}

// The argument-array and va_list forms of a family, as the exports take them.
uint32_t argv_desc_of(uintptr_t argc) {
  return argc > kMaxArgs ? kMaxArgs + 1 : static_cast<uint32_t>(argc);
}

int front_argv(Family family, vumo_mpq_t qid, vumo_mpq_t done_qid, vumo_ref_t ref,
               const char* name, vumo_argv_f f, uintptr_t argc, const uintptr_t* argv) {
  return errno_result(front(family, qid, done_qid, ref, name, f, argv_desc_of(argc), argv));
}

int front_args(Family family, vumo_mpq_t qid, vumo_mpq_t done_qid, vumo_ref_t ref,
               const char* name, vumo_argv_f f, uintptr_t argc, va_list args) {
  CopiedWords w(argc, args);
  return errno_result(front(family, qid, done_qid, ref, name, f, w.desc, w.words));
}

int front_data(Family family, vumo_mpq_t qid, vumo_mpq_t done_qid, vumo_ref_t ref,
               const char* name, vumo_argv_f f, size_t len, const void* data) {
  return errno_result(front(family, qid, done_qid, ref, name, f, data_desc_of(len), data));
}

}  // namespace

int mpq_enqueue(mpq* q, bool force, bool sync, vumo_mpq_t done_qid, vumo_ref_t ref,
                const char* name, vumo_argv_f f, uint32_t desc, const void* args) {
  mpq* own = mpq_this();
  if (own && own->loop_ended && done_qid == own->qid) return -EPERM;

  mpq_call* c = node_create(sync, done_qid, ref, name, f, desc, args);
  mpq_sync waiter;
  if (sync) {
    sync_init(&waiter);
    c->sync = &waiter;
  }
  // Stamped before the lock is taken: the time stays out of the section producers share.
  c->queued_ts = tick_ms();
  os_lock_lock(&q->lock);
  int err = force ? 0 : wait_for_room(q, own);
  if (err) {
    os_lock_unlock(&q->lock);
    mem_free(c);
    if (sync) sync_fini(&waiter);
    return err;
  }
  append(q, c);
  os_lock_unlock(&q->lock);
  if (q != own) q->ops->wake(q);  // the own thread is awake

  if (sync) {
    // No time limit: an appended call always runs, at the latest in the queue's teardown.
    // A short call is often done before a sleep could begin. Seeing the state change is not
    // enough to leave, though: the runner may still be signalling under the waiter's lock,
    // which taking the lock waits out.
    spin_until([&waiter] {
      return std::atomic_ref(waiter.state).load(std::memory_order_acquire) == kSyncDone;
    });
    os_lock_lock(&waiter.lock);
    while (waiter.state != kSyncDone) os_cond_wait_ms(&waiter.cond, &waiter.lock, -1);
    os_lock_unlock(&waiter.lock);
    sync_fini(&waiter);
  }
  return 0;
}

int mpq_queue_argv_on(mpq* q, vumo_mpq_t done_qid, vumo_ref_t ref, const char* name,
                      vumo_argv_f f, uint32_t argc, const uintptr_t* argv) {
  if (argc > kMaxArgs) return -E2BIG;
  return mpq_enqueue(q, false, false, done_qid, ref, name, f, argv_desc(argc), argv);
}

int mpq_queue_data_on(mpq* q, vumo_mpq_t done_qid, vumo_ref_t ref, const char* name,
                      vumo_argv_f f, size_t len, const void* data) {
  if (len > kMaxData) return -EMSGSIZE;
  return mpq_enqueue(q, false, false, done_qid, ref, name, f, data_desc_of(len), data);
}

int mpq_call_argv_on(mpq* q, vumo_ref_t ref, const char* name, vumo_argv_f f, uint32_t argc,
                     uintptr_t* argv) {
  if (argc > kMaxArgs) return -E2BIG;
  if (q == mpq_this()) {
    run_in_place(q, ref, name, f, argv_desc(argc), argv);
    return 0;
  }
  return mpq_enqueue(q, false, true, kNoQueue, ref, name, f, argv_desc(argc), argv);
}

int mpq_call_data_on(mpq* q, vumo_ref_t ref, const char* name, vumo_argv_f f, size_t len,
                     void* data) {
  if (len > kMaxData) return -EMSGSIZE;
  if (q == mpq_this()) {
    run_in_place(q, ref, name, f, data_desc_of(len), data);
    return 0;
  }
  return mpq_enqueue(q, false, true, kNoQueue, ref, name, f, data_desc_of(len), data);
}

void mpq_queue_argv_forced(mpq* q, vumo_mpq_t done_qid, vumo_ref_t ref, const char* name,
                           vumo_argv_f f, uint32_t argc, const uintptr_t* argv) {
  mpq_enqueue(q, true, false, done_qid, ref, name, f, argv_desc(argc), argv);
}

void mpq_queue_data_forced(mpq* q, vumo_mpq_t done_qid, vumo_ref_t ref, const char* name,
                           vumo_argv_f f, size_t len, const void* data) {
  mpq_enqueue(q, true, false, done_qid, ref, name, f, data_desc(static_cast<uint32_t>(len)),
              data);
}

int mpq_queue_argv_forced_id(vumo_mpq_t qid, vumo_mpq_t done_qid, vumo_ref_t ref,
                             const char* name, vumo_argv_f f, uint32_t argc,
                             const uintptr_t* argv) {
  QueueRef q(mpq_get(qid));
  if (!q) return -ESRCH;
  mpq_queue_argv_forced(q.get(), done_qid, ref, name, f, argc, argv);
  return 0;
}

int mpq_run_batch(mpq* q) {
  // Progress stamps feed stall detection, which counts in seconds: the coarse clock, free of
  // a system call per call, is fine enough.
  q->progress.store(static_cast<uint32_t>(tick_ms_coarse()), std::memory_order_relaxed);
  // An unlocked peek: a call appended right after it is taken by the next batch, and the
  // appender's wake-up makes sure there is one.
  if (!std::atomic_ref(q->calls_head).load(std::memory_order_relaxed)) return 0;
  mpq_call* c;
  {
    LockGuard guard(&q->lock);
    c = q->calls_head;
    q->calls_head = q->calls_tail = nullptr;
  }
  int n = 0;
  while (c) {
    mpq_call* next = c->next;
    mpq_sync* sync = c->sync;
    mpq_dispatch(q, c->done_qid, c->ref, c->name, c->f, &c->queued_ts, c->desc, c->args);
    frame_end(q->cur_frame);
    mem_free(c);
    q->queued.fetch_sub(1);
    if (sync) {
      // The record lives on the caller's stack until it sees the state change.
      LockGuard guard(&sync->lock);
      std::atomic_ref(sync->state).store(kSyncDone, std::memory_order_release);
      os_cond_signal(&sync->cond);
    }
    q->progress.store(static_cast<uint32_t>(tick_ms_coarse()), std::memory_order_relaxed);
    if (q->space_waiters.load() > 0) {
      LockGuard guard(&q->lock);
      os_cond_signal(&q->space);
    }
    ++n;
    c = next;
  }
  return n;
}

void mpq_dispatch(mpq* q, vumo_mpq_t done_qid, vumo_ref_t ref, const char* name, vumo_argv_f f,
                  const vumo_ts_t* queued_ts, uint32_t desc, void* args) {
  vumo_refobj_t robj = nullptr;
  vumo_refobj* obj = nullptr;
  bool read_locked = false;
  if (id_slot(ref) >= 0) {
    obj = refobj_get(ref);
    robj = VUMO_INVALID_REFOBJ;
    if (obj) {
      if (!(obj->flags.load() & REFOBJ_NO_CALL_LOCK)) {
        rwlock_rdlock(&obj->lock);
        read_locked = true;
      }
      if (obj->flags.load() & REFOBJ_DESTROYED) {
        if (read_locked) rwlock_rdunlock(&obj->lock);
        refobj_put(obj);
        obj = nullptr;
      } else {
        robj = obj;
      }
    }
  }

  mpq_invoke(q, done_qid, robj, name, f, queued_ts, desc, args);

  if (obj) {
    if (read_locked) rwlock_rdunlock(&obj->lock);
    refobj_put(obj);
  }
  if (id_slot(done_qid) < 0 || robj == VUMO_INVALID_REFOBJ) return;
  if (QueueRef done{mpq_get(done_qid)}) {
    mpq_enqueue(done.get(), true, false, kNoQueue, ref, name, f, desc, args);
  } else {
    // The done queue has ended: the second run happens here, as a free-only call.
    mpq_invoke(q, kNoQueue, VUMO_INVALID_REFOBJ, name, f, queued_ts, desc, args);
  }
}

void mpq_invoke(mpq* q, vumo_mpq_t done_qid, vumo_refobj_t robj, const char* name,
                vumo_argv_f f, const vumo_ts_t* queued_ts, uint32_t desc, void* args) {
  const vumo_mpq_t saved_done = q->cur_done_qid;
  running_obj* const saved_objs = q->running_objs;
  const uint32_t saved_argc = q->cur_argc;
  uintptr_t* const saved_argv = q->cur_argv;

  running_obj node{robj, saved_objs};
  q->running_objs = &node;
  q->cur_done_qid = done_qid;
  q->cur_argc = desc;
  q->cur_argv = static_cast<uintptr_t*>(args);

  perf_run(name, robj == VUMO_INVALID_REFOBJ, static_cast<uint32_t>(*queued_ts),
           [&] { f(queued_ts, robj, desc & ~kDataCall, static_cast<uintptr_t*>(args)); });

  q->cur_done_qid = saved_done;
  q->running_objs = saved_objs;
  q->cur_argc = saved_argc;
  q->cur_argv = saved_argv;
}

bool mpq_running_refobj(vumo_refobj_t robj) {
  if (!robj || robj == VUMO_INVALID_REFOBJ) return false;
  mpq* q = mpq_this();
  for (running_obj* r = q ? q->running_objs : nullptr; r; r = r->next)
    if (r->robj == robj) return true;
  return false;
}

vumo_perf_hook_f perf_hook() { return g_perf_hook.load(std::memory_order_relaxed); }

void perf_hook_store(vumo_perf_hook_f hook) {
  g_perf_hook.store(hook, std::memory_order_release);
}

}  // namespace vumo

using namespace vumo;

extern "C" {

VUMO_API int __cdecl vumo_mpq_queue_argv(vumo_mpq_t qid, vumo_mpq_t done_qid, vumo_ref_t ref,
                                         const char* name, vumo_argv_f f, uintptr_t argc,
                                         const uintptr_t* argv) {
  return front_argv(Family::kQueue, qid, done_qid, ref, name, f, argc, argv);
}

VUMO_API int __cdecl vumo_mpq_queue_args(vumo_mpq_t qid, vumo_mpq_t done_qid, vumo_ref_t ref,
                                         const char* name, vumo_argv_f f, uintptr_t argc,
                                         va_list args) {
  return front_args(Family::kQueue, qid, done_qid, ref, name, f, argc, args);
}

VUMO_API int __cdecl vumo_mpq_queue(vumo_mpq_t qid, vumo_mpq_t done_qid, vumo_ref_t ref,
                                    const char* name, vumo_argv_f f, uintptr_t argc, ...) {
  va_list args;
  va_start(args, argc);
  int r = front_args(Family::kQueue, qid, done_qid, ref, name, f, argc, args);
  va_end(args);
  return r;
}

VUMO_API int __cdecl vumo_mpq_queue_data(vumo_mpq_t qid, vumo_mpq_t done_qid, vumo_ref_t ref,
                                         const char* name, vumo_argv_f f, size_t len,
                                         const void* data) {
  return front_data(Family::kQueue, qid, done_qid, ref, name, f, len, data);
}

VUMO_API int __cdecl vumo_mpq_call_argv(vumo_mpq_t qid, vumo_ref_t ref, const char* name,
                                        vumo_argv_f f, uintptr_t argc, uintptr_t* argv) {
  return front_argv(Family::kCall, qid, kNoQueue, ref, name, f, argc, argv);
}

VUMO_API int __cdecl vumo_mpq_call_args(vumo_mpq_t qid, vumo_ref_t ref, const char* name,
                                        vumo_argv_f f, uintptr_t argc, va_list args) {
  return front_args(Family::kCall, qid, kNoQueue, ref, name, f, argc, args);
}

VUMO_API int __cdecl vumo_mpq_call(vumo_mpq_t qid, vumo_ref_t ref, const char* name,
                                   vumo_argv_f f, uintptr_t argc, ...) {
  va_list args;
  va_start(args, argc);
  int r = front_args(Family::kCall, qid, kNoQueue, ref, name, f, argc, args);
  va_end(args);
  return r;
}

VUMO_API int __cdecl vumo_mpq_call_data(vumo_mpq_t qid, vumo_ref_t ref, const char* name,
                                        vumo_argv_f f, size_t len, void* data) {
  return front_data(Family::kCall, qid, kNoQueue, ref, name, f, len, data);
}

VUMO_API int __cdecl vumo_mpq_run_argv(vumo_mpq_t qid, vumo_ref_t ref, const char* name,
                                       vumo_argv_f f, uintptr_t argc, uintptr_t* argv) {
  return front_argv(Family::kRun, qid, kNoQueue, ref, name, f, argc, argv);
}

VUMO_API int __cdecl vumo_mpq_run_args(vumo_mpq_t qid, vumo_ref_t ref, const char* name,
                                       vumo_argv_f f, uintptr_t argc, va_list args) {
  return front_args(Family::kRun, qid, kNoQueue, ref, name, f, argc, args);
}

VUMO_API int __cdecl vumo_mpq_run(vumo_mpq_t qid, vumo_ref_t ref, const char* name,
                                  vumo_argv_f f, uintptr_t argc, ...) {
  va_list args;
  va_start(args, argc);
  int r = front_args(Family::kRun, qid, kNoQueue, ref, name, f, argc, args);
  va_end(args);
  return r;
}

VUMO_API int __cdecl vumo_mpq_run_data(vumo_mpq_t qid, vumo_ref_t ref, const char* name,
                                       vumo_argv_f f, size_t len, void* data) {
  return front_data(Family::kRun, qid, kNoQueue, ref, name, f, len, data);
}

VUMO_API int __cdecl vumo_mpq_run_func_arg(unsigned index, uintptr_t* arg) {
  mpq* q = mpq_this();
  if (!q) return errno_result(-EINVAL);
  if (!q->running_objs) return errno_result(-EPERM);  // outside calls
  if (q->cur_argc & kDataCall) return errno_result(-EINVAL);
  if (!q->cur_argv) return errno_result(-EPERM);
  if (index >= q->cur_argc) return errno_result(-ENOENT);
  if (arg) *arg = q->cur_argv[index];
  return 0;
}

VUMO_API int __cdecl vumo_mpq_run_func_data(size_t* len, void** data) {
  mpq* q = mpq_this();
  if (!q) return errno_result(-EINVAL);
  if (!q->running_objs) return errno_result(-EPERM);
  if (!(q->cur_argc & kDataCall)) return errno_result(-EINVAL);
  if (!q->cur_argv) return errno_result(-EPERM);
  if (len) *len = q->cur_argc & ~kDataCall;
  if (data) *data = q->cur_argv;
  return 0;
}

VUMO_API vumo_mpq_t __cdecl vumo_mpq_run_func_done_qid(void) {
  mpq* q = mpq_this();
  if (!q) return errno_result(-EINVAL);
  return q->cur_done_qid;  // -1 is also a plain answer here
}

VUMO_API int __cdecl vumo_mpq_running_refobj(vumo_refobj_t robj) {
  return mpq_running_refobj(robj) ? 1 : 0;
}

VUMO_API int __cdecl vumo_mpq_queued_count(vumo_mpq_t qid) {
  ThisQueueRef q(mpq_get_this(qid));
  if (!q) return errno_result(-EINVAL);
  return q->queued.load(std::memory_order_relaxed);
}

VUMO_API int __cdecl vumo_mpq_itc_ack(void) {
  mpq* q = mpq_this();
  if (!q) return errno_result(-EPERM);
  if (q->exiting.load(std::memory_order_relaxed)) return errno_result(-ESRCH);
  int n = mpq_run_batch(q);
  q->calls_run.store(q->calls_run.load(std::memory_order_relaxed) + n,
                     std::memory_order_relaxed);
  return n;
}

}  // extern "C"
