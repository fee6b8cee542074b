// Thread records of reference objects: each thread's holds and lock state on one object,
// kept in the object's tree under `rec_lock`, reaped lazily.
//
// A find takes a reference on the record under `rec_lock` for reading and stamps it; the
// caller gives it back with refobj_rec_put once it has made its change. Only the reaper and
// the object's fini drop the tree's own reference.
#pragma once

#include "kernel/refobj/refobj.h"

namespace vumo {

// The calling thread's record with a reference taken, or null when it has none.
refobj_thread* refobj_rec_find(vumo_refobj* obj);
// The same, aborting the process when the thread has no record (an unlock without a lock).
refobj_thread* refobj_rec_find_existing(vumo_refobj* obj);
// The same, creating the record when the thread has none; out of memory aborts.
refobj_thread* refobj_rec_find_or_create(vumo_refobj* obj);
void refobj_rec_put(refobj_thread* rec);

// After an unlock done through a record: frees the idle records nobody uses, when the
// object has more than kRefReapAbove of them.
void refobj_rec_reap_if_needed(vumo_refobj* obj);

// From the base fini, when nobody can use the object any more.
void refobj_rec_init(vumo_refobj* obj);
void refobj_rec_free_all(vumo_refobj* obj);

}  // namespace vumo
