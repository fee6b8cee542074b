// Inputs: reference objects through which callers feed work to one queue, their own or a
// GENP queue. A plain input runs each exec as a call the caller waits for; an input with a
// waiting list stores up to max_waitings execs and runs them in order, one per queued
// process call.
//
// Ownership and locks. The input lock guards the waiting list, its count, the queue field
// and the borrow count; no function runs under it and no append is made under it (an append
// may wait for room on a queue whose process calls need the lock). The object's read lock is
// taken before the input lock, and given back before a plain exec waits for its call: the
// call is bound to the input and takes that read lock itself, which a destroy waiting for
// the write lock would otherwise keep it from getting.
//
// Every accepted entry queued one process call, and each process call runs at most one
// entry, so the entries never outnumber the calls on their way. An exec whose call is
// refused takes its entry back; when a call queued for a later entry has run it already,
// the exec still makes its call, without a room check, for the entry that now has none.
#include <stdlib.h>
#include <string.h>

#include "base/err.h"
#include "base/id.h"
#include "kernel/mpq/call.h"
#include "kernel/mpqp/mpqp.h"
#include "kernel/refobj/refobj.h"
#include "os/ntoskrnl/kernel/mem/mem.h"
#include "os/ntoskrnl/kernel/thread/thread.h"

struct input_entry {
  input_entry* next;
  vumo_input_f f;
  uint32_t argc;
  uintptr_t argv[];
};

// The plain class has the fields up to `queue`; the waiting-list class all of them.
struct input {
  vumo_refobj base;
  uint32_t flags;    // kInputPlain | kInputOwnQueue
  vumo_mpq_t queue;  // own queue; else (waiting list) the borrowed GENP queue or -1
  int32_t borrow;    // process calls queued to the borrowed queue and not yet run
  vumo_lock lock;
  uint32_t max_waitings;
  input_entry* head;
  input_entry* tail;
  uint32_t count;
};

