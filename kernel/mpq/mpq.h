// Multiplex queues: a thread that owns a FIFO of calls, a set of timers and, for I/O queues,
// descriptors completing through its completion port, and runs them one at a time.
//
// Ownership: everything of a queue is touched only on its own thread, except the words
// marked shared below. Other threads find a queue through the queue table with mpq_get,
// which takes a reference; the record is freed by its own thread at the end of teardown,
// once every reference is back.
//
// Lock order: the queue table lock, then nothing else of this module; a queue's lock is
// never held while the table lock is taken. User callbacks never run under either.
#pragma once

#include <atomic>
#include <stdint.h>

#include "kernel/frame/frame.h"
#include "base/ref.h"
#include "os/ntoskrnl/kernel/event/event.h"
#include "os/ntoskrnl/kernel/thread/thread.h"
#include "os/ntoskrnl/kernel/time/time.h"
#include "vumo.h"

struct mpq;
struct mpq_call;
struct mpq_timer;

inline constexpr size_t kCacheLine = 64;

// One per call running on a thread, innermost first, on that thread's stack.
struct running_obj {
  vumo_refobj_t robj;
  running_obj* next;
};

// The poll backend: the part of a queue that sleeps.
struct mpq_ops {
  int (*init)(mpq* q);                // prepare the backend area; 0 or -errno
  void (*fini)(mpq* q);               // release it
  int (*wait)(mpq* q, int32_t ms);    // sleep at most ms (negative: no limit); >= 0
  void (*wake)(mpq* q);               // from another thread: end a wait soon
};

struct list_link {
  list_link* next;
  list_link* prev;
};

// Completion-port backend area.
struct mpq_iocp {
  void* port;                       // the queue's completion port
  std::atomic<int32_t> pending;     // wake-up packets posted and not yet taken (shared)
  list_link fds;                    // descriptor records on this queue
  uint32_t fd_count;
  uint64_t io_completions;
  uint64_t delivered;               // entries handed to the descriptor layer
  uint32_t associated;              // handles ever associated with the port
};

// Lives on the stack of a thread waiting for a queue to end.
struct mpq_waiter {
  mpq_waiter* next;
  void* thread;       // a copy of the queue's thread handle
  vumo_lock lock;
  vumo_cond cond;
  int32_t state;      // kWaiterWaiting, then kWaiterEnded
};

struct mpq {
  char* name;
  const mpq_ops* ops;
  std::atomic<int32_t> refs;        // 1 for the own thread + one per lookup in progress
  vumo_mpq_t qid;                   // VUMO_MPQ_THIS until entered in the table
  uint32_t tid;
  void* thread;                     // SYNCHRONIZE | QUERY_INFORMATION | GET_CONTEXT
  union backend_area {
    backend_area() {}
    mpq_iocp iocp;
    void* event;                    // the event backend's auto-reset event
  } backend;
  std::atomic<int32_t> waiting;     // set around a backend wait (shared)
  std::atomic<int32_t> exiting;     // set once the queue was asked to end (shared)
  int32_t loop_ended;
  std::atomic<uint32_t> flags;      // written under lock; read without it
  int32_t max_queued;
  void* ipv6_prefix;
  vumo_lock lock;                   // the call list, the flags, the waiter list
  vumo_cond space;                  // producers waiting for room
  std::atomic<int32_t> space_waiters;  // changed under lock; the loop peeks without it
  mpq_call* calls_head;
  mpq_call* calls_tail;
  std::atomic<int32_t> queued;      // calls queued and not yet finished (shared)
  // Everything above is written by producers too; what follows only by the queue's thread.
  // The gap keeps the two apart in the cache, so that producers appending to a busy queue
  // do not pull the line the loop writes at every call.
  char producer_side_end[kCacheLine];
  // The context of the innermost call running on this thread.
  vumo_mpq_t cur_done_qid;
  running_obj* running_objs;
  uint32_t cur_argc;
  uintptr_t* cur_argv;
  uintptr_t q_arg;
  call_frame base_frame;
  call_frame* cur_frame;
  // Statistics, written by the own thread; 64-bit words that other threads read are atomic.
  std::atomic<uint64_t> calls_run;
  std::atomic<uint64_t> timers_fired;
  uint64_t wait_start, wait_end;    // microsecond ticks around the last backend wait
  std::atomic<uint64_t> busy_time, wait_time;
  std::atomic<uint32_t> progress;   // low 32 bits of the ms tick at the last unit of work
  uint32_t stall_seen, stall_cycles;
  // Timers: every timer of the queue, and the scheduled ones by expiry.
  list_link timers;                 // circular, through mpq_timer::link
  uint32_t timer_count;
  vumo_rb_root_t timer_tree;        // the scheduled ones; kernel/timer descends it by expiry
  mpq_timer* timer_first;           // the earliest scheduled timer, or null
  mpq_waiter* waiters_head;
  mpq_waiter* waiters_tail;
};

