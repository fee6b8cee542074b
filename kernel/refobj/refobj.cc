// The object table, creation, lookup and release, and the two-step destroy.
//
// A lookup takes a reference on the object without the table lock, refusing an object whose
// last reference is gone; creation, a deleting destroy and the final release take the lock
// for writing. The slot pointer is cleared by the deleting destroy, the slot itself freed only
// by the final release, so an index is reused only once its object is about to go and a stale
// id misses by its generation.
#include "kernel/refobj/refobj.h"

#include <stdlib.h>

#include "base/err.h"
#include "kernel/log/log.h"
#include "kernel/mpq/call.h"
#include "kernel/refobj/thread_rec.h"
#include "lib/idtable/idtable.h"
#include "os/ntoskrnl/kernel/mem/mem.h"

namespace vumo {
namespace {

using ObjTable = IdTable<vumo_refobj, &vumo_refobj::id, kRefTableMax>;
constinit ObjTable g_objs;

int base_init(vumo_refobj* obj, void* arg, vumo_ref_dtor_f dtor, int no_call_lock, int recursive,
              int destroy_wait, va_list) {
  return refobj_base_init(obj, arg, dtor, no_call_lock, recursive, destroy_wait);
}

constinit const refobj_class kPlainClass = {
    .size = sizeof(vumo_refobj),
    .init = base_init,
    .fini = refobj_base_fini,
};

void class_fini(vumo_refobj* obj) {
  if (obj->cls->fini)
    obj->cls->fini(obj);
  else
    refobj_base_fini(obj);
}

bool destroy_wait_of(const vumo_refobj* obj) {
  return obj->flags.load(std::memory_order_relaxed) & REFOBJ_DESTROY_WAIT;
}

// The table's lookup without hold counting: a reference taken, or null.
vumo_refobj* lookup(vumo_ref_t ref) {
  return g_objs.find(
      ref, [](vumo_refobj* obj) { return idtable_take_live(obj->refs); }, refobj_release);
}

void count_hold(vumo_refobj* obj, int32_t delta) {
  refobj_thread* rec = delta > 0 ? refobj_rec_find_or_create(obj) : refobj_rec_find_existing(obj);
  rec->holds += delta;
  refobj_rec_put(rec);
}

// The calling thread's share of obj's references while it destroys: the holds its own
// calls count. Aborts when the thread is inside its own read or write call on the object:
// the mark below would wait for a lock this thread holds.
int32_t own_holds(vumo_refobj* obj) {
  refobj_thread* rec = refobj_rec_find(obj);
  if (!rec) return 0;
  int32_t own = rec->holds;
  bool locking = rec->lock_state != 0;
  refobj_rec_put(rec);
  if (locking) abort();
  return own;
}

}  // namespace

namespace {

// A queued call bound to ref: the live object, read-locked unless it asks for no call lock,
// or VUMO_INVALID_REFOBJ when it is gone or marked destroyed.
vumo_refobj_t bind_call(vumo_ref_t ref) {
  vumo_refobj* obj = refobj_get(ref);
  if (!obj) return VUMO_INVALID_REFOBJ;
  const bool lock = !(obj->flags.load() & REFOBJ_NO_CALL_LOCK);
  if (lock) rwlock_rdlock(&obj->lock);
  // Read again under the lock: a destroy marks the object under the write lock.
  if (obj->flags.load() & REFOBJ_DESTROYED) {
    if (lock) rwlock_rdunlock(&obj->lock);
    refobj_put(obj);
    return VUMO_INVALID_REFOBJ;
  }
  return obj;
}

void unbind_call(vumo_refobj_t obj) {
  // The flag is fixed at creation: the same test as at bind.
  if (!(obj->flags.load(std::memory_order_relaxed) & REFOBJ_NO_CALL_LOCK))
    rwlock_rdunlock(&obj->lock);
  refobj_put(obj);
}

}  // namespace

uint32_t refobj_count() { return g_objs.size(); }

void refobj_report_live() {
  g_objs.for_each([](vumo_refobj* obj) {
    log_msg(kLogLibrary, "vumo: still alive at exit: object %d, argument %p, %d references\n",
            static_cast<int>(obj->id), obj->arg, static_cast<int>(obj->refs.load()));
    return false;
  });
}

void refobj_table_init() {
  g_objs.init();
  g_mpq_hooks.bind = bind_call;
  g_mpq_hooks.unbind = unbind_call;
}

int refobj_base_init(vumo_refobj* obj, void* arg, vumo_ref_dtor_f dtor, int no_call_lock,
                     int recursive, int destroy_wait) {
  obj->arg = arg;
  obj->dtor = dtor;
  obj->id = -1;
  obj->refs.store(1, std::memory_order_relaxed);  // published by the table's insert
  rwlock_init(&obj->lock);
  obj->flags.store((no_call_lock ? REFOBJ_NO_CALL_LOCK : 0) | (recursive ? REFOBJ_RECURSIVE : 0) |
                       (destroy_wait ? REFOBJ_DESTROY_WAIT : 0),
                   std::memory_order_relaxed);
  refobj_rec_init(obj);
  return 0;
}

void refobj_base_fini(vumo_refobj* obj) {
  rwlock_fini(&obj->lock);
  refobj_rec_free_all(obj);
}

vumo_refobj* refobj_vcreate(const refobj_class* cls, void* arg, vumo_ref_dtor_f dtor,
                            int no_call_lock, int recursive, int destroy_wait, va_list extra) {
  if (cls->size < sizeof(vumo_refobj)) return err_ptr<vumo_refobj>(-EINVAL);
  auto* obj = static_cast<vumo_refobj*>(mem_alloc(cls->size));
  if (!obj) return err_ptr<vumo_refobj>(-ENOMEM);
  obj->cls = cls;
  int err = cls->init ? cls->init(obj, arg, dtor, no_call_lock, recursive, destroy_wait, extra)
                      : refobj_base_init(obj, arg, dtor, no_call_lock, recursive, destroy_wait);
  if (err < 0) {
    mem_free(obj);
    return err_ptr<vumo_refobj>(err);
  }
  // The id is given only now: init cannot use it.
  int32_t id = g_objs.insert(obj, [](vumo_refobj*) {});
  if (is_err(id)) {
    class_fini(obj);
    mem_free(obj);
    return err_ptr<vumo_refobj>(id);
  }
  return obj;
}

vumo_refobj* refobj_create(const refobj_class* cls, void* arg, vumo_ref_dtor_f dtor,
                           int no_call_lock, int recursive, int destroy_wait, ...) {
  va_list extra;
  va_start(extra, destroy_wait);
  vumo_refobj* obj = refobj_vcreate(cls, arg, dtor, no_call_lock, recursive, destroy_wait, extra);
  va_end(extra);
  return obj;
}

vumo_refobj* refobj_get(vumo_ref_t ref) {
  vumo_refobj* obj = lookup(ref);
  if (obj && destroy_wait_of(obj)) count_hold(obj, 1);
  return obj;
}

void refobj_put(vumo_refobj* obj) {
  if (destroy_wait_of(obj)) count_hold(obj, -1);
  refobj_release(obj);
}

void refobj_release(vumo_refobj* obj) {
  if (obj->refs.fetch_sub(1) != 1) return;
  if (obj->dtor) obj->dtor(obj->arg);
  class_fini(obj);
  g_objs.release_slot(obj->id, [] {});
  mem_free(obj);
}

bool refobj_running(vumo_refobj* obj) { return mpq_running_refobj(obj); }

bool refobj_call_locked(vumo_refobj* obj) {
  return !(obj->flags.load(std::memory_order_relaxed) & REFOBJ_NO_CALL_LOCK) && refobj_running(obj);
}

int refobj_destroy(vumo_ref_t ref, int do_delete) {
  vumo_refobj* obj = lookup(ref);
  if (!obj) return -ENOENT;
  // The running call holds the read lock the mark would wait for.
  if (refobj_call_locked(obj)) abort();
  int32_t own = own_holds(obj);

  if (do_delete && !g_objs.clear_entry(obj->id, obj)) {
    refobj_release(obj);  // another deleting destroy came first
    return -EINVAL;
  }
  int result = -EPERM;
  if (!(obj->flags.load() & REFOBJ_DESTROYED)) {
    // The write lock waits for every read and write call in progress and for every bound
    // call holding the read lock; those that come later see the mark.
    WriteGuard guard(&obj->lock);
    obj->flags.fetch_or(REFOBJ_DESTROYED);
    result = 0;
  }
  if (do_delete) {
    result = 0;
    refobj_release(obj);  // the table's reference
    if (destroy_wait_of(obj) && !(obj->flags.load() & REFOBJ_NO_CALL_LOCK)) {
      // Our lookup reference and our own holds stay; every other use must end first.
      while (obj->refs.load() > own + 1) vumo_msleep(1);
    }
  }
  refobj_release(obj);  // the lookup's; the destructor may run here
  return result;
}

}  // namespace vumo