namespace vumo {
namespace {

inline constexpr uint32_t kInputPlain = 1u << 31;
inline constexpr uint32_t kInputOwnQueue = 1u << 30;
// A plain exec's call carries the function ahead of the caller's words.
inline constexpr uintptr_t kPlainMaxWords = kMaxArgs - 1;

bool plain(const input* in) { return in->flags & kInputPlain; }
bool own_queue(const input* in) { return in->flags & kInputOwnQueue; }

int __cdecl input_init(vumo_refobj* obj, void* arg, vumo_ref_dtor_f dtor, int no_call_lock,
                       int recursive, int destroy_wait, va_list extra) {
  refobj_base_init(obj, arg, dtor, no_call_lock, recursive, destroy_wait);
  input* in = reinterpret_cast<input*>(obj);
  const unsigned max_waitings = va_arg(extra, unsigned);
  const vumo_mpq_t qid = va_arg(extra, vumo_mpq_t);
  in->flags = max_waitings ? 0 : kInputPlain;
  in->queue = kNoQueue;
  if (id_slot(qid) >= 0) {
    in->flags |= kInputOwnQueue;
    in->queue = qid;
  }
  if (plain(in)) return 0;
  in->borrow = 0;
  os_lock_init(&in->lock);
  in->max_waitings = max_waitings;
  in->head = in->tail = nullptr;
  in->count = 0;
  return 0;
}

input_entry* pop(input* in) {
  input_entry* e = in->head;
  if (!e) return nullptr;
  in->head = e->next;
  if (!in->head) in->tail = nullptr;
  --in->count;
  return e;
}

// Unlinks e if it is still waiting; false when a process call has taken it.
bool unlink_entry(input* in, input_entry* e) {
  input_entry* prev = nullptr;
  for (input_entry* cur = in->head; cur; prev = cur, cur = cur->next) {
    if (cur != e) continue;
    (prev ? prev->next : in->head) = e->next;
    if (in->tail == e) in->tail = prev;
    --in->count;
    return true;
  }
  return false;
}

void __cdecl input_fini(vumo_refobj* obj) {
  input* in = reinterpret_cast<input*>(obj);
  if (!plain(in)) {
    while (input_entry* e = pop(in)) {
      e->f(VUMO_INVALID_REFOBJ, 1, e->argc, e->argv);
      mem_free(e);
    }
    os_lock_fini(&in->lock);
  }
  refobj_base_fini(obj);
}

constinit const refobj_class kPlainInputClass = {
    .size = offsetof(input, borrow),
    .init = input_init,
    .fini = input_fini,
};
constinit const refobj_class kWaitingInputClass = {
    .size = sizeof(input),
    .init = input_init,
    .fini = input_fini,
};

input* input_get(vumo_input_t id) {
  return refobj_get_as<input>(id, &kPlainInputClass, &kWaitingInputClass);
}
void input_put(input* in) { refobj_put(&in->base); }
using InputRef = HeldRef<input, input_put>;

void __cdecl plain_call(const vumo_ts_t*, vumo_refobj_t robj, uintptr_t argc, uintptr_t argv[]) {
  // Destroyed between the exec's check and the call: the function still ends, cancelled.
  reinterpret_cast<vumo_input_f>(argv[0])(robj, robj == VUMO_INVALID_REFOBJ ? 1 : 0, argc - 1,
                                          argv + 1);
}

void release_borrow(input* in) {
  if (--in->borrow == 0) in->queue = kNoQueue;
}

void __cdecl process(const vumo_ts_t*, vumo_refobj_t robj, uintptr_t, uintptr_t*) {
  if (robj == VUMO_INVALID_REFOBJ) return;  // the fini cancelled what waited
  input* in = reinterpret_cast<input*>(robj);
  input_entry* e;
  {
    LockGuard guard(&in->lock);
    e = pop(in);
  }
  if (e) {
    e->f(robj, 0, e->argc, e->argv);
    if (mpq* q = mpq_this()) mpq_frame_end(q->cur_frame);
    mem_free(e);
  }
  if (!own_queue(in)) {
    LockGuard guard(&in->lock);
    release_borrow(in);
  }
}

int plain_exec(input* in, const char* name, vumo_input_f f, uintptr_t argc, const uintptr_t* argv) {
  if (argc > kPlainMaxWords) return -E2BIG;
  uintptr_t w[kMaxArgs];
  w[0] = reinterpret_cast<uintptr_t>(f);
  if (argc) memcpy(w + 1, argv, argc * sizeof(uintptr_t));
  const mpq_call_spec call{kNoQueue, in->base.id, name, plain_call, argv_desc(argc + 1), w};
  if (own_queue(in)) {
    ThisQueueRef q(mpq_get_this(in->queue));
    if (!q) return -EINVAL;
    return mpq_submit(q.get(), call_mode(q.get()), call);
  }
  int r = mpqp_submit(vumo_genp(), Submit::kWait, call);
  return is_err(r) ? r : 0;
}

int waiting_exec(input* in, const char* name, vumo_input_f f, uintptr_t argc,
                 const uintptr_t* argv) {
  if (argc > (SIZE_MAX - sizeof(input_entry)) / sizeof(uintptr_t)) return -E2BIG;
  auto* e = static_cast<input_entry*>(mem_alloc(sizeof(input_entry) + argc * sizeof(uintptr_t)));
  if (!e) abort();  // an entry that cannot be kept
  e->next = nullptr;
  e->f = f;
  e->argc = static_cast<uint32_t>(argc);
  if (argc) memcpy(e->argv, argv, argc * sizeof(uintptr_t));

  vumo_mpq_t qid;
  bool picked = false;
  {
    LockGuard guard(&in->lock);
    if (in->count >= in->max_waitings) {
      mem_free(e);
      return -EBUSY;
    }
    // Stored before its process call is queued: a call queued by an earlier exec may take it.
    if (in->tail)
      in->tail->next = e;
    else
      in->head = e;
    in->tail = e;
    ++in->count;
    if (id_slot(in->queue) < 0) {
      in->queue = genp_pick_queue();
      if (id_slot(in->queue) < 0) abort();  // no GENP queue: the entry could never run
      picked = true;
    }
    qid = in->queue;
    if (!own_queue(in)) ++in->borrow;
  }
  const mpq_call_spec call{kNoQueue, in->base.id, name, process, 0, nullptr};
  QueueRef q(mpq_get(qid));
  int r = q ? mpq_submit(q.get(), Submit::kQueue, call) : -EINVAL;
  if (picked) genp_unpick_queue(qid);
  if (r == 0) return 0;

  {
    LockGuard guard(&in->lock);
    if (unlink_entry(in, e)) {  // taken back: refused, nothing left behind
      if (!own_queue(in)) release_borrow(in);
      mem_free(e);
      return r;
    }
  }
  // A process call queued for a later entry has already run this one: that later entry is
  // now the one without a call, and it gets this exec's, appended without a room check (the
  // room was this exec's to be refused, and its entry has been served).
  if (q) {
    mpq_submit(q.get(), Submit::kForced, call);
    return 0;
  }
  if (own_queue(in)) return 0;  // the own queue has ended: the fini cancels what is left
  // The borrowed queue has ended (a pool shrink): the call goes to a GENP queue borrowed
  // afresh, where later execs follow it.
  int fresh = mpqp_submit(vumo_genp(), Submit::kForced, call);
  LockGuard guard(&in->lock);
  if (is_err(fresh))
    release_borrow(in);  // no queue at all: the entry waits for the next exec's call
  else
    in->queue = fresh;
  return 0;
}

int input_exec(vumo_input_t id, const char* name, vumo_input_f f, uintptr_t argc,
               const uintptr_t* argv) {
  InputRef in(input_get(id));
  if (!in || !f) return -EINVAL;
  if (refobj_rdlock(&in->base) < 0) return -EINVAL;
  if (plain(in.get())) {
    refobj_rdunlock(&in->base);  // the bound call holds it while f runs
    return plain_exec(in.get(), name, f, argc, argv);
  }
  int r = waiting_exec(in.get(), name, f, argc, argv);
  refobj_rdunlock(&in->base);
  return r;
}

int input_exec_args(vumo_input_t id, const char* name, vumo_input_f f, uintptr_t argc,
                    va_list args) {
  CopiedWords w(argc, args);
  if (w.error()) return w.error();
  return input_exec(id, name, f, argc, w.words());
}

int input_remove_head(vumo_input_t id) {
  InputRef in(input_get(id));
  if (!in || plain(in.get())) return -EINVAL;
  if (refobj_rdlock(&in->base) < 0) return -EINVAL;
  input_entry* e;
  {
    LockGuard guard(&in->lock);
    e = pop(in.get());
  }
  refobj_rdunlock(&in->base);
  if (!e) return -ENOENT;
  e->f(&in->base, 1, e->argc, e->argv);
  mem_free(e);
  return 0;
}

int input_count(vumo_input_t id) {
  InputRef in(input_get(id));
  if (!in || plain(in.get())) return -EINVAL;
  LockGuard guard(&in->lock);
  return static_cast<int>(in->count);
}

}  // namespace
}  // namespace vumo

