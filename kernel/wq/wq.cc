// Work queues: reference objects holding a bounded FIFO of items that run one after another
// on one queue, their own or a GENP queue borrowed while process calls are on their way.
//
// Ownership and locks. The work-queue lock guards the list, the counters, the limit, the
// numbers, the queue field, the borrow count and the running item; item functions run
// without it and no append is made under it. The object's read lock is taken before it, and
// given back before the process call is handed over: that call is bound to the work queue
// and takes the read lock itself (in place, too), which a destroy waiting for the write lock
// would otherwise keep it from getting.
//
// An item holds two references: the adding call's and the list's. A process call takes
// items from the list under the lock, so with two queues draining one list (an old borrowed
// one and a new one) each item still runs once. The borrow count counts process calls on
// their way, so that a clear, which leaves their calls nothing to run, still lets the
// binding go.
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <new>

#include "base/err.h"
#include "base/id.h"
#include "base/list.h"
#include "kernel/mpq/call.h"
#include "kernel/mpqp/mpqp.h"
#include "kernel/refobj/refobj.h"
#include "os/ntoskrnl/kernel/mem/mem.h"
#include "os/ntoskrnl/kernel/thread/thread.h"
#include "os/ntoskrnl/kernel/time/time.h"

struct wq_item {
  list_link link;  // points at itself while not in the list
  char* name;
  vumo_queue_item_f f;
  vumo_ts_t queued_ts;
  std::atomic<int32_t> refs;
  uint32_t seq;
  uint32_t argc;
  uintptr_t argv[];
};

struct workq {
  vumo_refobj base;
  uint32_t flags;    // kWqOwnQueue
  vumo_mpq_t queue;  // own queue, borrowed queue, or -1
  int32_t borrow;    // process calls queued to the borrowed queue and not yet finished
  vumo_lock lock;
  uint32_t max_items;
  list_link items;  // oldest first
  uint32_t count;
  uint32_t next_seq;
  wq_item* current;  // the item whose function runs, or null
};

