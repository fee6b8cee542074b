// Cross-queue calls: the submission path, the batch, dispatch with object binding and
// done-queue forwarding, and the per-call context.
//
// A producer reserves room by raising `queued`, takes a node and pushes it, all without a
// lock; the target's lock is taken only by producers that found the queue full and wait for
// room. The loop takes the whole list with one exchange and never takes the lock for it.
// `queued` is atomic because the room check, the backends and vumo_mpq_queued_count read it
// without the lock.
#include "kernel/mpq/call.h"

#include <stdlib.h>
#include <string.h>

#include <utility>

#include "base/err.h"
#include "base/id.h"
#include "os/ntoskrnl/kernel/mem/mem.h"
#include "os/ntoskrnl/kernel/time/time.h"

// A waiting caller's record, on its stack. The runner stores kSyncDone and wakes the address;
// the caller sleeps on the word itself, so a synchronous call costs no kernel object.
struct mpq_sync {
  int32_t state;  // kSyncWaiting until the call has run
  mpq* marked;    // the caller's queue, marked as waiting on the target; or null
};

struct mpq_call {
  mpq_call* next;
  vumo_ts_t queued_ts;
  mpq_sync* sync;            // the waiting caller, or null
  vumo::mpq_call_spec call;  // name and arguments in this allocation, or the waiting caller's
  uint32_t size;             // bytes of this allocation
};

