// Conditions: a list of waiters, oldest first, each sleeping on a word of its own entry.
//
// A woken waiter stays in the list until it has taken back the caller's lock (the finaliser
// waits for the list to empty), marked so that the next signal goes to the next waiter: two
// signals wake two waiters. A waiter whose time ran out but which has not yet left the list
// can take a signal meant for the next one and then reports itself woken; every user
// re-checks its predicate.
//
// The waiter sleeps in an address wait on its entry's `signaled` word, which stays in the
// process: no kernel object is made, waited on or closed. Why no wake-up is lost: a signaller
// marks the word and wakes its address under the condition's lock, while the entry is listed
// and so alive (its waiter unlinks it under that lock before its frame goes); the system
// compares the word with 0 under its own lock of the address, so a mark made before the
// waiter got there makes the wait return at once, and one made after wakes it. Only the
// entry's own thread ever waits on that address, so waking one thread there wakes it. Where
// the system lacks address waits the entry carries an auto-reset event made for the one wait,
// set after the mark.
#include <atomic>

#include "base/err.h"
#include "base/list.h"
#include "os/ntoskrnl/kernel/mem/mem.h"
#include "os/ntoskrnl/kernel/thread/thread.h"
#include "os/ntoskrnl/win.h"

namespace vumo {

void os_cond_init(vumo_cond* cond) {
  os_lock_init(&cond->lock);
  dlist_init(&cond->waiters);
  cond->waiters.event = nullptr;
}

void os_cond_fini(vumo_cond* cond) {
  // Read without the lock: the last waiter unlinks itself under it, and polling once a
  // millisecond is all a destroyer waiting for stragglers needs.
  std::atomic_ref<os_wait_entry*> first(cond->waiters.next);
  while (first.load(std::memory_order_acquire) != &cond->waiters) Sleep(1);
  os_lock_fini(&cond->lock);
}

int os_cond_wait_ms(vumo_cond* cond, vumo_lock* lock, int32_t ms) {
  os_wait_entry entry;
  entry.signaled = 0;
  entry.event = nullptr;
  if (!os_addr_wait_supported()) {
    // Made before the entry is listed, where a signal may find it, and before any other call
    // could overwrite the reason of a failure.
    entry.event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (!entry.event) fatal_system_error("CreateEventA", GetLastError());
  }
  os_lock_lock(&cond->lock);
  os_lock_unlock(lock);
  dlist_link_tail(&cond->waiters, &entry);
  os_lock_unlock(&cond->lock);

  if (entry.event)
    WaitForSingleObject(entry.event, ms < 0 ? INFINITE : static_cast<DWORD>(ms));
  else
    os_addr_wait_while(&entry.signaled, 0, ms);

  os_lock_lock(lock);
  os_lock_lock(&cond->lock);
  // Every wake-up marks the entry before it wakes the waiter, so the mark alone tells.
  bool woken = entry.signaled;
  dlist_unlink(&entry);
  os_lock_unlock(&cond->lock);
  if (entry.event) CloseHandle(entry.event);
  return woken ? 0 : -1;
}

namespace {

// Called under the condition's lock, with e listed.
void wake(os_wait_entry* e) {
  // Relaxed: the waiter only decides by it whether to sleep on; it reads the mark that counts
  // under the condition's lock.
  std::atomic_ref(e->signaled).store(1, std::memory_order_relaxed);
  if (e->event)
    SetEvent(e->event);
  else
    os_addr_wake_one(&e->signaled);
}

}  // namespace

void os_cond_signal(vumo_cond* cond) {
  LockGuard guard(&cond->lock);
  for (os_wait_entry* e = cond->waiters.next; e != &cond->waiters; e = e->next) {
    if (e->signaled) continue;
    wake(e);
    return;
  }
}

void os_cond_broadcast(vumo_cond* cond) {
  LockGuard guard(&cond->lock);
  for (os_wait_entry* e = cond->waiters.next; e != &cond->waiters; e = e->next) {
    if (!e->signaled) wake(e);
  }
}

}  // namespace vumo

using namespace vumo;

extern "C" {

VUMO_API vumo_cond_t __cdecl vumo_cond_create(void) {
  auto* cond = static_cast<vumo_cond*>(mem_alloc(sizeof(vumo_cond)));
  if (cond) os_cond_init(cond);
  return cond;
}

VUMO_API void __cdecl vumo_cond_destroy(vumo_cond_t cond) {
  os_cond_fini(cond);
  mem_free(cond);
}

VUMO_API int __cdecl vumo_cond_wait(vumo_cond_t cond, vumo_lock_t lock) {
  return os_cond_wait_ms(cond, lock, -1);
}

VUMO_API int __cdecl vumo_cond_timedwait(vumo_cond_t cond, vumo_lock_t lock, int32_t ms) {
  return os_cond_wait_ms(cond, lock, ms) == 0 ? 1 : 0;
}

VUMO_API void __cdecl vumo_cond_signal(vumo_cond_t cond) { os_cond_signal(cond); }
VUMO_API void __cdecl vumo_cond_broadcast(vumo_cond_t cond) { os_cond_broadcast(cond); }

}  // extern "C"
