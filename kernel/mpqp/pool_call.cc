// Calls handed to a pool: queue and call on the least-loaded member, and the tail call that
// runs once after every member has reached it.
#include <string.h>

#include <new>

#include "base/err.h"
#include "kernel/mpq/call.h"
#include "kernel/mpqp/mpqp.h"
#include "base/id.h"
#include "os/ntoskrnl/kernel/mem/mem.h"

// A tail call in flight: one allocation with the caller's words and the name after it.
struct mpqp_tail {
  std::atomic<int32_t> left;  // members that have not reached the tail call yet
  vumo_mpq_t done_qid;
  vumo_ref_t ref;
  vumo_argv_f f;
  char* name;  // in this allocation, or null
  uint32_t argc;
  uintptr_t words[];
};

namespace vumo {

// The limits are checked before a member is chosen, so that a call refused for its size
// creates none.
int mpqp_submit(vumo_mpqp* p, Submit how, const mpq_call_spec& call, mpq** keep) {
  if (!p) return -EINVAL;
  if (int err = mpq_check_limits(call.desc)) return err;
  mpq* q = mpqp_select(p);
  if (is_err(q)) return ptr_err(q);
  const vumo_mpq_t qid = q->qid;
  int r;
  if (how == Submit::kForced) {
    // No room check to pass: the reservation's share of `queued` becomes the call's.
    r = mpq_submit(q, Submit::kReserved, call);
    if (r < 0) q->queued.fetch_sub(1);
  } else {
    // The append counts the call itself: the reservation's share of `queued` goes now, or
    // the room check would count the call twice (a member of max queued 1 would never take
    // one).
    q->queued.fetch_sub(1);
    r = mpq_submit(q, how == Submit::kWait ? call_mode(q) : how, call);
  }
  if (r == 0 && keep)
    *keep = q;
  else
    mpq_put(q);
  return r < 0 ? r : qid;
}

namespace {

enum class Family { kQueue, kCall };

int pool_front(Family family, vumo_mpqp* p, const mpq_call_spec& call) {
  return mpqp_submit(p, family == Family::kQueue ? Submit::kQueue : Submit::kWait, call);
}

// The array form of a tail call sets no limit on words; beyond this the size of the copy
// would overflow.
inline constexpr uint32_t kMaxTailWords = 0x10000000;

int pool_front_args(Family family, vumo_mpqp* p, vumo_mpq_t done_qid, vumo_ref_t ref,
                    const char* name, vumo_argv_f f, uintptr_t argc, va_list args) {
  CopiedWords w(argc, args);
  return pool_front(family, p, {done_qid, ref, name, f, argv_desc(argc), w.words()});
}

// On each member, once, bound to nothing: the member that comes last runs the caller's call
// as a queued call runs, bound to its object, then its done-queue run.
void __cdecl tail_step(const vumo_ts_t* queued_ts, vumo_refobj_t, uintptr_t, uintptr_t argv[]) {
  auto* t = reinterpret_cast<mpqp_tail*>(argv[0]);
  if (t->left.fetch_sub(1) != 1) return;
  mpq_dispatch(mpq_this(), {t->done_qid, t->ref, t->name, t->f, t->argc, t->words}, queued_ts);
  mem_free(t);
}

mpqp_tail* tail_create(vumo_mpq_t done_qid, vumo_ref_t ref, const char* name, vumo_argv_f f,
                       uint32_t argc, const uintptr_t* argv) {
  if (argc > kMaxTailWords) return nullptr;
  size_t words = sizeof(uintptr_t) * argc;
  size_t name_len = name ? strlen(name) + 1 : 0;
  auto* t = static_cast<mpqp_tail*>(mem_alloc(sizeof(mpqp_tail) + words + name_len));
  if (!t) return nullptr;
  new (&t->left) std::atomic<int32_t>(0);
  t->done_qid = done_qid;
  t->ref = ref;
  t->f = f;
  t->argc = argc;
  if (argc) memcpy(t->words, argv, words);
  char* tail_name = reinterpret_cast<char*>(t->words + argc);
  t->name = name ? static_cast<char*>(memcpy(tail_name, name, name_len)) : nullptr;
  return t;
}

// Appends a tail step to every member, in slot order. The first append keeps the room
// check, so that back-pressure and its errors apply to the tail call as to any call; once one
// member holds a step, the others get theirs without the check, since a member left out
// would keep the function from ever running. The members are held, not the pool lock, while
// they are appended to: a call running on a full member may itself use the pool.
int pool_tail(vumo_mpqp* p, vumo_mpq_t done_qid, vumo_ref_t ref, const char* name, vumo_argv_f f,
              uintptr_t argc, const uintptr_t* argv) {
  if (!p) return -EINVAL;
  mpqp_tail* t = tail_create(done_qid, ref, name, f, static_cast<uint32_t>(argc), argv);
  if (!t) return -ENOMEM;
  mpq** members;
  int32_t n;
  {
    LockGuard guard(&p->lock);
    if (p->count == 0) {
      if (int err = mpqp_grow(p)) {
        mem_free(t);
        return err;
      }
    }
    n = p->count;
    members = static_cast<mpq**>(mem_alloc(n * sizeof(mpq*)));
    if (!members) {
      mem_free(t);
      return -ENOMEM;
    }
    for (int32_t i = 0; i < n; ++i) {
      members[i] = p->slots[i].q;
      members[i]->refs.fetch_add(1);  // a member in its slot is alive
    }
  }
  t->left.store(n, std::memory_order_relaxed);
  const uintptr_t step[1] = {reinterpret_cast<uintptr_t>(t)};
  int err = mpq_queue_argv_on(members[0], kNoQueue, kNoRef, nullptr, tail_step, 1, step);
  for (int32_t i = 1; i < n && !err; ++i)
    mpq_queue_argv_forced(members[i], kNoQueue, kNoRef, nullptr, tail_step, 1, step);
  for (int32_t i = 0; i < n; ++i) mpq_put(members[i]);
  mem_free(members);
  if (err) mem_free(t);
  return err;
}

int pool_tail_args(vumo_mpqp* p, vumo_mpq_t done_qid, vumo_ref_t ref, const char* name,
                   vumo_argv_f f, uintptr_t argc, va_list args) {
  CopiedWords w(argc, args);
  if (w.error()) return w.error();
  return pool_tail(p, done_qid, ref, name, f, argc, w.words());
}

}  // namespace

int mpqp_queue_argv(vumo_mpqp* p, const mpq_call_spec& call) {
  return pool_front(Family::kQueue, p, call);
}

}  // namespace vumo

