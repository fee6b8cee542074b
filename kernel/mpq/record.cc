// Making queues: the record, a thread of its own with the start handshake, and adoption of
// the calling thread.
#include <new>

#include "base/err.h"
#include "kernel/mpq/mpq.h"
#include "base/list.h"
#include "os/ntoskrnl/kernel/mem/mem.h"
#include "os/ntoskrnl/kernel/time/time.h"
#include "os/ntoskrnl/win.h"

namespace vumo {
namespace {

// On the creator's stack for one creation.
struct queue_start {
  const char* name;
  vumo_mpq_init_f init;
  vumo_mpq_fini_f fini;
  void* arg;
  uint32_t flags;
  int32_t max_queued;
  vumo_lock lock;
  vumo_cond cond;
  // The new thread's handle, stored by the thread layer before queue_thread runs. The record
  // keeps it: it has every right the record needs.
  void* thread;
  mpq* result;  // kNotYet until the new thread has answered
  vumo_mpq_t qid;
  int error;
};

// How long a creator yields for the new queue's answer before it sleeps on the condition.
inline constexpr uint32_t kStartYieldUs = 3000;

// Queue records alive, for the resource counts.
constinit std::atomic<uint32_t> g_records{0};

// Differs from null and from every record address (records are 4-byte aligned).
mpq* const kNotYet = reinterpret_cast<mpq*>(1);

void record_free(mpq* q) {
  mem_free(q->name);
  q->~mpq();
  mem_free(q);
}

// Makes the record of a queue run by the calling thread, keeping the handle `thread` on it;
// the handle is closed when the record cannot be made.
mpq* record_make(const char* name, uint32_t flags, int32_t max_queued, void* thread);

void queue_thread(void* p) {
  auto* start = static_cast<queue_start*>(p);
  vumo_mpq_fini_f fini = start->fini;
  void* arg = start->arg;
  mpq* q = record_make(start->name, start->flags, start->max_queued, start->thread);
  int error = q ? 0 : errno;
  if (q) {
    q->q_arg = reinterpret_cast<uintptr_t>(arg);
    mpq_set_this(q);
    q->base_frame.pos = reinterpret_cast<uintptr_t>(&q);
    if (start->init && start->init(arg) < 0) {
      error = errno;
      q->exiting.store(1);
      q->loop_ended = 1;
      mpq_teardown(q, fini, arg);
      q = nullptr;
    }
  } else if (fini) {
    fini(arg);
  }
  {
    LockGuard guard(&start->lock);
    start->qid = q ? q->qid : -1;
    start->error = error;
    // Last: the creator may read it without the lock, and then the two fields above.
    std::atomic_ref(start->result).store(q, std::memory_order_release);
    os_cond_signal(&start->cond);
  }
  // The start record may be gone from here on.
  if (!q) return;
  mpq_run_loop(q);
  mpq_teardown(q, fini, arg);
}

mpq* record_make(const char* name, uint32_t flags, int32_t max_queued, void* thread) {
  void* mem = mem_alloc(sizeof(mpq));
  if (!mem) {
    CloseHandle(thread);
    set_errno(ENOMEM);
    return nullptr;
  }
  mpq* q = new (mem) mpq();
  q->thread = thread;
  if (name && !(q->name = mem_strdup(name))) {
    CloseHandle(thread);
    record_free(q);
    set_errno(ENOMEM);
    return nullptr;
  }
  q->ops = (flags & VUMO_MPQ_F_IO) ? &mpq_iocp_ops : &mpq_event_ops;
  if (int err = q->ops->init(q); err < 0) {
    CloseHandle(thread);
    record_free(q);
    set_errno(-err);
    return nullptr;
  }
  q->qid = VUMO_MPQ_THIS;
  q->flags.store(flags, std::memory_order_relaxed);
  q->max_queued = max_queued;
  dlist_init(&q->timers);
  // The timer module descends the tree by expiry and never searches it by key.
  rb_root_init(&q->timer_tree, nullptr);
  q->tid = GetCurrentThreadId();
  os_lock_init(&q->lock);
  os_cond_init(&q->space);
  q->cur_done_qid = -1;
  q->sync_target.store(-1, std::memory_order_relaxed);
  q->cur_frame = &q->base_frame;
  q->wait_start = q->wait_end = tick_us();
  q->refs.store(1, std::memory_order_relaxed);
  if (flags & VUMO_MPQ_F_UNLISTED) {
    g_records.fetch_add(1, std::memory_order_relaxed);
    return q;
  }

  if (int err = mpq_register(q); err < 0) {
    os_cond_fini(&q->space);
    os_lock_fini(&q->lock);
    q->ops->fini(q);
    CloseHandle(q->thread);
    record_free(q);
    set_errno(-err);
    return nullptr;
  }
  g_records.fetch_add(1, std::memory_order_relaxed);
  return q;
}

}  // namespace

mpq* mpq_record_create(const char* name, uint32_t flags, int32_t max_queued) {
  // A thread the library did not start: a handle is opened here, with what it takes to wait
  // for, time and sample the thread.
  void* thread = os_thread_open_self();
  if (!thread) fatal_system_error("OpenThread", GetLastError());
  return record_make(name, flags, max_queued, thread);
}

mpq* mpq_thread_create(uint32_t flags, unsigned priority, int32_t max_queued, const char* name,
                       vumo_mpq_init_f init, vumo_mpq_fini_f fini, void* arg, vumo_mpq_t* qid_out) {
  if (max_queued < 1 || max_queued > kMaxQueuedLimit) {
    set_errno(EINVAL);
    return nullptr;
  }
  queue_start start{name, init, fini, arg, flags, max_queued, {}, {}, nullptr, kNotYet, -1, 0};
  os_lock_init(&start.lock);
  os_cond_init(&start.cond);
  uint32_t tid;
  int r = os_thread_create(&tid, name, priority, queue_thread, &start, &start.thread);
  if (r == 0) {
    // The new thread answers after a few system calls and the init callback: mostly sooner
    // than a sleep on the condition and its wake-up would take. The lock is still taken once,
    // so that the new thread has left the start record before it goes.
    yield_until(
        [&start] {
          return std::atomic_ref(start.result).load(std::memory_order_acquire) != kNotYet;
        },
        kStartYieldUs);
    os_lock_lock(&start.lock);
    while (start.result == kNotYet) os_cond_wait_ms(&start.cond, &start.lock, -1);
    os_lock_unlock(&start.lock);
  }
  os_cond_fini(&start.cond);
  os_lock_fini(&start.lock);
  if (r != 0) {
    set_errno(-r);
    return nullptr;
  }
  if (!start.result) set_errno(start.error);
  *qid_out = start.qid;
  return start.result;
}

mpq* mpq_this_or_adopt() {
  mpq* q = mpq_this();
  if (q) return q;
  q = mpq_record_create(nullptr, VUMO_MPQ_F_IO, kAdoptedMaxQueued);
  if (q) mpq_set_this(q);
  return q;
}

void mpq_record_destroy(mpq* q) {
  g_records.fetch_sub(1, std::memory_order_relaxed);
  record_free(q);
}

uint32_t mpq_record_count() { return g_records.load(std::memory_order_relaxed); }

}  // namespace vumo

