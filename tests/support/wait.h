// Waiting in tests: every wait has a bound, generous because wine on a shared machine is
// slow, so that a lost wake-up fails a test instead of hanging it.
#pragma once

#include <windows.h>

#include <stdint.h>

namespace vumo_test {

inline constexpr DWORD kBound = 30000;  // ms

// A manual-reset event the test and the functions it hands to queues meet through.
struct Event {
  HANDLE h = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  ~Event() { CloseHandle(h); }
  void set() { SetEvent(h); }
  bool wait(DWORD ms = kBound) { return WaitForSingleObject(h, ms) == WAIT_OBJECT_0; }
  uintptr_t word() const { return reinterpret_cast<uintptr_t>(h); }
};

// True once pred() holds, false after the bound: for states no event announces.
template <class P>
bool eventually(P pred) {
  for (DWORD t0 = GetTickCount(); GetTickCount() - t0 < kBound; Sleep(1))
    if (pred()) return true;
  return pred();
}

}  // namespace vumo_test
