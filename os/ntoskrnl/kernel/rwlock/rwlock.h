// Read-write locks: a writer mutex that serialises writers, over a counting read-write
// semaphore with a biased counter.
//
// The semaphore's count is a sum of biases, changed only by locked instructions:
//   +1        each active holder; the low 16 bits (kRwActiveMask) count them
//   -0x10000  kRwWaitingBias, added once while the waiter list is not empty
//   -0xFFFF   kRwWriteBias = kRwWaitingBias + 1, a writer: one holder plus a waiting bias
// so 0 is free, a positive count is that many readers with nobody queued, and a negative
// count means a writer holds it or someone is queued, or both; exactly kRwWaitingBias means
// waiters are queued and nobody is active. The fast paths are one locked instruction
// (inline here); the slow paths queue on the waiter list under the wait lock, each waiter
// with a condition of its own stack, and are out of line.
//
// Readers use the semaphore alone. Writers take the writer mutex and then try the semaphore,
// polling every 10 us while readers are inside; they never queue in it. Only an upgrading
// reader (rd2wrlock), already holding the mutex, queues as a writer. Lock order: writer
// mutex, then the wait lock. A reader is granted the lock by whoever wakes it (the count
// already includes it when it wakes); a writer is only woken and takes the lock itself.
//
// The record may be a constinit global ({} zero-initialises it); rwlock_init sets it up in
// place before first use, and nothing in it needs tearing down at exit.
#pragma once

#include <stdint.h>

#include <atomic>

#include "os/ntoskrnl/kernel/thread/thread.h"

namespace vumo {

inline constexpr int32_t kRwActiveMask = 0xFFFF;
inline constexpr int32_t kRwActiveBias = 1;
inline constexpr int32_t kRwWaitingBias = -0x10000;
inline constexpr int32_t kRwWriteBias = kRwWaitingBias + kRwActiveBias;

inline constexpr int32_t kRwWaiterWriter = 0;
inline constexpr int32_t kRwWaiterReader = 1;

}  // namespace vumo

// One waiting thread, on its own stack for one wait.
struct rwlock_waiter {
  rwlock_waiter* next;
  rwlock_waiter* prev;
  struct vumo_cond* cond;  // set while waiting; a waker clears it to hand a reader the lock
  int32_t type;            // kRwWaiterReader or kRwWaiterWriter
};

struct rwlock_sem {
  std::atomic<int32_t> count;  // the biases above
  struct vumo_lock wait_lock;  // guards the list and each waiter's cond
  rwlock_waiter waiters;       // circular list head: next is the oldest waiter
};

struct vumo_rwlock {
  struct vumo_lock writer_mutex;   // held by a writer for its whole write section
  std::atomic<int32_t> upgrading;  // 1 while an upgrader holds writer_mutex, until it leaves
  struct rwlock_sem sem;
};

