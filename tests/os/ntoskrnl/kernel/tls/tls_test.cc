// Thread-local keys and thread times, through the DLL as callers use them.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <thread>
#include <vector>

#include "vumo.h"

namespace {

// Exercises thread-local keys and thread time queries through their return values, errno and
// outputs. Each key test creates its own keys and deletes them before it ends, so the next one
// starts with those slots free. Refusals are checked by planting known values first and then
// looking for what changed. The time tests read a thread's CPU use, keep that thread busy until
// the total rises, and compare against the first reading.
TEST(TlsKey, ValuesArePerThread) {
  vumo_tls_key_t key;
  ASSERT_EQ(0, vumo_tls_key_create(&key));
  EXPECT_EQ(nullptr, vumo_tls_key_get(key));  // never set on this thread
  int here = 0, there = 0;
  ASSERT_EQ(0, vumo_tls_key_set(key, &here));
  // Joined at once, so the captured references stay valid and the final read below comes after the
  // other thread's set.
  std::thread([&] {
    EXPECT_EQ(nullptr, vumo_tls_key_get(key));
    EXPECT_EQ(0, vumo_tls_key_set(key, &there));
    EXPECT_EQ(&there, vumo_tls_key_get(key));
  }).join();
  EXPECT_EQ(&here, vumo_tls_key_get(key));
  EXPECT_EQ(0, vumo_tls_key_delete(key));
}

TEST(TlsKey, RefusalsGiveEperm) {
  vumo_tls_key_t key;
  ASSERT_EQ(0, vumo_tls_key_create(&key));
  ASSERT_EQ(0, vumo_tls_key_delete(key));
  errno = 0;
  EXPECT_EQ(-1, vumo_tls_key_delete(key));  // no longer allocated
  EXPECT_EQ(EPERM, errno);

  const vumo_tls_key_t kBeyondAnySlot = 0xFFFFFFF0u;
  errno = 0;
  EXPECT_EQ(-1, vumo_tls_key_set(kBeyondAnySlot, &key));
  EXPECT_EQ(EPERM, errno);
  EXPECT_EQ(nullptr, vumo_tls_key_get(kBeyondAnySlot));

  errno = 0;
  EXPECT_EQ(-1, vumo_tls_key_create(nullptr));
  EXPECT_EQ(EINVAL, errno);
}

// No thread is started while the slots are used up: the runtime may need one for it.
TEST(TlsKey, RunningOutGivesEpermAndLeavesTheOutputAlone) {
  std::vector<vumo_tls_key_t> keys;
  vumo_tls_key_t key = 0;
  int result;
  while ((result = vumo_tls_key_create(&key)) == 0 && keys.size() < 100000) {
    keys.push_back(key);
    // Planted after each success, so the create that fails starts with this value and any write to
    // the output shows.
    key = 0xABCDu;
  }
  // Saved before the deletes below, which may change errno.
  int err = errno;
  for (vumo_tls_key_t k : keys) vumo_tls_key_delete(k);
  EXPECT_EQ(-1, result);
  EXPECT_EQ(EPERM, err);
  EXPECT_EQ(0xABCDu, key);
  EXPECT_GT(keys.size(), 10u);

  ASSERT_EQ(0, vumo_tls_key_create(&key));  // given back, they can be had again
  EXPECT_EQ(0, vumo_tls_key_delete(key));
}

// System and user time are added because a busy loop may be charged to either.
uint64_t cpu_us(HANDLE thread) {
  uint64_t sys = 0, usr = 0;
  EXPECT_EQ(0, vumo_get_thread_times(thread, nullptr, &sys, &usr));
  return sys + usr;
}

TEST(ThreadTimes, GrowWhileTheThreadIsBusy) {
  HANDLE self = GetCurrentThread();
  int state = -1;
  // All ones cannot pass for a real reading, so an output left unwritten is caught.
  uint64_t sys = ~0ull, usr = ~0ull;
  ASSERT_EQ(0, vumo_get_thread_times(self, &state, &sys, &usr));
  EXPECT_EQ(2, state);
  EXPECT_NE(~0ull, sys);
  EXPECT_NE(~0ull, usr);

  // Spin until the accounting moves (its resolution is the system's clock tick); bounded.
  uint64_t before = sys + usr;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  volatile uint32_t sink = 0;
  while (cpu_us(self) <= before && std::chrono::steady_clock::now() < end)
    for (int i = 0; i < 1000000; ++i) sink = sink * 31 + i;
  EXPECT_GT(cpu_us(self), before);

  // Another thread's handle, opened as the profiler does.
  uint64_t other_us = 0;
  std::thread busy([&] {
    HANDLE me = OpenThread(THREAD_QUERY_INFORMATION, FALSE, GetCurrentThreadId());
    ASSERT_NE(nullptr, me);
    uint64_t start = cpu_us(me);
    auto stop = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    volatile uint32_t s = 0;
    // The sample is stored inside the condition, so the reading that ends the loop is the one
    // compared after it.
    while ((other_us = cpu_us(me)) <= start && std::chrono::steady_clock::now() < stop)
      for (int i = 0; i < 1000000; ++i) s = s * 31 + i;
    EXPECT_GT(other_us, start);
    CloseHandle(me);
  });
  busy.join();
}

TEST(ThreadTimes, ARefusedHandleLeavesEverythingAlone) {
  int state = 7;
  uint64_t sys = 11, usr = 13;
  // An arbitrary nonzero errno: if the call set or cleared it, the check below would fail.
  errno = 77;
  EXPECT_EQ(-1, vumo_get_thread_times(nullptr, &state, &sys, &usr));
  EXPECT_EQ(77, errno);
  EXPECT_EQ(7, state);
  EXPECT_EQ(11u, sys);
  EXPECT_EQ(13u, usr);

  // An open handle of another kind, so the refusal here is about the object's type, not a null
  // value.
  HANDLE not_a_thread = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  EXPECT_EQ(-1, vumo_get_thread_times(not_a_thread, &state, &sys, &usr));
  EXPECT_EQ(7, state);
  CloseHandle(not_a_thread);
}

TEST(ThreadTimes, AllOutputsNullStillSucceeds) {
  EXPECT_EQ(0, vumo_get_thread_times(GetCurrentThread(), nullptr, nullptr, nullptr));
}

}  // namespace
