// Reference objects: process-wide, id-addressed holders of a caller pointer with a
// destructor, a reference count, a read-write lock and a two-step destroy. They are also the
// base record of the library's own object kinds, each a class whose records append their
// fields after the base record.
//
// Ownership. The object table holds an object's first reference; a deleting destroy drops
// it. The destructor and the class fini run on whichever thread drops the last reference,
// and only then does the object's slot become free for reuse. Each thread that uses an
// object's lock calls (or, for REFOBJ_DESTROY_WAIT objects, any call by id) has a record in
// the object's tree; a record is changed only by its own thread, except that the reaper
// frees records nobody uses.
//
// Lock order. The table lock is taken alone and no user code runs under it. `rec_lock` is
// never held while `lock` is being acquired or while user code runs. `lock` is held for
// reading by read calls and bound queued calls while their function runs, and is taken
// before an object's own mutex.
#pragma once

#include <stdarg.h>
#include <stdint.h>

#include <atomic>

#include "base/ref.h"
#include "os/ntoskrnl/kernel/rwlock/rwlock.h"
#include "vumo.h"

inline constexpr uint32_t REFOBJ_DESTROYED = 1u << 31;     // set by the first destroy, for good
inline constexpr uint32_t REFOBJ_NO_CALL_LOCK = 1u << 30;  // bound calls take no read lock
inline constexpr uint32_t REFOBJ_RECURSIVE = 1u << 29;     // read calls may nest on a thread
inline constexpr uint32_t REFOBJ_DESTROY_WAIT = 1u << 28;  // a deleting destroy waits for users

struct vumo_refobj;

// One object kind. init fills a new object: it first calls refobj_base_init, then reads its
// own fields from `extra`; when its own part fails it calls refobj_base_fini and returns the
// (negative) error. fini releases what init set up and ends with refobj_base_fini. A class
// without init or fini gets the base one.
struct refobj_class {
  uint32_t size;  // bytes of an object of the class, at least sizeof(vumo_refobj)
  int (*init)(vumo_refobj* obj, void* arg, vumo_ref_dtor_f dtor, int no_call_lock, int recursive,
              int destroy_wait, va_list extra);
  void (*fini)(vumo_refobj* obj);
};

struct vumo_refobj {
  const refobj_class* cls;
  void* arg;
  vumo_ref_dtor_f dtor;         // may be null
  vumo_ref_t id;                // set once the object is in the table
  std::atomic<int32_t> refs;    // 1 after creation: the table's
  vumo_rwlock lock;             // read calls and bound calls (read); write calls, destroy
  std::atomic<uint32_t> flags;  // REFOBJ_*; bits 27..0 zero
  vumo_rwlock rec_lock;         // guards `recs`: read to find, write to insert or reap
  vumo_rb_root_t recs;          // refobj_thread records by thread id, with their count
};

// A thread's use of one object. `refs` counts the tree's reference plus one for each
// operation of the thread using the record right now. The other fields are written only by
// the record's own thread while it holds such a reference; the reaper reads them only once
// it has seen `refs` at 1 under the write lock, when no such write can be going on or start.
struct refobj_thread {
  vumo_rb_node_t node;
  uint32_t tid;
  std::atomic<int32_t> refs;
  int32_t holds;        // calls of this thread pinning the object (REFOBJ_DESTROY_WAIT only)
  uint32_t lock_state;  // kRefWriteHeld | read nesting depth
  uint64_t last_use;    // millisecond tick of the last find
};

namespace vumo {

inline constexpr uint32_t kRefWriteHeld = 1u << 31;  // inside this thread's write call
inline constexpr uint32_t kRefReadDepthMask = ~kRefWriteHeld;
inline constexpr uint32_t kRefTableMax = 20480;   // live objects of every kind together
inline constexpr int32_t kRefReapAbove = 64;      // records an object keeps before reaping
inline constexpr int32_t kRefReapIdleMs = 60000;  // idle time of a record the reaper frees

// From the library constructor, before anything can create an object.
void refobj_table_init();

// A new object of class cls, in the table with its id set; or an error word (is_err):
// -EINVAL (class size below the base record), -ENOMEM, -EOVERFLOW (the table is full), or
// the class init's error. The further arguments are handed to the class init.
vumo_refobj* refobj_create(const refobj_class* cls, void* arg, vumo_ref_dtor_f dtor,
                           int no_call_lock, int recursive, int destroy_wait, ...);
vumo_refobj* refobj_vcreate(const refobj_class* cls, void* arg, vumo_ref_dtor_f dtor,
                            int no_call_lock, int recursive, int destroy_wait, va_list extra);

// Fields 2 to 9 of the base record. Always 0.
int refobj_base_init(vumo_refobj* obj, void* arg, vumo_ref_dtor_f dtor, int no_call_lock,
                     int recursive, int destroy_wait);
// Deletes both locks and frees the thread records that remain.
void refobj_base_fini(vumo_refobj* obj);

// The object ref names, with one reference taken (and, for REFOBJ_DESTROY_WAIT objects, one
// hold counted in the calling thread's record); null when ref is invalid or names no object.
vumo_refobj* refobj_get(vumo_ref_t ref);
// Undoes refobj_get, on the same thread.
void refobj_put(vumo_refobj* obj);
// refobj_get for the record T of an object of class cls (or also, for a module with two):
// null, the reference given back, when ref names an object of another class. The record
// embeds the base record first.
template <class T>
T* refobj_get_as(vumo_ref_t ref, const refobj_class* cls, const refobj_class* also = nullptr) {
  vumo_refobj* obj = refobj_get(ref);
  if (obj && obj->cls != cls && obj->cls != also) {
    refobj_put(obj);
    return nullptr;
  }
  return reinterpret_cast<T*>(obj);
}
// Drops one reference; the last runs the destructor and the class fini and frees the slot.
void refobj_release(vumo_refobj* obj);

// What a read call does before and after its function. refobj_rdlock returns 0, or -1 when
// the object is marked destroyed, the lock already given back. Misuse aborts the process.
int refobj_rdlock(vumo_refobj* obj);
void refobj_rdunlock(vumo_refobj* obj);

// True when the calling thread is inside a queued call bound to obj.
bool refobj_running(vumo_refobj* obj);
// True when such a call holds obj's read lock (obj lacks REFOBJ_NO_CALL_LOCK).
bool refobj_call_locked(vumo_refobj* obj);

// 0, or -ENOENT (no object), -EINVAL (another deleting destroy came first), -EPERM (already
// marked, without do_delete). With do_delete the id stops resolving and the table's
// reference is dropped.
int refobj_destroy(vumo_ref_t ref, int do_delete);

// Objects alive, of every class, and a log line for each at the process's end.
uint32_t refobj_count();
void refobj_report_live();

// refobj_get / refobj_put on every return path.
using ObjRef = HeldRef<vumo_refobj, refobj_put>;

}  // namespace vumo