namespace vumo {
namespace {

inline constexpr int32_t kSyncWaiting = 0;
inline constexpr int32_t kSyncDone = 0x99;

// Nodes up to this size (a header, a few words and a short name) go back to their queue
// after the run, for its producers to reuse, instead of to the process heap, whose lock the
// producers and the loop would otherwise share at every call.
inline constexpr size_t kSpareNodeSize = 128;
// The loop hands run nodes back in chains of this many, one exchange each.
inline constexpr int kSpareChain = 32;

// Changed only while no queue thread exists, so queue threads read it without ordering.
constinit std::atomic<vumo_perf_hook_f> g_perf_hook{nullptr};

constexpr size_t arg_bytes(uint32_t desc) {
  return (desc & kDataCall) ? desc & ~kDataCall : desc * sizeof(uintptr_t);
}

constexpr size_t round_up4(size_t n) { return (n + 3) & ~size_t{3}; }

size_t node_size(bool sync, const mpq_call_spec& call, size_t name_len) {
  size_t bytes = sizeof(mpq_call) + (sync ? 0 : round_up4(arg_bytes(call.desc))) + name_len;
  return bytes <= kSpareNodeSize ? kSpareNodeSize : bytes;
}

// The spare list's word: the head node in the low bits, a count of takes in the high bits.
// On x86 the head is the low half and the count the high one. On x64 the word has no room for
// a whole pointer beside a count, but it needs none: user-mode addresses lie below 2^47 and
// the heap aligns every block to 16 bytes, so the head's 43 significant bits go in the low
// bits and the count takes the other 21 (a taker would have to sleep through two million
// takes for the count to come round to the same value).
static_assert(std::atomic<uint64_t>::is_always_lock_free);
inline constexpr unsigned kSpareHeadShift = sizeof(void*) == 4 ? 0 : 4;
inline constexpr unsigned kSpareHeadBits = sizeof(void*) == 4 ? 32 : 47 - kSpareHeadShift;
inline constexpr uint64_t kSpareHeadMask = (uint64_t{1} << kSpareHeadBits) - 1;
constexpr uint64_t spare_word(mpq_call* head, uint32_t takes) {
  return uint64_t{takes} << kSpareHeadBits | reinterpret_cast<uintptr_t>(head) >> kSpareHeadShift;
}
mpq_call* spare_head(uint64_t word) {
  return reinterpret_cast<mpq_call*>(
      static_cast<uintptr_t>((word & kSpareHeadMask) << kSpareHeadShift));
}
uint32_t spare_takes(uint64_t word) { return static_cast<uint32_t>(word >> kSpareHeadBits); }

mpq_call* node_alloc(size_t size) {
  auto* c = static_cast<mpq_call*>(mem_alloc(size));
  if (!c) abort();  // no way to report it: the caller expects the call to run
  // A node that goes back to the spare list must fit the list's word.
  BUG_ON(spare_head(spare_word(c, 0)) != c);
  c->size = static_cast<uint32_t>(size);
  return c;
}

// Any producer, no lock. A taker reads the head and its next, then swaps in the next; another
// taker may meanwhile take that head, use it and see it given back with another next. The
// count of takes tells the two heads apart, so the swap fails then and is tried again. A
// spare node stays the queue's until its teardown, so the next read from a head taken
// meanwhile reads memory that is still there (a stale value the failing swap drops).
mpq_call* spare_take(mpq* q) {
  uint64_t word = q->spare_nodes.load(std::memory_order_acquire);
  for (;;) {
    mpq_call* c = spare_head(word);
    if (!c) return nullptr;
    mpq_call* next = std::atomic_ref(c->next).load(std::memory_order_relaxed);
    if (q->spare_nodes.compare_exchange_weak(word, spare_word(next, spare_takes(word) + 1),
                                             std::memory_order_acquire))
      return c;
  }
}

// On q's thread: the chain first..last goes back to q for reuse.
void spare_give(mpq* q, mpq_call* first, mpq_call* last) {
  uint64_t word = q->spare_nodes.load(std::memory_order_relaxed);
  do {
    last->next = spare_head(word);
  } while (!q->spare_nodes.compare_exchange_weak(word, spare_word(first, spare_takes(word)),
                                                 std::memory_order_release,
                                                 std::memory_order_relaxed));
}

void node_fill(mpq_call* c, mpq_sync* sync, const mpq_call_spec& call, size_t name_len) {
  c->next = nullptr;
  c->sync = sync;
  c->call = call;
  char* tail = reinterpret_cast<char*>(c + 1);
  if (!sync) {
    size_t copy = arg_bytes(call.desc);
    if (copy) memcpy(tail, call.args, copy);
    c->call.args = tail;
    tail += round_up4(copy);
  }
  c->call.name = call.name ? static_cast<char*>(memcpy(tail, call.name, name_len)) : nullptr;
}

// Reserves room for one call by raising `queued`: true when it was below the limit. Else the
// raise is taken back, and since a producer waiting for room may have seen the count
// raised and gone to sleep on it, the waiters look again; a caller that holds q's lock
// (`locked`) needs no such wake-up, as every waiter looks at the count under that lock.
bool take_room(mpq* q, bool locked) {
  if (q->queued.fetch_add(1) < q->max_queued) return true;
  q->queued.fetch_sub(1);
  if (!locked) {
    if (q->space_waiters.load() > 0) mpq_wake_space_waiters(q);
  }
  return false;
}

// Under q's lock, for a producer that found q full: 0 once room is reserved, or the error that
// ends the wait.
//
// The loop lowers `queued`, then peeks at `space_waiters` without the lock; a producer
// raises `space_waiters`, then reads `queued` again before it waits. Both are seq_cst, so
// at least one of them sees the other: either the loop signals (under the lock, which the
// producer releases only once it is listed on the condition) or the producer sees the room.
// A producer that took back a raise of its own wakes the waiters in the same way.
int wait_for_room(mpq* q, mpq* own) {
  while (!take_room(q, true)) {
    if (q->flags.load(std::memory_order_relaxed) & VUMO_MPQ_F_NONBLOCK) return -EAGAIN;
    if (own && own->exiting.load()) return -EINTR;
    if (q == own) return -EDEADLK;  // only this thread could make room
    q->space_waiters.fetch_add(1);
    if (q->queued.load() >= q->max_queued) os_cond_wait_ms(&q->space, &q->lock, -1);
    q->space_waiters.fetch_sub(1);
  }
  return 0;
}

// A node made for a call that was then refused: kept for this thread's next append, or
// freed.
void node_drop(mpq* own, mpq_call* c) {
  if (own && !own->own_spare && c->size == kSpareNodeSize)
    own->own_spare = c;
  else
    mem_free(c);
}

// Takes room for one call as `how` says: 0, or the error that refuses the call.
int take_room_for(mpq* q, mpq* own, Submit how) {
  switch (how) {
    case Submit::kForced:
      q->queued.fetch_add(1);
      return 0;
    case Submit::kReserved:
      return 0;
    case Submit::kIdle: {
      int32_t idle = 0;
      return q->queued.compare_exchange_strong(idle, 1) ? 0 : -EBUSY;
    }
    default:
      break;
  }
  if (take_room(q, false)) return 0;
  LockGuard guard(&q->lock);
  return wait_for_room(q, own);
}

// Appends the call and wakes q; with `sync` the caller then waits until it has run.
//
// The node is made first, in this thread's cache, and room is taken right before the push:
// a loop spinning on `queued` sees it raised only when the push follows at once, and takes
// the line from this core once rather than between the two. It may still look for a call
// that is being pushed (it finds the list empty and looks again, never sleeping while
// `queued` says a call is coming). The wake-up after the push reads `waiting` after the
// locked raise of `queued`, which is what the handshake of sleep.cc asks.
int append(mpq* q, mpq* own, Submit how, mpq_sync* sync, const mpq_call_spec& call) {
  const size_t name_len = call.name ? strlen(call.name) + 1 : 0;
  const size_t size = node_size(sync, call, name_len);
  mpq_call* c = nullptr;
  if (size <= kSpareNodeSize) {
    if (own && own->own_spare)
      std::swap(c, own->own_spare);
    else
      c = spare_take(q);
  }
  if (!c) c = node_alloc(size);
  node_fill(c, sync, call, name_len);
  if (int err = take_room_for(q, own, how)) {
    node_drop(own, c);
    return err;
  }
  // Stamped right before the push, after any wait for room: that wait is no queued time.
  c->queued_ts = tick_ms();
  c->next = q->calls.load(std::memory_order_relaxed);
  while (!q->calls.compare_exchange_weak(c->next, c, std::memory_order_release,
                                         std::memory_order_relaxed)) {
  }
  if (q != own) {
    q->ops->wake(q);  // the own thread is awake
    if (own) own->answer_due = true;
  }
  if (!sync) return 0;

  // No time limit: an appended call always runs, at the latest in the queue's teardown. A
  // short call is often done before a sleep could begin.
  std::atomic_ref<int32_t> state(sync->state);
  if (spin_until([&] { return state.load(std::memory_order_acquire) == kSyncDone; })) return 0;
  while (state.load(std::memory_order_acquire) != kSyncDone)
    os_addr_wait(&sync->state, kSyncWaiting, -1);
  return 0;
}

// Guards the decision of a caller that found a cycle of synchronous calls, so that of two
// queues calling each other at the same moment only one gives up.
constinit vumo_lock g_cycle_lock{};

// True when the synchronous calls that q waits on, followed queue by queue, lead back to
// own. Each hop is looked up by id: a queue that stopped waiting ends the chain.
bool waits_on(mpq* q, const mpq* own) {
  vumo_mpq_t next = q->sync_target.load();
  for (uint32_t hops = 0; next != kNoQueue && hops < kQueueTableMax; ++hops) {
    if (next == own->qid) return true;
    QueueRef hop(mpq_get(next));
    if (!hop) return false;
    next = hop->sync_target.load();
  }
  return false;
}

// Before a queue thread waits on q: -EDEADLK when q waits, directly or through others, on
// the caller's own queue, else 0 with the caller marked as waiting on q. A queue that waits
// on nobody costs one load here.
int sync_enter(mpq* q, mpq* own) {
  own->sync_target.store(q->qid);  // seq_cst: two callers of each other see one another
  if (q->sync_target.load() == kNoQueue) return 0;
  LockGuard guard(&g_cycle_lock);
  if (!waits_on(q, own)) return 0;
  own->sync_target.store(kNoQueue);
  return -EDEADLK;
}

// Appends the call and wakes q; with `sync` the caller then waits until it has run.
int enqueue(mpq* q, Submit how, mpq_sync* sync, const mpq_call_spec& call) {
  mpq* own = mpq_this();
  if (own && own->loop_ended && call.done_qid == own->qid) return -EPERM;
  const bool watched = sync && own && mpq_registered(own);
  if (watched) {
    if (int err = sync_enter(q, own)) return err;
    sync->marked = own;  // the runner ends the mark
  }
  int r = append(q, own, how, sync, call);
  // A call that was never appended leaves its mark to this thread; relaxed, since only this
  // thread stores anything but kNoQueue there.
  if (watched && r != 0) own->sync_target.store(kNoQueue, std::memory_order_relaxed);
  return r;
}

// A call addressed to the caller's own queue runs at once, nested in its own frame.
void run_in_place(mpq* q, const mpq_call_spec& call) {
  vumo_ts_t now = tick_ms();
  call_frame frame{};
  frame.pos = q->cur_frame->pos;
  call_frame* outer = q->cur_frame;
  q->cur_frame = &frame;
  mpq_dispatch(q, call, &now);
  mpq_frame_end(&frame);
  q->cur_frame = outer;
}

// What a batch hands back for the calls it has run: their nodes, to their queue, and their
// count, taken off `queued`. Both go in chunks of kSpareChain calls and at the batch's end,
// not call by call: each is a locked write on a cache line the producers write at every call,
// and a transfer of that line between two cores for every call run costs more than the run.
//
// Room for producers comes with the count: the loop lowers `queued`, then peeks at
// `space_waiters` (see wait_for_room for why that suffices), so a producer waiting for room
// waits at most a chunk longer. Between batches `queued` is exact, which is what the backend
// reads before it sleeps.
struct RunCalls {
  mpq_call* first = nullptr;
  mpq_call* last = nullptr;
  int count = 0;