namespace vumo {

void rwlock_init(vumo_rwlock* rw);
void rwlock_fini(vumo_rwlock* rw);

// The semaphore's slow paths, entered with the fast path's bias already added. Kept out of
// line (even where they are defined), so that the fast paths stay a few instructions with no
// frame to set up.
[[gnu::noinline, gnu::cold]] void rwlock_sem_read_slow(rwlock_sem* sem);
[[gnu::noinline, gnu::cold]] void rwlock_sem_write_slow(rwlock_sem* sem);
// Hands the semaphore on to the oldest waiter(s), if any.
[[gnu::noinline, gnu::cold]] void rwlock_sem_wake(rwlock_sem* sem);
// Polls until the semaphore's write try succeeds; entered and left with writer_mutex held.
[[gnu::noinline, gnu::cold]] void rwlock_wrlock_slow(vumo_rwlock* rw);

// Every count change below is a seq_cst read-modify-write, one locked instruction on this
// processor: a full barrier, so taking the lock acquires and giving it back releases.

inline void rwlock_sem_read_lock(rwlock_sem* sem) {
  if (sem->count.fetch_add(kRwActiveBias) + kRwActiveBias < 0) rwlock_sem_read_slow(sem);
}

inline void rwlock_sem_read_unlock(rwlock_sem* sem) {
  if (sem->count.fetch_sub(kRwActiveBias) - kRwActiveBias < 0) rwlock_sem_wake(sem);
}

inline void rwlock_sem_write_lock(rwlock_sem* sem) {
  if (sem->count.fetch_add(kRwWriteBias) & kRwActiveMask) rwlock_sem_write_slow(sem);
}

inline void rwlock_sem_write_unlock(rwlock_sem* sem) {
  if (sem->count.fetch_sub(kRwWriteBias) - kRwWriteBias < 0) rwlock_sem_wake(sem);
}

// Fails while a writer holds the semaphore or anyone is queued. The first read may be
// stale (relaxed): the compare-and-exchange checks it.
inline bool rwlock_sem_read_try(rwlock_sem* sem) {
  int32_t c = sem->count.load(std::memory_order_relaxed);
  while (c + kRwActiveBias > 0) {
    if (sem->count.compare_exchange_weak(c, c + kRwActiveBias)) return true;
  }
  return false;
}

// Fails only while someone is active; queued waiters alone do not stop it.
inline bool rwlock_sem_write_try(rwlock_sem* sem) {
  int32_t c = sem->count.load(std::memory_order_relaxed);
  while ((c & kRwActiveMask) == 0) {
    if (sem->count.compare_exchange_weak(c, c + kRwWriteBias)) return true;
  }
  return false;
}

inline void rwlock_rdlock(vumo_rwlock* rw) { rwlock_sem_read_lock(&rw->sem); }
inline void rwlock_rdunlock(vumo_rwlock* rw) { rwlock_sem_read_unlock(&rw->sem); }
inline bool rwlock_tryrdlock(vumo_rwlock* rw) { return rwlock_sem_read_try(&rw->sem); }

inline void rwlock_wrlock(vumo_rwlock* rw) {
  os_lock_lock(&rw->writer_mutex);
  if (!rwlock_sem_write_try(&rw->sem)) rwlock_wrlock_slow(rw);
}

// Waits for another writer to leave, then fails only when readers are inside.
inline bool rwlock_trywrlock(vumo_rwlock* rw) {
  os_lock_lock(&rw->writer_mutex);
  if (rwlock_sem_write_try(&rw->sem)) return true;
  os_lock_unlock(&rw->writer_mutex);
  return false;
}

inline void rwlock_wrunlock(vumo_rwlock* rw) {
  // Cleared before the semaphore lets readers in: a reader that enters at once and upgrades
  // must not find the flag of a write section that has ended and take itself for the
  // second of two upgraders. The release below publishes the store.
  rw->upgrading.store(0, std::memory_order_relaxed);
  rwlock_sem_write_unlock(&rw->sem);
  os_lock_unlock(&rw->writer_mutex);
}

// Turns the caller's read lock into the write lock; no writer gets in between. Two readers
// upgrading at once, or the writer calling it, end the process (abort).
void rwlock_rd2wrlock(vumo_rwlock* rw);
// Turns the caller's write lock into a read lock; readers may enter, writers may not.
void rwlock_wr2rdlock(vumo_rwlock* rw);

class [[nodiscard]] ReadGuard {
 public:
  explicit ReadGuard(vumo_rwlock* rw) : rw_(rw) { rwlock_rdlock(rw_); }
  ~ReadGuard() { rwlock_rdunlock(rw_); }
  ReadGuard(const ReadGuard&) = delete;
  ReadGuard(ReadGuard&&) = delete;
  ReadGuard& operator=(const ReadGuard&) = delete;
  ReadGuard& operator=(ReadGuard&&) = delete;

 private:
  vumo_rwlock* rw_;
};

class [[nodiscard]] WriteGuard {
 public:
  explicit WriteGuard(vumo_rwlock* rw) : rw_(rw) { rwlock_wrlock(rw_); }
  ~WriteGuard() { rwlock_wrunlock(rw_); }
  WriteGuard(const WriteGuard&) = delete;
  WriteGuard(WriteGuard&&) = delete;
  WriteGuard& operator=(const WriteGuard&) = delete;
  WriteGuard& operator=(WriteGuard&&) = delete;

 private:
  vumo_rwlock* rw_;
};

}  // namespace vumo
