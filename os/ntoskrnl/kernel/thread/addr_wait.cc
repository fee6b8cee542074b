// Waiting on a word's value, through the system's address waits (a futex: a wait and a
// wake-up stay in the process while no kernel object is needed). They exist from Windows 8 on;
// where they are missing, a waiter yields its time slice between looks instead, and the
// queues, which ask first, sleep on kernel objects.
#include <atomic>

#include "os/ntoskrnl/kernel/thread/thread.h"
#include "os/ntoskrnl/kernel/time/time.h"
#include "os/ntoskrnl/win.h"

namespace vumo {
namespace {

using WaitOnAddressFn = LONG(NTAPI*)(const void* addr, const void* compare, SIZE_T size,
                                     const LARGE_INTEGER* timeout);
using WakeAddressFn = void(NTAPI*)(const void* addr);

// Written once by the library constructor.
constinit WaitOnAddressFn g_wait_on_address = nullptr;
constinit WakeAddressFn g_wake_address_single = nullptr;

// What the wait returns when its time ran out.
inline constexpr LONG kWaitTimedOut = 0x102;  // STATUS_TIMEOUT

}  // namespace

void os_addr_wait_init() {
  HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  g_wait_on_address = os_proc<WaitOnAddressFn>(ntdll, "RtlWaitOnAddress");
  g_wake_address_single = os_proc<WakeAddressFn>(ntdll, "RtlWakeAddressSingle");
  if (!g_wait_on_address || !g_wake_address_single) g_wait_on_address = nullptr;
}

bool os_addr_wait_supported() { return g_wait_on_address != nullptr; }

bool os_addr_wait(const int32_t* addr, int32_t expected, int32_t ms) {
  if (!g_wait_on_address) {
    Sleep(ms == 0 ? 0 : 1);
    return true;
  }
  LARGE_INTEGER relative;
  relative.QuadPart = -static_cast<LONGLONG>(ms) * 10000;  // 100 ns units, negative: relative
  return g_wait_on_address(addr, &expected, sizeof(expected), ms < 0 ? nullptr : &relative) !=
         kWaitTimedOut;
}

bool os_addr_wait_while(const int32_t* addr, int32_t expected, int32_t ms) {
  // Relaxed: the caller's lock, or an acquire of its own after this returns, orders what the
  // waker wrote before changing the word; here the value only decides whether to sleep on.
  std::atomic_ref<int32_t> word(*const_cast<int32_t*>(addr));  // only loaded
  if (ms < 0) {
    while (word.load(std::memory_order_relaxed) == expected) os_addr_wait(addr, expected, -1);
    return true;
  }
  // A wait may return early with the word unchanged: the rest of the time is slept again.
  const uint64_t end = tick_ms() + static_cast<uint32_t>(ms);
  while (word.load(std::memory_order_relaxed) == expected) {
    const uint64_t now = tick_ms();
    if (now >= end || !os_addr_wait(addr, expected, static_cast<int32_t>(end - now)))
      return word.load(std::memory_order_relaxed) != expected;
  }
  return true;
}

void os_addr_wake_one(const int32_t* addr) {
  if (g_wake_address_single) g_wake_address_single(addr);
}

}  // namespace vumo
