// Locks: a critical section plus, when not recursive, the holder's id.
//
// `owner` is written only by the holder inside the section. Another thread reads it without
// synchronisation only to ask whether it holds the lock itself; only a thread can have
// written its own id there, so the answer is exact.
#include <atomic>

#include "base/err.h"
#include "os/ntoskrnl/kernel/mem/mem.h"
#include "os/ntoskrnl/kernel/thread/thread.h"
#include "os/ntoskrnl/win.h"

static_assert(sizeof(os_critical_section) == sizeof(CRITICAL_SECTION));
static_assert(alignof(os_critical_section) >= alignof(CRITICAL_SECTION));
// The lock record: the section, `recursive` and `owner`.
static_assert(sizeof(vumo_lock) == (sizeof(void*) == 4 ? 32 : 48));

namespace vumo {
namespace {

CRITICAL_SECTION* section(vumo_lock* lock) {
  return reinterpret_cast<CRITICAL_SECTION*>(&lock->cs);
}

std::atomic_ref<uint32_t> owner_of(vumo_lock* lock) { return std::atomic_ref(lock->owner); }

// Called with the section just entered.
void take_ownership(vumo_lock* lock, uint32_t self) {
  if (lock->recursive) return;
  BUG_ON(owner_of(lock).load(std::memory_order_relaxed) != 0);
  owner_of(lock).store(self, std::memory_order_relaxed);
}

// Sections guard a few instructions: a contender spins that long before it sleeps, which
// costs a system call on both sides.
inline constexpr DWORD kSpinCount = 4000;

void init_with(vumo_lock* lock, int32_t recursive) {
  if (!InitializeCriticalSectionAndSpinCount(section(lock), kSpinCount))
    fatal_system_error("InitializeCriticalSectionAndSpinCount", GetLastError());
  lock->recursive = recursive;
  lock->owner = 0;
}

}  // namespace

void os_lock_init(vumo_lock* lock) { init_with(lock, 0); }
void os_lock_init_recursive(vumo_lock* lock) { init_with(lock, 1); }
void os_lock_fini(vumo_lock* lock) { DeleteCriticalSection(section(lock)); }

void os_lock_lock(vumo_lock* lock) {
  uint32_t self = GetCurrentThreadId();
  // The holder entering again would nest silently in the section; catch it instead.
  if (!lock->recursive) BUG_ON(owner_of(lock).load(std::memory_order_relaxed) == self);
  EnterCriticalSection(section(lock));
  take_ownership(lock, self);
}

bool os_lock_trylock(vumo_lock* lock) {
  uint32_t self = GetCurrentThreadId();
  if (!lock->recursive && owner_of(lock).load(std::memory_order_relaxed) == self) {
    set_errno(EBUSY);
    return false;
  }
  if (!TryEnterCriticalSection(section(lock))) return false;
  take_ownership(lock, self);
  return true;
}

void os_lock_unlock(vumo_lock* lock) {
  if (!lock->recursive) {
    BUG_ON(owner_of(lock).load(std::memory_order_relaxed) != GetCurrentThreadId());
    owner_of(lock).store(0, std::memory_order_relaxed);
  }
  LeaveCriticalSection(section(lock));
}

}  // namespace vumo

using namespace vumo;

extern "C" {

VUMO_API vumo_lock_t __cdecl vumo_lock_create(int recursive) {
  auto* lock = static_cast<vumo_lock*>(mem_alloc(sizeof(vumo_lock)));
  if (!lock) return nullptr;
  if (recursive)
    os_lock_init_recursive(lock);
  else
    os_lock_init(lock);
  return lock;
}

VUMO_API void __cdecl vumo_lock_destroy(vumo_lock_t lock) {
  os_lock_fini(lock);
  mem_free(lock);
}

VUMO_API void __cdecl vumo_lock_lock(vumo_lock_t lock) { os_lock_lock(lock); }
VUMO_API int __cdecl vumo_lock_trylock(vumo_lock_t lock) { return os_lock_trylock(lock); }
VUMO_API void __cdecl vumo_lock_unlock(vumo_lock_t lock) { os_lock_unlock(lock); }

}  // extern "C"