using namespace vumo;

extern "C" {

VUMO_API vumo_ref_t __cdecl vumo_ref_create(void* arg, vumo_ref_dtor_f dtor, int no_call_lock,
                                            int recursive, int destroy_wait) {
  vumo_refobj* obj = refobj_create(&kPlainClass, arg, dtor, no_call_lock, recursive, destroy_wait);
  if (is_err(obj)) return errno_result(ptr_err(obj));
  return obj->id;
}

VUMO_API int __cdecl vumo_ref_destroy(vumo_ref_t ref, int do_delete) {
  return errno_result(refobj_destroy(ref, do_delete));
}

VUMO_API int __cdecl vumo_ref_locked(vumo_ref_t ref) {
  vumo_refobj* obj = lookup(ref);
  if (!obj) return 0;
  bool locked = refobj_call_locked(obj);
  if (!locked) {
    if (refobj_thread* rec = refobj_rec_find(obj)) {
      locked = rec->lock_state & kRefReadDepthMask;
      refobj_rec_put(rec);
    }
  }
  refobj_release(obj);
  return locked ? 1 : 0;
}

VUMO_API void* __cdecl vumo_refobj_arg(vumo_refobj_t robj) {
  if (!robj || robj == VUMO_INVALID_REFOBJ) return errno_result(err_ptr(-EINVAL));
  return robj->arg;
}

VUMO_API vumo_ref_t __cdecl vumo_refobj_id(vumo_refobj_t robj) {
  if (!robj || robj == VUMO_INVALID_REFOBJ) return errno_result(-EINVAL);
  return robj->id;
}

}  // extern "C"
