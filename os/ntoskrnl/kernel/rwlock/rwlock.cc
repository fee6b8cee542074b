// The read-write semaphore's slow paths and the lock conversions.
//
// The waiter list and each waiter's `cond` change only under the wait lock. Slow paths
// allocate nothing: a waiter and its condition live on the waiting thread's stack.
#include "os/ntoskrnl/kernel/rwlock/rwlock.h"

#include <stdlib.h>

#include "base/list.h"
#include "os/ntoskrnl/kernel/mem/mem.h"

namespace vumo {
namespace {

enum class Grant { kAny, kReadersOnly };

bool list_empty(const rwlock_sem* sem) { return dlist_empty(&sem->waiters); }

// Readers wait until a waker clears their `cond`: the waker's release store, after it has
// counted them in, pairs with this acquire load.
std::atomic_ref<vumo_cond*> handoff(rwlock_waiter* w) { return std::atomic_ref(w->cond); }

// Called with the wait lock held and the first waiter a reader: counts in the readers at
// the front of the list and wakes them.
void grant_readers(rwlock_sem* sem) {
  rwlock_waiter* head = &sem->waiters;
  // Claim one holder first, so that a writer cannot take the semaphore while the readers
  // are counted. A count below the waiting bias means a writer holds it: take the claim
  // back, and stop if someone is still active (whoever leaves last wakes us again).
  int32_t before = sem->count.fetch_add(kRwActiveBias);
  while (before < kRwWaitingBias) {
    if ((sem->count.fetch_sub(kRwActiveBias) - kRwActiveBias) & kRwActiveMask) return;
    before = sem->count.fetch_add(kRwActiveBias);
  }

  int32_t readers = 1;
  rwlock_waiter* last = head->next;
  while (last->next != head && last->next->type == kRwWaiterReader) {
    last = last->next;
    ++readers;
  }
  int32_t adjustment = readers - 1;                      // one was claimed above
  if (last->next == head) adjustment -= kRwWaitingBias;  // nobody left queued
  if (adjustment) sem->count.fetch_add(adjustment);

  rwlock_waiter* after = last->next;
  for (rwlock_waiter* w = head->next; w != after;) {
    // The reader looks at `cond` only under the wait lock, which is ours until the list is
    // mended below, so its record and condition stay valid while we signal.
    rwlock_waiter* next = w->next;
    vumo_cond* cond = w->cond;
    handoff(w).store(nullptr, std::memory_order_release);
    os_cond_signal(cond);
    w = next;
  }
  head->next = after;
  after->prev = head;
}

// Called with the wait lock held and the list not empty. A writer is only woken: it takes
// the semaphore itself once it finds nobody active.
void grant(rwlock_sem* sem, Grant mode) {
  rwlock_waiter* first = sem->waiters.next;
  if (first->type == kRwWaiterWriter) {
    if (mode == Grant::kAny) os_cond_signal(first->cond);
    return;
  }
  grant_readers(sem);
}

}  // namespace

void rwlock_init(vumo_rwlock* rw) {
  os_lock_init(&rw->writer_mutex);
  rw->upgrading.store(0, std::memory_order_relaxed);
  rw->sem.count.store(0, std::memory_order_relaxed);
  os_lock_init(&rw->sem.wait_lock);
  dlist_init(&rw->sem.waiters);
  rw->sem.waiters.cond = nullptr;
  rw->sem.waiters.type = kRwWaiterWriter;
}

void rwlock_fini(vumo_rwlock* rw) {
  os_lock_fini(&rw->writer_mutex);
  os_lock_fini(&rw->sem.wait_lock);
}

void rwlock_sem_wake(rwlock_sem* sem) {
  LockGuard guard(&sem->wait_lock);
  if (!list_empty(sem)) grant(sem, Grant::kAny);
}

void rwlock_sem_read_slow(rwlock_sem* sem) {
  vumo_cond cond;
  os_cond_init(&cond);
  rwlock_waiter self{nullptr, nullptr, &cond, kRwWaiterReader};

  // By hand, not a guard: the wait below gives the lock back and takes it again.
  os_lock_lock(&sem->wait_lock);
  bool was_empty = list_empty(sem);
  int32_t adjustment = -kRwActiveBias;  // the fast path's claim
  if (was_empty) adjustment += kRwWaitingBias;
  dlist_link_tail(&sem->waiters, &self);
  int32_t n = sem->count.fetch_add(adjustment) + adjustment;
  // Nobody active, or no writer active or queued (the writer we met has left): the lock is
  // free for us and whoever queued behind the last writer.
  if (n == kRwWaitingBias || (n > kRwWaitingBias && was_empty)) grant(sem, Grant::kAny);
  while (handoff(&self).load(std::memory_order_acquire) != nullptr)
    os_cond_wait_ms(&cond, &sem->wait_lock, -1);
  os_lock_unlock(&sem->wait_lock);
  os_cond_fini(&cond);
}

void rwlock_sem_write_slow(rwlock_sem* sem) {
  vumo_cond cond;
  os_cond_init(&cond);
  rwlock_waiter self{nullptr, nullptr, &cond, kRwWaiterWriter};

  os_lock_lock(&sem->wait_lock);  // by hand: the wait gives it back
  bool was_empty = list_empty(sem);
  int32_t adjustment = -kRwWriteBias;  // the fast path's claim
  if (was_empty) adjustment += kRwWaitingBias;
  dlist_link_tail(&sem->waiters, &self);
  int32_t n = sem->count.fetch_add(adjustment) + adjustment;
  // Only readers hold it and others were queued before us: readers at the front may join.
  if (n > kRwWaitingBias && !was_empty) grant(sem, Grant::kReadersOnly);
  for (;;) {
    if ((n & kRwActiveMask) == 0) {
      // Nobody active: take it, keeping the waiting bias only if others stay queued.
      bool alone = self.next == &sem->waiters && self.prev == &sem->waiters;
      int32_t expected = kRwWaitingBias;
      if (sem->count.compare_exchange_strong(expected,
                                             alone ? kRwWriteBias : kRwWriteBias + kRwWaitingBias))
        break;
    }
    os_cond_wait_ms(&cond, &sem->wait_lock, -1);
    n = sem->count.load();
  }
  dlist_unlink(&self);
  os_lock_unlock(&sem->wait_lock);
  os_cond_fini(&cond);
}

void rwlock_wrlock_slow(vumo_rwlock* rw) {
  // Readers are inside. Give the mutex back while sleeping, so that an upgrading reader can
  // take it, and poll.
  do {
    os_lock_unlock(&rw->writer_mutex);
    vumo_usleep(10);
    os_lock_lock(&rw->writer_mutex);
  } while (!rwlock_sem_write_try(&rw->sem));
}

void rwlock_rd2wrlock(vumo_rwlock* rw) {
  while (!os_lock_trylock(&rw->writer_mutex)) {
    // Another upgrader holds the mutex and waits for our read lock to go, while we would
    // wait for its mutex: neither could ever move. The flag of a finished write section is
    // cleared before any reader can enter, so this is never a stale one. Relaxed: a stale 0
    // only costs one more poll, and the other upgrader's 1 stays until we leave.
    if (rw->upgrading.load(std::memory_order_relaxed)) abort();
    // The writer itself asking would poll for good.
    if (std::atomic_ref(rw->writer_mutex.owner).load(std::memory_order_relaxed) == os_thread_self())
      abort();
    vumo_usleep(10);
  }
  rw->upgrading.store(1, std::memory_order_relaxed);
  rwlock_sem_read_unlock(&rw->sem);
  rwlock_sem_write_lock(&rw->sem);
}

void rwlock_wr2rdlock(vumo_rwlock* rw) {
  // The mutex stays held throughout, so no writer gets in between; readers may. The flag is
  // cleared first for the reason given at rwlock_wrunlock.
  rw->upgrading.store(0, std::memory_order_relaxed);
  rwlock_sem_write_unlock(&rw->sem);
  rwlock_sem_read_lock(&rw->sem);
  os_lock_unlock(&rw->writer_mutex);
}

}  // namespace vumo

