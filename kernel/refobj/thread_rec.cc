// Thread records: lookup by thread id, creation, the reaper.
#include "kernel/refobj/thread_rec.h"

#include <stdlib.h>

#include "base/err.h"
#include "lib/rbtree/rbtree.h"
#include "os/ntoskrnl/kernel/mem/mem.h"
#include "os/ntoskrnl/kernel/thread/thread.h"
#include "os/ntoskrnl/kernel/time/time.h"

namespace vumo {
namespace {

refobj_thread* rec_of(vumo_rb_node_t* n) { return reinterpret_cast<refobj_thread*>(n); }

// Unsigned thread-id order. Node against node for insertions; lookups descend by hand.
int __cdecl rec_cmp(vumo_rb_node_t* node, vumo_rb_node_t* other, va_list keys) {
  uint32_t a = rec_of(node)->tid;
  uint32_t b = other ? rec_of(other)->tid : va_arg(keys, uint32_t);
  return a < b ? -1 : a > b;
}

// Under rec_lock. With `link` set, also the empty link an insertion of tid would fill and
// its parent.
refobj_thread* descend(vumo_rb_root_t* root, uint32_t tid, vumo_rb_node_t*** link = nullptr,
                       vumo_rb_node_t** parent = nullptr) {
  vumo_rb_node_t** at = &root->node;
  vumo_rb_node_t* up = nullptr;
  while (*at) {
    uint32_t here = rec_of(*at)->tid;
    if (here == tid) return rec_of(*at);
    up = *at;
    at = tid < here ? &(*at)->left : &(*at)->right;
  }
  if (link) {
    *link = at;
    *parent = up;
  }
  return nullptr;
}

// The stamp is the record's own thread's, written while it holds a reference: see
// refobj_thread. The coarse clock is enough for an idle limit of a minute and costs no call
// into the system on every lock call.
void stamp(refobj_thread* rec) { rec->last_use = tick_ms_coarse(); }

bool reapable(const refobj_thread* rec, uint32_t now) {
  return rec->refs.load() == 1 && rec->holds == 0 && rec->lock_state == 0 &&
         static_cast<int32_t>(now - static_cast<uint32_t>(rec->last_use)) >= kRefReapIdleMs;
}

int __cdecl free_rec(vumo_rb_node_t* n, void*) {
  mem_free(rec_of(n));
  return 0;
}

}  // namespace

void refobj_rec_init(vumo_refobj* obj) {
  rwlock_init(&obj->rec_lock);
  rb_root_init(&obj->recs, rec_cmp);
}

refobj_thread* refobj_rec_find(vumo_refobj* obj) {
  refobj_thread* rec;
  {
    ReadGuard guard(&obj->rec_lock);
    rec = descend(&obj->recs, os_thread_self());
    if (!rec) return nullptr;
    rec->refs.fetch_add(1);
  }
  stamp(rec);
  return rec;
}

refobj_thread* refobj_rec_find_existing(vumo_refobj* obj) {
  refobj_thread* rec = refobj_rec_find(obj);
  if (!rec) abort();
  return rec;
}

refobj_thread* refobj_rec_find_or_create(vumo_refobj* obj) {
  if (refobj_thread* rec = refobj_rec_find(obj)) return rec;
  auto* rec = static_cast<refobj_thread*>(mem_alloc(sizeof(refobj_thread)));
  if (!rec) abort();  // no error result to report it through
  rec->tid = os_thread_self();
  rec->refs.store(2, std::memory_order_relaxed);  // the tree's and ours; published below
  rec->holds = 0;
  rec->lock_state = 0;
  stamp(rec);
  WriteGuard guard(&obj->rec_lock);
  // Only this thread inserts records with its id, so the place found is still free.
  vumo_rb_node_t** link;
  vumo_rb_node_t* parent;
  BUG_ON(descend(&obj->recs, rec->tid, &link, &parent) != nullptr);
  rb_link_node(&rec->node, parent, link);
  rb_link_and_balance(&obj->recs, &rec->node);
  return rec;
}

void refobj_rec_put(refobj_thread* rec) {
  if (rec->refs.fetch_sub(1) == 1) mem_free(rec);
}

void refobj_rec_reap_if_needed(vumo_refobj* obj) {
  // A peek without the lock: a stale count only moves the reaping to the next unlock.
  if (std::atomic_ref(obj->recs.count).load(std::memory_order_relaxed) <= kRefReapAbove) return;
  uint32_t now = static_cast<uint32_t>(tick_ms_coarse());
  WriteGuard guard(&obj->rec_lock);
  // The walk steps to the next node before erasing: erasing the node it stands on would
  // lose its place.
  for (vumo_rb_node_t* n = rb_leftmost(&obj->recs); n;) {
    vumo_rb_node_t* next = rb_next(n);
    if (reapable(rec_of(n), now)) {
      rb_erase(&obj->recs, n);
      mem_free(rec_of(n));
    }
    n = next;
  }
}

void refobj_rec_free_all(vumo_refobj* obj) {
  // Post-order: every node is freed after its children were visited.
  rb_traverse_lrd(&obj->recs, free_rec, nullptr);
  rb_root_init(&obj->recs, rec_cmp);
  rwlock_fini(&obj->rec_lock);
}

}  // namespace vumo