using namespace vumo;

extern "C" {

VUMO_API vumo_input_t __cdecl vumo_input_create(void* arg, vumo_ref_dtor_f dtor,
                                                unsigned max_waitings, vumo_mpq_t qid) {
  vumo_refobj* obj = refobj_create(max_waitings ? &kWaitingInputClass : &kPlainInputClass, arg,
                                   dtor, 0, 1, 1, max_waitings, qid);
  if (is_err(obj)) return errno_result(ptr_err(obj));
  return obj->id;
}

VUMO_API int __cdecl vumo_input_exec_argv(vumo_input_t input, const char* name, vumo_input_f f,
                                          uintptr_t argc, const uintptr_t* argv) {
  return errno_result(input_exec(input, name, f, argc, argv));
}

VUMO_API int __cdecl vumo_input_exec_args(vumo_input_t input, const char* name, vumo_input_f f,
                                          uintptr_t argc, va_list args) {
  return errno_result(input_exec_args(input, name, f, argc, args));
}

VUMO_API int __cdecl vumo_input_exec(vumo_input_t input, const char* name, vumo_input_f f,
                                     uintptr_t argc, ...) {
  va_list args;
  va_start(args, argc);
  int r = input_exec_args(input, name, f, argc, args);
  va_end(args);
  return errno_result(r);
}

VUMO_API int __cdecl vumo_input_remove_waitings_head(vumo_input_t input) {
  return errno_result(input_remove_head(input));
}

VUMO_API int __cdecl vumo_input_waitings_count(vumo_input_t input) {
  return errno_result(input_count(input));
}

}  // extern "C"