using namespace vumo;

extern "C" {

VUMO_API vumo_rwlock_t __cdecl vumo_rwlock_create(void) {
  auto* rw = static_cast<vumo_rwlock*>(mem_alloc(sizeof(vumo_rwlock)));
  if (rw) rwlock_init(rw);
  return rw;
}

VUMO_API void __cdecl vumo_rwlock_destroy(vumo_rwlock_t rw) {
  rwlock_fini(rw);
  mem_free(rw);
}

VUMO_API void __cdecl vumo_rwlock_rdlock(vumo_rwlock_t rw) { rwlock_rdlock(rw); }
VUMO_API void __cdecl vumo_rwlock_rdunlock(vumo_rwlock_t rw) { rwlock_rdunlock(rw); }
VUMO_API int __cdecl vumo_rwlock_tryrdlock(vumo_rwlock_t rw) { return rwlock_tryrdlock(rw); }
VUMO_API void __cdecl vumo_rwlock_wrlock(vumo_rwlock_t rw) { rwlock_wrlock(rw); }
VUMO_API void __cdecl vumo_rwlock_wrunlock(vumo_rwlock_t rw) { rwlock_wrunlock(rw); }
VUMO_API int __cdecl vumo_rwlock_trywrlock(vumo_rwlock_t rw) { return rwlock_trywrlock(rw); }
VUMO_API void __cdecl vumo_rwlock_rd2wrlock(vumo_rwlock_t rw) { rwlock_rd2wrlock(rw); }
VUMO_API void __cdecl vumo_rwlock_wr2rdlock(vumo_rwlock_t rw) { rwlock_wr2rdlock(rw); }

}  // extern "C"
