// Waiting in tests: every wait has a bound, generous because wine on a shared machine is
// slow, so that a lost wake-up fails a test instead of hanging it.
#pragma once

#include <windows.h>

#include <stdint.h>

#include <memory>
#include <utility>

namespace vumo_test {

inline constexpr DWORD kBound = 30000;  // ms

// How long a test watches for something that must not happen (a writer getting in, a wait
// returning early, a killed timer firing) before it goes on. Spent waiting for the event
// that would show the fault, so that the fault ends the watch at once.
inline constexpr DWORD kQuiet = 100;  // ms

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

// Runs f on a thread of its own and waits, within the bound, until that thread has ended: for
// a blocking call that takes no time limit. False if it had not; the thread then stays
// behind, so f must own what it touches (captures by value, shared pointers). A system
// thread waited on by its handle: detached runtime threads, each ending on its own, made
// busy runs under wine hang now and then.
template <class F>
bool returns_within_bound(F f) {
  struct Run {
    F f;
    static DWORD WINAPI start(void* self) {
      std::unique_ptr<Run> run(static_cast<Run*>(self));
      run->f();
      return 0;
    }
  };
  auto* run = new Run{std::move(f)};
  HANDLE thread = CreateThread(nullptr, 0, Run::start, run, 0, nullptr);
  if (!thread) {
    delete run;
    return false;
  }
  bool returned = WaitForSingleObject(thread, kBound) == WAIT_OBJECT_0;
  CloseHandle(thread);
  return returned;
}

}  // namespace vumo_test
