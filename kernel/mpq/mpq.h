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
//
// The modules built on queues (timers, reference objects, call frames, pools, descriptors)
// are known here only as the records a queue embeds for them and as the hooks they fill at
// start-up; this module includes none of them.
#pragma once

#include <atomic>
#include <stdint.h>

#include "base/list.h"
#include "base/ref.h"
#include "lib/rbtree/rbtree.h"
#include "os/ntoskrnl/kernel/event/event.h"
#include "os/ntoskrnl/kernel/thread/thread.h"
#include "os/ntoskrnl/kernel/time/time.h"
#include "vumo.h"

struct mpq;
struct mpq_call;
struct mpq_timer;
struct wait_group;

// One per callback level on a queue thread: the continuations of the work started from that
// level. The queue record holds the base frame; a call run in place pushes one on its
// caller's stack. What the fields mean belongs to kernel/frame, which fills them.
struct call_frame {
  uintptr_t pos;        // base frame: the address of a variable near the thread's stack base
  list_link* prepared;  // prepared list head, allocated on the first prepare, or null
  uint32_t fail_pos;    // position of the first prepared function that failed, or 0
  int32_t exec_result;  // result of the last chained exec made in this frame
  wait_group* group;    // the frame's wait group, or null
  uint32_t prepare_count;
  uint32_t exec_count;
};

inline constexpr size_t kCacheLine = 64;

// One per call running on a thread, innermost first, on that thread's stack.
struct running_obj {
  vumo_refobj_t robj;
  running_obj* next;
};

// The poll backend: the part of a queue that sleeps.
struct mpq_ops {
  int (*init)(mpq* q);              // prepare the backend area; 0 or -errno
  void (*fini)(mpq* q);             // release it
  int (*wait)(mpq* q, int32_t ms);  // sleep at most ms (negative: no limit); >= 0
  void (*wake)(mpq* q);             // from another thread: end a wait soon
};

// Completion-port backend area.
struct mpq_iocp {
  void* port;                    // the queue's completion port
  std::atomic<int32_t> pending;  // wake-up packets posted and not yet taken (shared)
  list_link fds;                 // descriptor records on this queue, oldest first
  uint32_t fd_count;             // records on the list
  uint64_t io_completions;
  uint64_t delivered;  // entries handed to the descriptor layer
  // Overlapped operations of this queue's descriptors posted and not yet completed:
  // changed by the own thread only, read by others for the resource counts.
  std::atomic<uint32_t> pending_io;
  uint32_t associated;  // handles ever associated with the port
  // Completions of operations that finished at once, held by the descriptor layer for the
  // next wait to run without a packet (own thread); and whether the last wait that did not
  // sleep left the port alone.
  uint32_t held;
  bool port_passed;
};

// Lives on the stack of a thread waiting for a queue to end.
struct mpq_waiter {
  mpq_waiter* next;
  void* thread;  // the queue's thread handle, tested only under `lock` before release
  vumo_lock lock;
  vumo_cond cond;
  int32_t state;  // kWaiterWaiting, then kWaiterEnded
};

