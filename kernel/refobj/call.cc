// The lock protocol of read and write calls, and the calls by id and by pointer.
//
// A read call counts its nesting in the thread's record and only the outermost takes the
// object's lock; a write call marks the record for its whole length. Inside a bound queued
// call (which holds the read lock for the whole call, taken without a record) a read takes
// nothing and a write upgrades. Misuse that would deadlock or corrupt the count aborts.
// No lock but the object's own `lock` is held while the caller's function runs.

#include <stdlib.h>

#include "base/err.h"
#include "kernel/mpq/call.h"
#include "kernel/refobj/refobj.h"
#include "kernel/refobj/thread_rec.h"

namespace vumo {
namespace {

bool destroyed(const vumo_refobj* obj) { return obj->flags.load() & REFOBJ_DESTROYED; }

// The record-counted half of a read call (not inside a bound call holding the lock).
void read_leave(vumo_refobj* obj) {
  refobj_thread* rec = refobj_rec_find_existing(obj);
  uint32_t depth = --rec->lock_state & kRefReadDepthMask;
  refobj_rec_put(rec);
  if (depth == 0) rwlock_rdunlock(&obj->lock);
  refobj_rec_reap_if_needed(obj);
}

int read_enter(vumo_refobj* obj) {
  refobj_thread* rec = refobj_rec_find_or_create(obj);
  if (rec->lock_state & kRefWriteHeld) abort();  // a read inside this thread's write call
  uint32_t depth = rec->lock_state & kRefReadDepthMask;
  if (depth && !(obj->flags.load(std::memory_order_relaxed) & REFOBJ_RECURSIVE)) abort();
  ++rec->lock_state;
  refobj_rec_put(rec);
  if (depth == 0) rwlock_rdlock(&obj->lock);
  if (destroyed(obj)) {
    read_leave(obj);
    return -EPERM;
  }
  return 0;
}

void write_leave(vumo_refobj* obj, bool upgraded) {
  refobj_thread* rec = refobj_rec_find_existing(obj);
  rec->lock_state = 0;
  refobj_rec_put(rec);
  if (upgraded)
    rwlock_wr2rdlock(&obj->lock);  // back under the bound call's read lock
  else
    rwlock_wrunlock(&obj->lock);
  refobj_rec_reap_if_needed(obj);
}

// With *upgraded set the bound call's read lock became the write lock.
int write_enter(vumo_refobj* obj, bool* upgraded) {
  *upgraded = refobj_call_locked(obj);
  refobj_thread* rec = refobj_rec_find_or_create(obj);
  if (rec->lock_state) abort();  // this thread's own read or write call holds the lock
  rec->lock_state = kRefWriteHeld;
  refobj_rec_put(rec);
  if (*upgraded)
    rwlock_rd2wrlock(&obj->lock);
  else
    rwlock_wrlock(&obj->lock);
  if (destroyed(obj)) {
    // A destroy marks under the write lock, which the bound call's read lock kept out.
    if (*upgraded) abort();
    write_leave(obj, false);
    return -EPERM;
  }
  return 0;
}

enum class Kind { kHold, kRead, kWrite };

// The kind-specific steps around f on an object the caller keeps alive.
int run_on(Kind kind, vumo_refobj* obj, vumo_ref_argv_f f, uintptr_t argc, uintptr_t* argv) {
  switch (kind) {
    case Kind::kHold:
      f(obj->arg, argc, argv);
      return 0;
    case Kind::kRead: {
      bool counted = !refobj_call_locked(obj);
      if (counted) {
        if (int err = read_enter(obj)) return err;
      }
      f(obj->arg, argc, argv);
      if (counted) read_leave(obj);
      return 0;
    }
    case Kind::kWrite: {
      bool upgraded;
      if (int err = write_enter(obj, &upgraded)) return err;
      f(obj->arg, argc, argv);
      write_leave(obj, upgraded);
      return 0;
    }
  }
  return -EINVAL;
}

int call_by_id(Kind kind, vumo_ref_t ref, vumo_ref_argv_f f, uintptr_t argc, uintptr_t* argv) {
  if (!f) return -EINVAL;
  ObjRef obj(refobj_get(ref));  // counts and gives back a hold for REFOBJ_DESTROY_WAIT
  if (!obj) return -EINVAL;
  return run_on(kind, obj.get(), f, argc, argv);
}

int call_by_ptr(vumo_refobj_t robj, vumo_ref_argv_f f, uintptr_t argc, uintptr_t* argv) {
  if (!robj || robj == VUMO_INVALID_REFOBJ || !f) return -EINVAL;
  return run_on(Kind::kRead, robj, f, argc, argv);
}

// The words of a variadic or va_list form: this layer sets no limit of its own.
template <class Run>
int with_words(uintptr_t argc, va_list args, Run run) {
  CopiedWords w(argc, args, UINTPTR_MAX);
  return w.error() ? w.error() : run(w.words());
}

int call_by_ptr_args(vumo_refobj_t robj, vumo_ref_argv_f f, uintptr_t argc, va_list args) {
  return with_words(argc, args,
                    [&](uintptr_t* words) { return call_by_ptr(robj, f, argc, words); });
}

int call_by_id_args(Kind kind, vumo_ref_t ref, vumo_ref_argv_f f, uintptr_t argc, va_list args) {
  return with_words(argc, args,
                    [&](uintptr_t* words) { return call_by_id(kind, ref, f, argc, words); });
}

}  // namespace

int refobj_rdlock(vumo_refobj* obj) {
  if (refobj_call_locked(obj)) return destroyed(obj) ? -EPERM : 0;
  return read_enter(obj);
}

void refobj_rdunlock(vumo_refobj* obj) {
  if (!refobj_call_locked(obj)) read_leave(obj);
}

}  // namespace vumo

