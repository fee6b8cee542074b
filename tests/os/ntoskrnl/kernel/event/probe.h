// What the event and read-write lock tests use to see that another thread is blocked: no
// event can announce that, so they poll with eventually().
#pragma once

#include "os/ntoskrnl/kernel/thread/thread.h"
#include "os/ntoskrnl/win.h"
#include "support/wait.h"

namespace vumo_test {

// For a lock held by the caller: true once another thread waits to enter it, which its
// critical section's count of contenders shows (compared with the count of a section held
// by one thread alone, since the encoding differs between system versions).
inline bool lock_contended(vumo_lock* lock) {
  static const LONG held_alone = [] {
    CRITICAL_SECTION scratch;
    InitializeCriticalSection(&scratch);
    EnterCriticalSection(&scratch);
    LONG v = scratch.LockCount;
    LeaveCriticalSection(&scratch);
    DeleteCriticalSection(&scratch);
    return v;
  }();
  return reinterpret_cast<CRITICAL_SECTION*>(&lock->cs)->LockCount != held_alone;
}

}  // namespace vumo_test