struct mpq {
  char* name;
  const mpq_ops* ops;
  vumo_mpq_t qid;  // VUMO_MPQ_THIS until entered in the table
  uint32_t tid;
  void* thread;  // at least SYNCHRONIZE | QUERY_INFORMATION | GET_CONTEXT
  union backend_area {
    backend_area() {}
    mpq_iocp iocp;
    void* event;  // the event backend's auto-reset event
  } backend;
  // Where the thread sleeps, or is about to: kAwake, kAsleepOnWord or kAsleepInSystem. Armed
  // by the own thread around a backend wait, claimed back to kAwake by the producer that
  // wakes it (shared; the handshake is in sleep.cc).
  std::atomic<int32_t> waiting;
  std::atomic<int32_t> exiting;  // set once the queue was asked to end (shared)
  int32_t loop_ended;
  std::atomic<uint32_t> flags;  // written under lock; read without it
  int32_t max_queued;
  // The queue's NAT64 prefix (12 bytes) or null: read and changed only on the queue's own
  // thread by net/addr, whose teardown step frees it.
  void* ipv6_prefix;
  vumo_lock lock;                      // appends, the flags, the waiter list
  vumo_cond space;                     // producers waiting for room
  std::atomic<int32_t> space_waiters;  // changed under lock; the loop peeks without it
  // Appended calls, newest first: producers push with a compare-exchange, the loop takes the
  // whole list with one exchange; neither takes `lock` for it.
  std::atomic<mpq_call*> calls;
  // Run nodes handed back for producers to reuse: the head in the low half, a count of takes
  // in the high half (see spare_take in call.cc).
  std::atomic<uint64_t> spare_nodes;
  // Calls queued and not yet finished, and room reserved for calls about to be (shared).
  std::atomic<int32_t> queued;
  // 1 for the own thread + one per lookup in progress (shared). Every lookup writes it, so it
  // sits with the words producers write at every call, off the line of the read-mostly words
  // at the top that the loop reads at every turn.
  std::atomic<int32_t> refs;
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
  // Set when this thread released a caller that waited for its call, or appended a call to
  // another queue: an answer (the caller's next call, a reply) is likely to come at once, so
  // the next idle spin looks for it without pause (own thread only).
  bool answer_due;
  // The node of a call this thread ran last, kept for its next append to another queue
  // instead of going back to the shared list (own thread only; see RunCalls in call.cc).
  mpq_call* own_spare;
  // Statistics, written by the own thread; 64-bit words that other threads read are atomic.
  std::atomic<uint64_t> calls_run;
  std::atomic<uint64_t> timers_fired;
  uint64_t wait_start, wait_end;  // microsecond ticks around the last backend wait
  std::atomic<uint64_t> busy_time, wait_time;
  // Stall detection: the own thread stamps its progress, the watchdog reads it and keeps the
  // other two.
  std::atomic<uint32_t> progress;  // low 32 bits of the ms tick at the last unit of work
  uint32_t stall_seen, stall_cycles;
  // The queue this thread waits on in a synchronous call, -1 when none; read by callers
  // looking for a cycle of synchronous calls.
  std::atomic<vumo_mpq_t> sync_target;
  // Timers: every timer of the queue, and the scheduled ones by expiry.
  list_link timers;  // circular, through mpq_timer::link
  uint32_t timer_count;
  vumo_rb_root_t timer_tree;  // the scheduled ones; kernel/timer descends it by expiry
  mpq_timer* timer_first;     // the earliest scheduled timer, or null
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

// Falling asleep and being woken, the same for every backend (sleep.cc gives the proof that
// no wake-up is lost). The sleeper says in `waiting` where it sleeps, so that the producer
// that wakes it wakes it there.
inline constexpr int32_t kAwake = 0;
inline constexpr int32_t kAsleepOnWord = 1;    // an address wait on `waiting` itself
inline constexpr int32_t kAsleepInSystem = 2;  // the backend's kernel object (port or event)
// On q's thread, right before it sleeps in mode `how`: true when it may sleep. False when a
// call is queued (q is awake again) or q is ending (`waiting` stays set: it sleeps no more).
bool mpq_sleep_arm(mpq* q, int32_t how);
// On q's thread, after an armed kAsleepOnWord: sleeps until a producer claims the wake-up or
// ms ran out (negative: no limit).
void mpq_sleep_on_word(mpq* q, int32_t ms);
// On q's thread, once back from the wait (or when it did not sleep).
inline void mpq_sleep_disarm(mpq* q) {
  // Relaxed: only the own thread arms, and a producer that claims after this store finds
  // kAwake, which is true.
  q->waiting.store(kAwake, std::memory_order_relaxed);
}
// For a producer, right after it raised `queued` or set `exiting` with a seq_cst write: the
// mode q sleeps in, which this
// caller has claimed and now wakes, or kAwake when there is nothing to wake. A claimed
// kAsleepOnWord is ended by mpq_wake_word; kAsleepInSystem by the backend itself.
int32_t mpq_wake_claim(mpq* q);
void mpq_wake_word(mpq* q);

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

// The thread's progress, for stall detection: it counts in seconds, so the coarse clock
// (no system call) is fine enough.
inline void mpq_progress(mpq* q) {
  q->progress.store(static_cast<uint32_t>(tick_ms_coarse()), std::memory_order_relaxed);
}

// An overlapped operation of one of q's descriptors was posted, or has completed; on q's
// thread, so a plain read-modify-write suffices.
inline void mpq_io_started(mpq* q) {
  auto& n = q->backend.iocp.pending_io;
  n.store(n.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}
inline void mpq_io_ended(mpq* q) {
  auto& n = q->backend.iocp.pending_io;
  n.store(n.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
}

// The queue table.
void mpq_table_init();
int mpq_register(mpq* q);     // 0 or -ENOMEM / -EOVERFLOW; sets q->qid
void mpq_unlist(mpq* q);      // the id stops resolving
void mpq_unregister(mpq* q);  // the slot may be reused
bool mpq_registered(const mpq* q);
// The counts kept with the table, changed under its write lock.
struct mpq_table_counts {
  uint32_t registered;     // queues in the table
  uint32_t stall_watched;  // of them, those without VUMO_MPQ_F_NO_STALL
};
// For modules that walk the registered queues: the table's lock, and a walk in slot order
// with the lock held by the caller (for reading at least).
vumo_rwlock* mpq_table_lock();
mpq_table_counts mpq_table_counts_locked();
void mpq_table_visit_locked(void (*visit)(mpq* q, void* ctx), void* ctx);
// Calls appended to registered queues and not yet finished, and overlapped operations of
// their descriptors not yet completed.
uint32_t mpq_queued_total();
uint32_t mpq_pending_io_total();
// Logs every registered queue, by name: what is left at the process's end.
void mpq_report_live();

// Creation. mpq_thread_create returns the record of a running queue and its id in *qid_out,
// or null with errno. The record may end and be freed at any time unless the caller knows
// better (an unlisted queue that only ends when asked): others keep the id.
mpq* mpq_record_create(const char* name, uint32_t flags, int32_t max_queued);
mpq* mpq_thread_create(uint32_t flags, unsigned priority, int32_t max_queued, const char* name,
                       vumo_mpq_init_f init, vumo_mpq_fini_f fini, void* arg, vumo_mpq_t* qid_out);
void mpq_record_destroy(mpq* q);  // the last step of teardown
uint32_t mpq_record_count();      // queue records alive, the library's own included
mpq* mpq_this_or_adopt();

// The loop and the end of a queue.
void mpq_run_loop(mpq* q);
void mpq_teardown(mpq* q, vumo_mpq_fini_f fini, void* arg);
void mpq_request_exit(mpq* q);
// Producers blocked for room in q: one waiter is signalled, several are broadcast to (all
// look again: a condition's signal goes to a waiter not woken before, and the room made may
// be for many).
void mpq_wake_space_waiters(mpq* q);
void mpq_add_waiter(mpq* q, mpq_waiter* w);
int mpq_wait_end(mpq_waiter* w);  // 0, or -ESRCH when the queue's thread died
// Waits for the end of queue qid, asking it to end first when ask_exit; -EINVAL, -EBUSY on
// the queue's own thread, -EPERM for a VUMO_MPQ_F_NO_DESTROY queue when honour_no_destroy,
// -ESRCH.
int mpq_await_end(vumo_mpq_t qid, bool ask_exit, bool honour_no_destroy);

// Queued calls: runs the calls queued when the batch began; the number run.
int mpq_run_batch(mpq* q);

// The main queue's end: called from its teardown.
void main_queue_ended(mpq* q);

// Where the queue layer calls up into the modules built on it. Each module fills its
// entries in its start-up step, from the library constructor, before any queue exists, so
// queue threads read them without ordering.
struct mpq_hooks {
  // Timers: run q's due timers (the number run); the time until the next one in ms (-1:
  // none). Called only while q has a scheduled timer.
  int (*run_timers)(mpq* q);
  int32_t (*timers_timeout)(mpq* q);
  // A call bound to object ref: the object for its run (held, and read-locked unless it
  // asks for no call lock), or VUMO_INVALID_REFOBJ when it is gone; unbind undoes bind.
  vumo_refobj_t (*bind)(vumo_ref_t ref);
  void (*unbind)(vumo_refobj_t robj);
  // What a frame still holds after a callback: prepared functions, a wait group.
  void (*frame_drop)(call_frame* frame);
  // The main queue has ended.
  void (*main_ended)();
  // The table's counts changed from `before` to `after`; under the table's write lock.
  void (*table_changed)(mpq_table_counts before, mpq_table_counts after);
  // An I/O queue's completion that is not a wake-up: its key, overlapped block, byte count
  // and status (the NTSTATUS from the block's first word), on q's thread.
  void (*io_complete)(mpq* q, uintptr_t key, void* overlapped, uint32_t bytes, uint32_t ntstatus);
  // Runs the completions held for q (io.held of them), each as io_complete would; on q's
  // thread, from its wait.
  void (*io_run_held)(mpq* q);
};
extern constinit mpq_hooks g_mpq_hooks;

// A module's step of every queue's teardown, run on the ending queue's thread after its
// fini, before its backend closes, in the order the steps were added (from the library
// constructor, at most kMaxTeardownSteps).
inline constexpr int kMaxTeardownSteps = 8;
void mpq_add_teardown_step(void (*step)(mpq* q));
void mpq_run_teardown_steps(mpq* q);

// Clears a frame for the next callback; what it still holds goes first.
inline void frame_clear(call_frame* frame) {
  frame->fail_pos = 0;
  frame->exec_result = 0;
  frame->prepare_count = 0;
  frame->exec_count = 0;
}
inline void mpq_frame_end(call_frame* frame) {
  if (frame->prepared || frame->group) g_mpq_hooks.frame_drop(frame);
  frame_clear(frame);
}

}  // namespace vumo