  void add(mpq* q, mpq_call* c) {
    if (c->size != kSpareNodeSize) {
      mem_free(c);
    } else {
      // The latest node stays this thread's, for its next append: its lines are still in
      // this core's cache, where a node from the target's list was last written by the
      // target's thread. In a hand-off back and forth one node goes round, each side
      // writing what it has just read.
      std::swap(c, q->own_spare);
      if (c) {
        c->next = first;
        first = c;
        if (!last) last = c;
      }
    }
    if (++count == kSpareChain) flush(q);
  }
  void flush(mpq* q) {
    if (first) spare_give(q, first, last);
    first = last = nullptr;
    if (!count) return;
    q->queued.fetch_sub(count);
    count = 0;
    if (q->space_waiters.load() > 0) mpq_wake_space_waiters(q);
  }
};

enum class Family { kQueue, kCall, kRun };

// The front end of the twelve exported forms.
int front(Family family, vumo_mpq_t qid, const mpq_call_spec& call) {
  if (family == Family::kQueue) {
    QueueRef q(mpq_get(qid));
    if (!q) return -EINVAL;
    return mpq_submit(q.get(), Submit::kQueue, call);
  }
  ThisQueueRef q(mpq_get_this(qid));
  if (!q) return -EINVAL;
  if (family == Family::kCall) return mpq_submit(q.get(), call_mode(q.get()), call);
  // A run in place only when the caller named its own queue by id; VUMO_MPQ_THIS appends.
  mpq* self = mpq_this();
  return mpq_submit(q.get(), self && qid == self->qid ? Submit::kInPlace : Submit::kQueue, call);
}

int front_argv(Family family, vumo_mpq_t qid, vumo_mpq_t done_qid, vumo_ref_t ref, const char* name,
               vumo_argv_f f, uintptr_t argc, const uintptr_t* argv) {
  return errno_result(front(family, qid, {done_qid, ref, name, f, argv_desc(argc), argv}));
}

int front_args(Family family, vumo_mpq_t qid, vumo_mpq_t done_qid, vumo_ref_t ref, const char* name,
               vumo_argv_f f, uintptr_t argc, va_list args) {
  // More words than a call takes are not copied; the submission refuses them once the target
  // has been looked up.
  CopiedWords w(argc, args);
  return front_argv(family, qid, done_qid, ref, name, f, argc, w.words());
}

int front_data(Family family, vumo_mpq_t qid, vumo_mpq_t done_qid, vumo_ref_t ref, const char* name,
               vumo_argv_f f, size_t len, const void* data) {
  return errno_result(front(family, qid, {done_qid, ref, name, f, data_desc(len), data}));
}

}  // namespace

void mpq_calls_init() { os_lock_init(&g_cycle_lock); }

CopiedWords::CopiedWords(uintptr_t argc, va_list args, uintptr_t limit) : count_(argc) {
  if (argc > limit) {
    error_ = -E2BIG;
    return;
  }
  if (argc > kMaxArgs) {
    words_ = static_cast<uintptr_t*>(mem_calloc(argc, sizeof(uintptr_t)));
    if (!words_) {
      words_ = local_;
      error_ = -ENOMEM;
      return;
    }
  }
  for (uintptr_t i = 0; i < argc; ++i) words_[i] = va_arg(args, uintptr_t);
}

CopiedWords::~CopiedWords() {
  if (words_ != local_) mem_free(words_);
}

int mpq_check_limits(uint32_t desc) {
  if (desc & kDataCall) return (desc & ~kDataCall) > kMaxData ? -EMSGSIZE : 0;
  return desc > kMaxArgs ? -E2BIG : 0;
}

int mpq_submit(mpq* q, Submit how, const mpq_call_spec& call) {
  if (how != Submit::kForced) {
    if (int err = mpq_check_limits(call.desc)) return err;
  }
  switch (how) {
    case Submit::kInPlace:
      run_in_place(q, call);
      return 0;
    case Submit::kWait: {
      mpq_sync waiter{kSyncWaiting, nullptr};
      return enqueue(q, Submit::kWait, &waiter, call);
    }
    case Submit::kQueue:
    case Submit::kForced:
    case Submit::kReserved:
    case Submit::kIdle:
      return enqueue(q, how, nullptr, call);
  }
  return -EINVAL;
}

int mpq_request_on(mpq* q, const char* name, vumo_argv_f body, uintptr_t nwords, uintptr_t* words) {
  int result = -EINVAL;
  words[0] = reinterpret_cast<uintptr_t>(&result);
  if (int err = mpq_call_argv_on(q, kNoRef, name, body, nwords, words)) return err;
  return result;
}

int mpq_queue_argv_forced_id(vumo_mpq_t qid, vumo_mpq_t done_qid, vumo_ref_t ref, const char* name,
                             vumo_argv_f f, uintptr_t argc, const uintptr_t* argv) {
  QueueRef q(mpq_get(qid));
  if (!q) return -ESRCH;
  mpq_queue_argv_forced(q.get(), done_qid, ref, name, f, argc, argv);
  return 0;
}

int mpq_run_batch(mpq* q) {
  mpq_progress(q);
  // An unlocked peek: a call appended right after it is taken by the next batch, and the
  // appender's wake-up makes sure there is one.
  if (!q->calls.load(std::memory_order_relaxed)) return 0;
  // Newest first as pushed: turned around, oldest first.
  mpq_call* c = nullptr;
  for (mpq_call* n = q->calls.exchange(nullptr, std::memory_order_acquire); n;) {
    mpq_call* next = n->next;
    n->next = c;
    c = n;
    n = next;
  }
  RunCalls run;
  int n = 0;
  while (c) {
    mpq_call* next = c->next;
    mpq_sync* sync = c->sync;
    mpq_dispatch(q, c->call, &c->queued_ts);
    mpq_frame_end(q->cur_frame);
    run.add(q, c);
    if (sync) {
      // A caller that waited sees its call counted out when it returns.
      run.flush(q);
      q->answer_due = true;
      // The caller waits on nobody once its call has run, not only once its thread runs
      // again: a call from here back to it must not read the old mark as a cycle. Stored
      // before the state, which frees the caller to mark itself anew.
      if (sync->marked) sync->marked->sync_target.store(kNoQueue);
      // The record lives on the caller's stack until it sees the state change; the wake-up
      // names only its address.
      std::atomic_ref(sync->state).store(kSyncDone, std::memory_order_release);
      os_addr_wake_one(&sync->state);
    }
    mpq_progress(q);
    ++n;
    c = next;
  }
  run.flush(q);
  return n;
}

void mpq_spare_nodes_free(mpq* q) {
  mem_free(q->own_spare);
  q->own_spare = nullptr;
  for (mpq_call* c = spare_head(q->spare_nodes.exchange(0)); c;) {
    mpq_call* next = c->next;
    mem_free(c);
    c = next;
  }
}

namespace {

// Runs the function with the per-call context set and the performance hook around it.
void invoke(mpq* q, vumo_mpq_t done_qid, vumo_refobj_t robj, const char* name, vumo_argv_f f,
            const vumo_ts_t* queued_ts, uint32_t desc, void* args) {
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

}  // namespace

void mpq_dispatch(mpq* q, const mpq_call_spec& call, const vumo_ts_t* queued_ts) {
  vumo_refobj_t robj = id_slot(call.ref) >= 0 ? g_mpq_hooks.bind(call.ref) : nullptr;
  invoke(q, call.done_qid, robj, call.name, call.f, queued_ts, call.desc,
         const_cast<void*>(call.args));
  if (robj && robj != VUMO_INVALID_REFOBJ) g_mpq_hooks.unbind(robj);
  if (id_slot(call.done_qid) < 0 || robj == VUMO_INVALID_REFOBJ) return;
  mpq_forward_done(q, call, queued_ts);
}

void mpq_forward_done(mpq* q, const mpq_call_spec& call, const vumo_ts_t* queued_ts) {
  if (QueueRef done{mpq_get(call.done_qid)}) {
    mpq_submit(done.get(), Submit::kForced,
               {kNoQueue, call.ref, call.name, call.f, call.desc, call.args});
  } else {
    // The done queue has ended: the second run happens here, as a free-only call.
    invoke(q, kNoQueue, VUMO_INVALID_REFOBJ, call.name, call.f, queued_ts, call.desc,
           const_cast<void*>(call.args));
  }
}

bool mpq_running_refobj(vumo_refobj_t robj) {
  if (!robj || robj == VUMO_INVALID_REFOBJ) return false;
  mpq* q = mpq_this();
  for (running_obj* r = q ? q->running_objs : nullptr; r; r = r->next)
    if (r->robj == robj) return true;
  return false;
}

vumo_perf_hook_f perf_hook() { return g_perf_hook.load(std::memory_order_relaxed); }

void perf_hook_store(vumo_perf_hook_f hook) { g_perf_hook.store(hook, std::memory_order_release); }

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

VUMO_API int __cdecl vumo_mpq_call(vumo_mpq_t qid, vumo_ref_t ref, const char* name, vumo_argv_f f,
                                   uintptr_t argc, ...) {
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

VUMO_API int __cdecl vumo_mpq_run(vumo_mpq_t qid, vumo_ref_t ref, const char* name, vumo_argv_f f,
                                  uintptr_t argc, ...) {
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
  q->calls_run.store(q->calls_run.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
  return n;
}

}  // extern "C"