namespace vumo {

inline constexpr uint32_t kMpqCallerFlags = 0xFFFF;  // the bits callers may give
inline constexpr int32_t kMaxQueuedLimit = 1000000;
inline constexpr int32_t kAdoptedMaxQueued = 10000;
inline constexpr uint32_t kQueueTableMax = 2048;
inline constexpr int32_t kWaiterWaiting = 0;
inline constexpr int32_t kWaiterEnded = 456;

// The costs of a backend wait: the time worked since the last one ended, and its length.
inline void mpq_wait_begin(mpq* q, uint64_t now_us) {
  q->busy_time.store(now_us - q->wait_end, std::memory_order_relaxed);
  q->wait_start = now_us;
}
inline void mpq_wait_finish(mpq* q, uint64_t now_us) {
  q->wait_end = now_us;
  q->wait_time.store(now_us - q->wait_start, std::memory_order_relaxed);
}

// Falling asleep and being woken costs two or three system calls on each side, while a
// thread in full flow answers within a microsecond or two: who is about to sleep waiting for
// another thread first spins a little while. True once pred() held, false after about 2 to
// 10 microseconds of pauses (depending on the processor).
template <class Pred>
bool spin_until(Pred pred) {
  constexpr int kSpins = 256;
  for (int i = 0; i < kSpins; ++i) {
    if (pred()) return true;
    __builtin_ia32_pause();
  }
  return false;
}

// Gives the processor to another thread that is ready to run, if there is one.
void mpq_yield();

// For a thread that waits once for another one that is about to finish a short job (the
// start of a queue, its end, a lookup given back): a sleep and a wake-up through the kernel
// cost more than such a job on some systems. Spins in bursts of about 50 us, yielding the
// processor between bursts (the other thread may need it), until pred() held (true) or
// about max_us passed (false); the caller then blocks as it would have. A yield alone would
// hand the processor to any ready thread for as long as it likes.
template <class Pred>
bool yield_until(Pred pred, uint32_t max_us) {
  constexpr uint64_t kBurstUs = 50;
  const uint64_t start = tick_us();
  for (uint64_t burst_end = start + kBurstUs;;) {
    for (int i = 0; i < 16; ++i) {
      if (pred()) return true;
      __builtin_ia32_pause();
    }
    uint64_t now = tick_us();
    if (now - start >= max_us) return false;
    if (now >= burst_end) {
      mpq_yield();
      burst_end = tick_us() + kBurstUs;
    }
  }
}

// Before a backend arms its wait: spins for a call or an exit request. True when there is
// something to do. The spin is part of the backend's wait: it runs inside mpq_wait_begin /
// mpq_wait_finish, and an I/O queue still polls its port when the spin found calls.
bool mpq_spin_for_work(mpq* q);

// The poll backends.
extern const mpq_ops mpq_iocp_ops;
extern const mpq_ops mpq_event_ops;
// Associates a descriptor's handle with I/O queue q's port, its completions carrying `key`:
// 0, or the negated system error. On q's thread. Only a port that never had a handle can be
// known empty at teardown without asking the system.
int mpq_iocp_associate(mpq* q, void* handle, uintptr_t key);
// Looked up at start-up; null where the system lacks them.
void poll_init();
// Kernel objects that ended queues leave to new ones, so that the start and end of a queue
// make and close none: an event of the event backend, or a port that never had a handle and
// holds nothing. A kept event may be set: a stray wake-up ends one wait early.
enum class PollObject { kEvent, kPort };
void* poll_object_take(PollObject kind);          // a kept object, or null
bool poll_object_keep(PollObject kind, void* h);  // false when there is no room: close h

// The calling thread's current queue (null when it runs none); reading costs no lock.
void mpq_this_init();
mpq* mpq_this();
void mpq_set_this(mpq* q);

// Lookups. mpq_get takes a reference (give it back with mpq_put); mpq_get_this returns the
// caller's own queue, named by VUMO_MPQ_THIS or its id, without one (pair with
// mpq_put_this).
mpq* mpq_get(vumo_mpq_t qid);
mpq* mpq_get_this(vumo_mpq_t qid);
inline void mpq_put(mpq* q) { q->refs.fetch_sub(1); }
inline void mpq_put_this(mpq* q) {
  if (q != mpq_this()) mpq_put(q);
}

// A lookup given back on every return path: QueueRef for mpq_get, ThisQueueRef for
// mpq_get_this.
using QueueRef = HeldRef<mpq, mpq_put>;
using ThisQueueRef = HeldRef<mpq, mpq_put_this>;

// The queue table.
void mpq_table_init();
int mpq_register(mpq* q);      // 0 or -ENOMEM / -EOVERFLOW; sets q->qid
void mpq_unlist(mpq* q);       // the id stops resolving
void mpq_unregister(mpq* q);   // the slot may be reused
bool mpq_registered(const mpq* q);

// Creation. mpq_thread_create returns the record of a running queue and its id in *qid_out,
// or null with errno. The record may end and be freed at any time unless the caller knows
// better (an unlisted queue that only ends when asked): others keep the id.
mpq* mpq_record_create(const char* name, uint32_t flags, int32_t max_queued);
mpq* mpq_thread_create(uint32_t flags, unsigned priority, int32_t max_queued, const char* name,
                       vumo_mpq_init_f init, vumo_mpq_fini_f fini, void* arg,
                       vumo_mpq_t* qid_out);
void mpq_record_destroy(mpq* q);  // the last step of teardown
mpq* mpq_this_or_adopt();

// The loop and the end of a queue.
void mpq_run_loop(mpq* q);
void mpq_teardown(mpq* q, vumo_mpq_fini_f fini, void* arg);
void mpq_request_exit(mpq* q);
void mpq_add_waiter(mpq* q, mpq_waiter* w);
int mpq_wait_end(mpq_waiter* w);   // 0, or -ESRCH when the queue's thread died
// Waits for the end of queue qid, asking it to end first when ask_exit; -EINVAL, -EBUSY on
// the queue's own thread, -EPERM for a VUMO_MPQ_F_NO_DESTROY queue when honour_no_destroy,
// -ESRCH.
int mpq_await_end(vumo_mpq_t qid, bool ask_exit, bool honour_no_destroy);

// Timers: run the due ones (the number run), the wait until the next one (-1: none), and
// delete them all at teardown.
int mpq_run_timers(mpq* q);
int32_t mpq_timers_timeout(mpq* q);
void mpq_timers_destroy(mpq* q);

// A completion-port status that failed, as a negated system error (-20000 when the system
// cannot translate it).
int poll_status_error(uint32_t ntstatus);

// Queued calls: runs the calls queued when the batch began; the number run.
int mpq_run_batch(mpq* q);

// The main queue's end: called from its teardown.
void main_queue_ended(mpq* q);

}  // namespace vumo
