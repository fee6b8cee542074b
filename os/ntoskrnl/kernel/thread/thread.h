// Threads, locks and conditions: the layer everything that blocks is built on.
//
// A lock record knows its holder when it is not recursive, so that unlocking from the
// wrong thread, or entering twice, ends in a fatal report instead of a silent corruption.
// A condition keeps its waiters in a list guarded by a lock of its own, each waiter sleeping
// on a word of its own entry (an address wait, which stays in the process; where the system
// lacks address waits, a private auto-reset event for the one wait): signals go to waiters in
// arrival order, each to one not woken before.
// Lock order in a condition wait: the caller's lock before the condition's own.
//
// Library records embed these by value (os_lock_init / os_cond_init); callers get heap
// records through vumo_lock_create / vumo_cond_create. No Windows type shows here: the
// critical section is kept as opaque words of the same size.
#pragma once

#include <stdint.h>

#include "vumo.h"

// A CRITICAL_SECTION's words in its own order (debug information, lock count, recursion
// count, owning thread, semaphore, spin count): 24 bytes on x86, 40 on x64, where the
// pointer-sized ones double and the two counts stay 32 bits.
struct os_critical_section {
  void* debug_info;
  int32_t lock_count;
  int32_t recursion_count;
  void* owning_thread;
  void* lock_semaphore;
  uintptr_t spin_count;
};

struct vumo_lock {
  os_critical_section cs;
  int32_t recursive;  // 1: the holder may lock again, nesting counted by the section
  uint32_t owner;     // non-recursive only: the holder's thread id, 0 while free
};

struct os_wait_entry {
  os_wait_entry* next;
  os_wait_entry* prev;
  void* event;       // null: the waiter sleeps on `signaled`; else, where the system lacks
                     // address waits, an auto-reset event created for this one wait
  int32_t signaled;  // a signal chose this waiter; it stays listed until it leaves
};

struct vumo_cond {
  struct vumo_lock lock;  // non-recursive, guards the list
  os_wait_entry waiters;  // circular list head: next is the oldest waiter
};

namespace vumo {

using os_thread_entry_f = void (*)(void* arg);

inline constexpr unsigned kThreadPriorityMax = VUMO_THRD_PRI_RT;
inline constexpr unsigned kThreadNameMax = 31;  // longer names are announced cut to this

// Runs entry(arg) on a new thread named `name` (may be null) with priority level 0..5.
// Returns 0 with the id in *tid_out once the thread has announced its name, applied its
// priority and is about to call entry; -EAGAIN when the system refuses the thread (its last
// error says why); -EINVAL for a priority above 5. Without handle_out no handle is kept: the
// thread is never joined. With it, the thread's handle (all access rights) is stored in
// *handle_out before entry runs, so that entry may read it there; the handle is then the
// caller's, to close with os_thread_close.
int os_thread_create(uint32_t* tid_out, const char* name, unsigned priority,
                     os_thread_entry_f entry, void* arg, void** handle_out = nullptr);
uint32_t os_thread_self();
// Tells an attached debugger the calling thread's name.
void os_set_thread_name(const char* name);
// The instruction address the thread stands at (a sample: it is not suspended), 0 when its
// context cannot be read.
uintptr_t os_thread_pc(void* thread_handle);
// A handle on the calling thread with which another thread can sample it (its context, its
// times) and wait for its end; null when the system refuses. os_thread_close gives it back.
void* os_thread_open_self();
void os_thread_close(void* thread_handle);
// True once the thread behind a handle from os_thread_open_self has ended.
bool os_thread_ended(void* thread_handle);
// Sleeps the calling thread for about ms milliseconds.
void os_sleep_ms(uint32_t ms);
// True when a debugger is attached to the process.
bool os_debugger_present();
// The thread layer's start-up step: the sample lock and the symbol engine.
void os_thread_init();

void os_lock_init(vumo_lock* lock);
void os_lock_init_recursive(vumo_lock* lock);
void os_lock_fini(vumo_lock* lock);
void os_lock_lock(vumo_lock* lock);
bool os_lock_trylock(vumo_lock* lock);
void os_lock_unlock(vumo_lock* lock);

void os_cond_init(vumo_cond* cond);
// Waits until no thread is listed, then deletes the condition's lock.
void os_cond_fini(vumo_cond* cond);
// 0 when woken, -1 when `ms` ran out; negative `ms` waits without limit. `lock` is held
// once by the caller and held again on return.
int os_cond_wait_ms(vumo_cond* cond, vumo_lock* lock, int32_t ms);
void os_cond_signal(vumo_cond* cond);
void os_cond_broadcast(vumo_cond* cond);

// Waiting on a word (a futex): os_addr_wait sleeps while *addr holds `expected`, at most ms
// (negative: no limit), and may return early, so callers re-check in a loop; it returns false
// when the time ran out. os_addr_wake_one wakes one thread sleeping on addr. No kernel object
// is involved, so neither costs a round trip to the system's object manager. A waker may call
// after the word's owner has gone: an address reused meanwhile only sees a spurious wake-up.
// Where the system lacks address waits (os_addr_wait_supported is false) the wait is a short
// sleep and the wake-up nothing: fit only for a waiter that looks again soon.
bool os_addr_wait_supported();
bool os_addr_wait(const int32_t* addr, int32_t expected, int32_t ms);
// Sleeps until *addr no longer holds `expected` or ms ran out (negative: no limit), sleeping
// again after early returns; true when the word changed. Address waits only: see above.
bool os_addr_wait_while(const int32_t* addr, int32_t expected, int32_t ms);
void os_addr_wake_one(const int32_t* addr);
void os_addr_wait_init();  // part of os_thread_init

// Registers fn in the process's exit table (the C runtime's, run by exit() before the
// process ends), not in this library's own, which runs only when the library is unloaded.
void os_atexit(void(__cdecl* fn)());

class [[nodiscard]] LockGuard {
 public:
  explicit LockGuard(vumo_lock* lock) : lock_(lock) { os_lock_lock(lock_); }
  ~LockGuard() { os_lock_unlock(lock_); }
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;

 private:
  vumo_lock* lock_;
};

}  // namespace vumo