using namespace vumo;

extern "C" {

VUMO_API int __cdecl vumo_ref_hold(vumo_ref_t ref, vumo_ref_argv_f f, uintptr_t argc, ...) {
  va_list args;
  va_start(args, argc);
  int r = call_by_id_args(Kind::kHold, ref, f, argc, args);
  va_end(args);
  return errno_result(r);
}

VUMO_API int __cdecl vumo_ref_hold_args(vumo_ref_t ref, vumo_ref_argv_f f, uintptr_t argc,
                                        va_list args) {
  return errno_result(call_by_id_args(Kind::kHold, ref, f, argc, args));
}

VUMO_API int __cdecl vumo_ref_hold_argv(vumo_ref_t ref, vumo_ref_argv_f f, uintptr_t argc,
                                        uintptr_t* argv) {
  return errno_result(call_by_id(Kind::kHold, ref, f, argc, argv));
}

VUMO_API int __cdecl vumo_ref_read(vumo_ref_t ref, vumo_ref_argv_f f, uintptr_t argc, ...) {
  va_list args;
  va_start(args, argc);
  int r = call_by_id_args(Kind::kRead, ref, f, argc, args);
  va_end(args);
  return errno_result(r);
}

VUMO_API int __cdecl vumo_ref_read_args(vumo_ref_t ref, vumo_ref_argv_f f, uintptr_t argc,
                                        va_list args) {
  return errno_result(call_by_id_args(Kind::kRead, ref, f, argc, args));
}

VUMO_API int __cdecl vumo_ref_read_argv(vumo_ref_t ref, vumo_ref_argv_f f, uintptr_t argc,
                                        uintptr_t* argv) {
  return errno_result(call_by_id(Kind::kRead, ref, f, argc, argv));
}

VUMO_API int __cdecl vumo_ref_write(vumo_ref_t ref, vumo_ref_argv_f f, uintptr_t argc, ...) {
  va_list args;
  va_start(args, argc);
  int r = call_by_id_args(Kind::kWrite, ref, f, argc, args);
  va_end(args);
  return errno_result(r);
}

VUMO_API int __cdecl vumo_ref_write_args(vumo_ref_t ref, vumo_ref_argv_f f, uintptr_t argc,
                                         va_list args) {
  return errno_result(call_by_id_args(Kind::kWrite, ref, f, argc, args));
}

VUMO_API int __cdecl vumo_ref_write_argv(vumo_ref_t ref, vumo_ref_argv_f f, uintptr_t argc,
                                         uintptr_t* argv) {
  return errno_result(call_by_id(Kind::kWrite, ref, f, argc, argv));
}

VUMO_API int __cdecl vumo_refobj_read(vumo_refobj_t robj, vumo_ref_argv_f f, uintptr_t argc, ...) {
  va_list args;
  va_start(args, argc);
  int r = call_by_ptr_args(robj, f, argc, args);
  va_end(args);
  return errno_result(r);
}

VUMO_API int __cdecl vumo_refobj_read_args(vumo_refobj_t robj, vumo_ref_argv_f f, uintptr_t argc,
                                           va_list args) {
  return errno_result(call_by_ptr_args(robj, f, argc, args));
}

VUMO_API int __cdecl vumo_refobj_read_argv(vumo_refobj_t robj, vumo_ref_argv_f f, uintptr_t argc,
                                           uintptr_t* argv) {
  return errno_result(call_by_ptr(robj, f, argc, argv));
}

}  // extern "C"