using namespace vumo;

extern "C" {

VUMO_API vumo_mpq_t __cdecl vumo_mpq_create_flags(unsigned flags, int priority, int max_queued,
                                                  const char* name, vumo_mpq_init_f init,
                                                  vumo_mpq_fini_f fini, void* arg) {
  if (flags & ~kMpqCallerFlags) return errno_result(-EINVAL);
  vumo_mpq_t qid;
  // The id, not the record: the queue may already have ended and freed it.
  if (!mpq_thread_create(flags, static_cast<unsigned>(priority), max_queued, name, init, fini, arg,
                         &qid))
    return -1;
  return qid;
}

VUMO_API vumo_mpq_t __cdecl vumo_mpq_create(int priority, int max_queued, const char* name,
                                            vumo_mpq_init_f init, vumo_mpq_fini_f fini, void* arg) {
  return vumo_mpq_create_flags(0, priority, max_queued, name, init, fini, arg);
}

VUMO_API vumo_mpq_t __cdecl vumo_mpq_current(void) {
  mpq* q = mpq_this_or_adopt();
  return q ? q->qid : -1;
}

VUMO_API vumo_mpq_t __cdecl vumo_mpq_this(void) {
  mpq* q = mpq_this();
  return q ? q->qid : -1;
}

}  // extern "C"