using namespace vumo;

extern "C" {

VUMO_API vumo_mpq_t __cdecl vumo_mpqp_queue_argv(vumo_mpqp_t pool, vumo_mpq_t done_qid,
                                                 vumo_ref_t ref, const char* name, vumo_argv_f f,
                                                 uintptr_t argc, const uintptr_t* argv) {
  return errno_result(
      pool_front(Family::kQueue, pool, {done_qid, ref, name, f, argv_desc(argc), argv}));
}

VUMO_API vumo_mpq_t __cdecl vumo_mpqp_queue_args(vumo_mpqp_t pool, vumo_mpq_t done_qid,
                                                 vumo_ref_t ref, const char* name, vumo_argv_f f,
                                                 uintptr_t argc, va_list args) {
  return errno_result(pool_front_args(Family::kQueue, pool, done_qid, ref, name, f, argc, args));
}

VUMO_API vumo_mpq_t __cdecl vumo_mpqp_queue(vumo_mpqp_t pool, vumo_mpq_t done_qid, vumo_ref_t ref,
                                            const char* name, vumo_argv_f f, uintptr_t argc, ...) {
  va_list args;
  va_start(args, argc);
  int r = pool_front_args(Family::kQueue, pool, done_qid, ref, name, f, argc, args);
  va_end(args);
  return errno_result(r);
}

VUMO_API vumo_mpq_t __cdecl vumo_mpqp_queue_data(vumo_mpqp_t pool, vumo_mpq_t done_qid,
                                                 vumo_ref_t ref, const char* name, vumo_argv_f f,
                                                 size_t len, const void* data) {
  return errno_result(
      pool_front(Family::kQueue, pool, {done_qid, ref, name, f, data_desc(len), data}));
}

VUMO_API vumo_mpq_t __cdecl vumo_mpqp_call_argv(vumo_mpqp_t pool, vumo_ref_t ref, const char* name,
                                                vumo_argv_f f, uintptr_t argc, uintptr_t* argv) {
  return errno_result(
      pool_front(Family::kCall, pool, {kNoQueue, ref, name, f, argv_desc(argc), argv}));
}

VUMO_API vumo_mpq_t __cdecl vumo_mpqp_call_args(vumo_mpqp_t pool, vumo_ref_t ref, const char* name,
                                                vumo_argv_f f, uintptr_t argc, va_list args) {
  return errno_result(pool_front_args(Family::kCall, pool, kNoQueue, ref, name, f, argc, args));
}

VUMO_API vumo_mpq_t __cdecl vumo_mpqp_call(vumo_mpqp_t pool, vumo_ref_t ref, const char* name,
                                           vumo_argv_f f, uintptr_t argc, ...) {
  va_list args;
  va_start(args, argc);
  int r = pool_front_args(Family::kCall, pool, kNoQueue, ref, name, f, argc, args);
  va_end(args);
  return errno_result(r);
}

VUMO_API vumo_mpq_t __cdecl vumo_mpqp_call_data(vumo_mpqp_t pool, vumo_ref_t ref, const char* name,
                                                vumo_argv_f f, size_t len, void* data) {
  return errno_result(
      pool_front(Family::kCall, pool, {kNoQueue, ref, name, f, data_desc(len), data}));
}

VUMO_API int __cdecl vumo_mpqp_pool_tail_queue_argv(vumo_mpqp_t pool, vumo_mpq_t done_qid,
                                                    vumo_ref_t ref, const char* name, vumo_argv_f f,
                                                    uintptr_t argc, const uintptr_t* argv) {
  return errno_result(pool_tail(pool, done_qid, ref, name, f, argc, argv));
}

VUMO_API int __cdecl vumo_mpqp_pool_tail_queue_args(vumo_mpqp_t pool, vumo_mpq_t done_qid,
                                                    vumo_ref_t ref, const char* name, vumo_argv_f f,
                                                    uintptr_t argc, va_list args) {
  return errno_result(pool_tail_args(pool, done_qid, ref, name, f, argc, args));
}

VUMO_API int __cdecl vumo_mpqp_pool_tail_queue(vumo_mpqp_t pool, vumo_mpq_t done_qid,
                                               vumo_ref_t ref, const char* name, vumo_argv_f f,
                                               uintptr_t argc, ...) {
  va_list args;
  va_start(args, argc);
  int r = pool_tail_args(pool, done_qid, ref, name, f, argc, args);
  va_end(args);
  return errno_result(r);
}

}  // extern "C"
