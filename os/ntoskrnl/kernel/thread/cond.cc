// Conditions: a list of waiters, oldest first, each with an event of its own.
//
// A woken waiter stays in the list until it has taken back the caller's lock (the finaliser
// waits for the list to empty), marked so that the next signal goes to the next waiter: two
// signals wake two waiters. A waiter whose time ran out but which has not yet left the list
// can take a signal meant for the next one and then reports itself woken; every user
// re-checks its predicate.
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
  // Made before the entry is listed, where a signal may find it, and before any other call
  // could overwrite the reason of a failure.
  entry.event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  if (!entry.event) fatal_system_error("CreateEventA", GetLastError());
  os_lock_lock(&cond->lock);
  os_lock_unlock(lock);
  dlist_link_tail(&cond->waiters, &entry);
  os_lock_unlock(&cond->lock);

  DWORD r = WaitForSingleObject(entry.event, ms < 0 ? INFINITE : static_cast<DWORD>(ms));

  os_lock_lock(lock);
  os_lock_lock(&cond->lock);
  bool woken = r == WAIT_OBJECT_0 || entry.signaled;
  dlist_unlink(&entry);
  os_lock_unlock(&cond->lock);
  CloseHandle(entry.event);
  return woken ? 0 : -1;
}

void os_cond_signal(vumo_cond* cond) {
  LockGuard guard(&cond->lock);
  for (os_wait_entry* e = cond->waiters.next; e != &cond->waiters; e = e->next) {
    if (e->signaled) continue;
    e->signaled = 1;
    SetEvent(e->event);
    return;
  }
}

void os_cond_broadcast(vumo_cond* cond) {
  LockGuard guard(&cond->lock);
  for (os_wait_entry* e = cond->waiters.next; e != &cond->waiters; e = e->next) {
    e->signaled = 1;
    SetEvent(e->event);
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