namespace vumo {
namespace {

inline constexpr uint32_t kWqOwnQueue = 1u << 31;
inline constexpr uint32_t kWqNoLimit = 0xFFFFFFFFu;
inline constexpr const char* kProcessName = "__queue_process";

bool own_queue(const workq* w) { return w->flags & kWqOwnQueue; }

// The call's item, or a newer one: numbers are compared by signed difference, across the wrap.
bool seq_reached(uint32_t seq, uint32_t target) { return static_cast<int32_t>(seq - target) >= 0; }

wq_item* item_of(list_link* l) { return reinterpret_cast<wq_item*>(l); }

void item_put(wq_item* it) {
  if (it->refs.fetch_sub(1) != 1) return;
  mem_free(it->name);
  mem_free(it);
}

wq_item* pop(workq* w) {
  if (dlist_empty(&w->items)) return nullptr;
  wq_item* it = item_of(w->items.next);
  dlist_unlink(&it->link);
  dlist_init(&it->link);
  --w->count;
  return it;
}

// Runs the item with the running item set for vumo_queue_run_func_arg.
void run_item(workq* w, vumo_refobj_t robj, wq_item* it, int status) {
  wq_item* prev;
  {
    LockGuard guard(&w->lock);
    prev = w->current;
    w->current = it;
  }
  perf_run(it->name, robj == VUMO_INVALID_REFOBJ, static_cast<uint32_t>(it->queued_ts),
           [&] { it->f(robj, status, &it->queued_ts, it->argc, it->argv); });
  LockGuard guard(&w->lock);
  w->current = prev;
}

int __cdecl wq_init(vumo_refobj* obj, void* arg, vumo_ref_dtor_f dtor, int no_call_lock,
                    int recursive, int destroy_wait, va_list extra) {
  refobj_base_init(obj, arg, dtor, no_call_lock, recursive, destroy_wait);
  workq* w = reinterpret_cast<workq*>(obj);
  const vumo_mpq_t qid = va_arg(extra, vumo_mpq_t);
  const bool own = id_slot(qid) >= 0;
  w->flags = own ? kWqOwnQueue : 0;
  w->queue = own ? qid : kNoQueue;
  w->borrow = 0;
  os_lock_init(&w->lock);
  w->max_items = kWqNoLimit;
  dlist_init(&w->items);
  w->count = 0;
  w->next_seq = 0;
  w->current = nullptr;
  return 0;
}

void __cdecl wq_fini(vumo_refobj* obj) {
  workq* w = reinterpret_cast<workq*>(obj);
  while (wq_item* it = pop(w)) {
    run_item(w, VUMO_INVALID_REFOBJ, it, 1);
    item_put(it);
  }
  os_lock_fini(&w->lock);
  refobj_base_fini(obj);
}

constinit const refobj_class kWqClass = {
    .size = sizeof(workq),
    .init = wq_init,
    .fini = wq_fini,
};

workq* wq_get(vumo_queue_t id) { return refobj_get_as<workq>(id, &kWqClass); }
void wq_put(workq* w) { refobj_put(&w->base); }
using WqRef = HeldRef<workq, wq_put>;

void release_borrow(workq* w) {
  if (own_queue(w)) return;
  LockGuard guard(&w->lock);
  if (--w->borrow == 0) w->queue = kNoQueue;
}

// One word in call mode: the number of the caller's item; the call stops once that item
// (or a newer one) has run. Without words it drains the list.
void __cdecl process(const vumo_ts_t*, vumo_refobj_t robj, uintptr_t argc, uintptr_t argv[]) {
  if (robj == VUMO_INVALID_REFOBJ) return;  // the fini cancelled the items
  workq* w = reinterpret_cast<workq*>(robj);
  mpq* q = mpq_this();
  for (;;) {
    wq_item* it;
    {
      LockGuard guard(&w->lock);
      it = pop(w);
    }
    if (!it) break;
    run_item(w, robj, it, 0);
    mpq_frame_end(q->cur_frame);
    const bool reached = argc && seq_reached(it->seq, static_cast<uint32_t>(argv[0]));
    item_put(it);
    // Each item is a unit of work: one call that runs many is no stall.
    mpq_progress(q);
    if (reached) break;
  }
  release_borrow(w);
}

enum class Mode { kAdd, kCall, kRun };

int wq_add(Mode mode, vumo_queue_t id, const char* name, vumo_queue_item_f f, uintptr_t argc,
           const uintptr_t* argv) {
  WqRef w(wq_get(id));
  if (!w || !f) return -EINVAL;
  if (refobj_rdlock(&w->base) < 0) return -EINVAL;
  if (argc > (SIZE_MAX - sizeof(wq_item)) / sizeof(uintptr_t)) {
    refobj_rdunlock(&w->base);
    return -E2BIG;
  }
  auto* it = static_cast<wq_item*>(mem_alloc(sizeof(wq_item) + argc * sizeof(uintptr_t)));
  if (!it) abort();  // an item that cannot be kept
  dlist_init(&it->link);
  it->name = name ? mem_strdup(name) : nullptr;
  if (name && !it->name) abort();
  it->f = f;
  new (&it->refs) std::atomic<int32_t>(1);
  it->argc = static_cast<uint32_t>(argc);
  if (argc) memcpy(it->argv, argv, argc * sizeof(uintptr_t));

  vumo_mpq_t qid = kNoQueue;
  bool picked = false;
  int r = 0;
  {
    LockGuard guard(&w->lock);
    if (w->count < w->max_items) {
      it->refs.fetch_add(1);
      dlist_link_tail(&w->items, &it->link);
      ++w->count;
      it->queued_ts = tick_ms();
      it->seq = w->next_seq++;
      if (id_slot(w->queue) < 0) {
        w->queue = genp_pick_queue();
        if (id_slot(w->queue) < 0) abort();  // no GENP queue: the item could never run
        picked = true;
      }
      qid = w->queue;
      if (!own_queue(w.get())) ++w->borrow;
    } else {
      r = -EAGAIN;
    }
  }
  refobj_rdunlock(&w->base);  // the process call takes it itself
  if (r == 0) {
    const uintptr_t word = it->seq;
    r = -EINVAL;
    if (ThisQueueRef q{mpq_get_this(qid)}) {
      const bool wait = mode == Mode::kCall || (mode == Mode::kRun && q.get() == mpq_this());
      const Submit how = wait ? call_mode(q.get()) : Submit::kQueue;
      r = mpq_submit(q.get(), how, {kNoQueue, id, kProcessName, process, wait ? 1u : 0u, &word});
    }
    if (picked) genp_unpick_queue(qid);
    if (r < 0) {
      release_borrow(w.get());
      LockGuard guard(&w->lock);
      if (it->link.next != &it->link) {
        dlist_unlink(&it->link);
        dlist_init(&it->link);
        --w->count;
        item_put(it);  // the list's
      } else {
        r = 0;  // a process call already took it: it ran
      }
    }
  }
  item_put(it);  // the adding call's
  return r;
}

int wq_add_args(Mode mode, vumo_queue_t id, const char* name, vumo_queue_item_f f, uintptr_t argc,
                va_list args) {
  CopiedWords w(argc, args);
  if (w.error()) return w.error();
  return wq_add(mode, id, name, f, argc, w.words());
}

int wq_clear(vumo_queue_t id) {
  WqRef w(wq_get(id));
  if (!w) return -EINVAL;
  if (refobj_rdlock(&w->base) < 0) return -EINVAL;
  list_link all;
  dlist_init(&all);
  uint32_t n;
  {
    LockGuard guard(&w->lock);
    dlist_splice_tail(&all, &w->items);
    n = w->count;
    w->count = 0;
  }
  refobj_rdunlock(&w->base);
  while (!dlist_empty(&all)) {
    wq_item* it = item_of(all.next);
    dlist_unlink(&it->link);
    dlist_init(&it->link);
    run_item(w.get(), &w->base, it, 1);
    item_put(it);
  }
  return static_cast<int>(n);
}

int wq_count(vumo_queue_t id) {
  WqRef w(wq_get(id));
  if (!w) return -EINVAL;
  LockGuard guard(&w->lock);
  return static_cast<int>(w->count);
}

int wq_set_max(vumo_queue_t id, unsigned max) {
  WqRef w(wq_get(id));
  if (!w || max == 0) return -EINVAL;
  LockGuard guard(&w->lock);
  w->max_items = max;
  return 0;
}

int wq_run_func_arg(vumo_queue_t id, unsigned index, uintptr_t* out) {
  mpq* q = mpq_this();
  if (!q) return -EINVAL;
  WqRef w(wq_get(id));
  if (!w) return -EINVAL;
  LockGuard guard(&w->lock);
  if (q->qid != w->queue || !w->current) return -EPERM;
  if (index >= w->current->argc) return -ENOENT;
  if (out) *out = w->current->argv[index];
  return 0;
}

}  // namespace
}  // namespace vumo

using namespace vumo;

extern "C" {

VUMO_API vumo_queue_t __cdecl vumo_queue_create(void* arg, vumo_ref_dtor_f dtor, vumo_mpq_t qid) {
  vumo_refobj* obj = refobj_create(&kWqClass, arg, dtor, 0, 1, 1, qid);
  if (is_err(obj)) return errno_result(ptr_err(obj));
  return obj->id;
}

VUMO_API int __cdecl vumo_queue_add_argv(vumo_queue_t wq, const char* name, vumo_queue_item_f f,
                                         uintptr_t argc, const uintptr_t* argv) {
  return errno_result(wq_add(Mode::kAdd, wq, name, f, argc, argv));
}

VUMO_API int __cdecl vumo_queue_add_args(vumo_queue_t wq, const char* name, vumo_queue_item_f f,
                                         uintptr_t argc, va_list args) {
  return errno_result(wq_add_args(Mode::kAdd, wq, name, f, argc, args));
}

VUMO_API int __cdecl vumo_queue_add(vumo_queue_t wq, const char* name, vumo_queue_item_f f,
                                    uintptr_t argc, ...) {
  va_list args;
  va_start(args, argc);
  int r = wq_add_args(Mode::kAdd, wq, name, f, argc, args);
  va_end(args);
  return errno_result(r);
}

VUMO_API int __cdecl vumo_queue_call_argv(vumo_queue_t wq, const char* name, vumo_queue_item_f f,
                                          uintptr_t argc, const uintptr_t* argv) {
  return errno_result(wq_add(Mode::kCall, wq, name, f, argc, argv));
}

VUMO_API int __cdecl vumo_queue_call_args(vumo_queue_t wq, const char* name, vumo_queue_item_f f,
                                          uintptr_t argc, va_list args) {
  return errno_result(wq_add_args(Mode::kCall, wq, name, f, argc, args));
}

VUMO_API int __cdecl vumo_queue_call(vumo_queue_t wq, const char* name, vumo_queue_item_f f,
                                     uintptr_t argc, ...) {
  va_list args;
  va_start(args, argc);
  int r = wq_add_args(Mode::kCall, wq, name, f, argc, args);
  va_end(args);
  return errno_result(r);
}

VUMO_API int __cdecl vumo_queue_run_argv(vumo_queue_t wq, const char* name, vumo_queue_item_f f,
                                         uintptr_t argc, const uintptr_t* argv) {
  return errno_result(wq_add(Mode::kRun, wq, name, f, argc, argv));
}

VUMO_API int __cdecl vumo_queue_run_args(vumo_queue_t wq, const char* name, vumo_queue_item_f f,
                                         uintptr_t argc, va_list args) {
  return errno_result(wq_add_args(Mode::kRun, wq, name, f, argc, args));
}

VUMO_API int __cdecl vumo_queue_run(vumo_queue_t wq, const char* name, vumo_queue_item_f f,
                                    uintptr_t argc, ...) {
  va_list args;
  va_start(args, argc);
  int r = wq_add_args(Mode::kRun, wq, name, f, argc, args);
  va_end(args);
  return errno_result(r);
}

VUMO_API int __cdecl vumo_queue_clear(vumo_queue_t wq) { return errno_result(wq_clear(wq)); }

VUMO_API int __cdecl vumo_queue_count(vumo_queue_t wq) { return errno_result(wq_count(wq)); }

VUMO_API int __cdecl vumo_queue_set_max(vumo_queue_t wq, unsigned max) {
  return errno_result(wq_set_max(wq, max));
}

VUMO_API int __cdecl vumo_queue_run_func_arg(vumo_queue_t wq, unsigned index, uintptr_t* out) {
  return errno_result(wq_run_func_arg(wq, index, out));
}

}  // extern "C"
