// The sampling profiler: samples counted at a busy function of this program, by kind, for
// queue threads and profiled threads; the profile's clock; reports, resets and frees; the
// profiled threads and the watchdog they keep alive.
#include <gtest/gtest.h>
#include <windows.h>

#include <errno.h>

#include <atomic>
#include <memory>
#include <vector>

#include "support/queue.h"
#include "support/wait.h"
#include "vumo.h"

namespace {

using vumo_test::eventually;
using vumo_test::kBound;
using vumo_test::on_queue;
using vumo_test::Queue;

// Where the sampled threads spend their time. Not inlined, so that its code has one place.
[[gnu::noinline]] unsigned spin(unsigned n) {
  volatile unsigned x = 0;
  for (unsigned i = 0; i < n; ++i) x = x + i;
  return x;
}

// The bytes counted as spin's: its loop lies well within them, and nothing else runs there.
constexpr uintptr_t kSpinBytes = 128;

struct Hits {
  unsigned counts[2] = {0, 0};  // by kind
};

void __cdecl count_spin_hits(const char* module, const void* start, uintptr_t offset, int kind,
                             unsigned count, void* arg) {
  if (!module) return;
  const auto addr = reinterpret_cast<uintptr_t>(start) + offset;
  const auto lo = reinterpret_cast<uintptr_t>(&spin);
  if (addr >= lo && addr < lo + kSpinBytes) static_cast<Hits*>(arg)->counts[kind] += count;
}

Hits spin_hits() {
  Hits h;
  vumo_profile_data(count_spin_hits, 3, 0, &h);
  return h;
}

// Keeps the calling thread busy in spin until the profile counted `needed` samples of `kind`
// there, within the bound.
bool busy_until_sampled(int kind, unsigned needed) {
  for (DWORD t0 = GetTickCount(); GetTickCount() - t0 < kBound;) {
    spin(100000);
    if (spin_hits().counts[kind] >= needed) return true;
  }
  return false;
}

constexpr unsigned kEnoughSamples = 20;

bool running() {
  errno = 0;
  return vumo_profile_period() == -1 && errno == EBUSY;
}

// Once the profile that was started has run and ended: its length.
int finished_period() {
  EXPECT_TRUE(eventually([] { return !running(); }));
  return vumo_profile_period();
}

struct Report {
  const char* module;
  const void* start;
  uintptr_t offset;
  int kind;
  unsigned count;
};

void __cdecl collect(const char* module, const void* start, uintptr_t offset, int kind,
                     unsigned count, void* arg) {
  static_cast<std::vector<Report>*>(arg)->push_back({module, start, offset, kind, count});
}

std::vector<Report> report(int kinds, unsigned min_count) {
  std::vector<Report> out;
  vumo_profile_data(collect, kinds, min_count, &out);
  return out;
}

void expect_end_mark_only(const std::vector<Report>& r, int kinds) {
  ASSERT_EQ(1u, r.size());
  EXPECT_EQ(nullptr, r[0].module);
  EXPECT_EQ(nullptr, r[0].start);
  EXPECT_EQ(0u, r[0].offset);
  EXPECT_EQ(kinds, r[0].kind);
  EXPECT_EQ(0u, r[0].count);
}

uint64_t thread_times() {
  uint64_t sys = 0, usr = 0;
  vumo_get_times(&sys, &usr);
  return sys + usr;
}

// Runs first, while no queue exists: the profiled thread alone keeps the watchdog, and its
// kind follows the code it registered from.
TEST(ProfiledThread, KindFollowsRegisteredCodeAndKeepsTheWatchdog) {
  ASSERT_EQ(0, vumo_perf_set_callback(nullptr)) << "a queue thread exists already";
  EXPECT_EQ(0u, thread_times());
  errno = 0;
  EXPECT_EQ(-1, vumo_profile_period()) << "no profile has run";
  EXPECT_EQ(ESRCH, errno);

  ASSERT_EQ(0, vumo_profile_register_this());
  errno = 0;
  EXPECT_EQ(-1, vumo_profile_register_this());
  EXPECT_EQ(EEXIST, errno);
  errno = 0;
  EXPECT_EQ(-1, vumo_perf_set_callback(nullptr)) << "the watchdog runs for the thread";
  EXPECT_EQ(EPERM, errno);
  { Queue q; }  // the last registered queue ends: the watchdog stays for the thread
  errno = 0;
  EXPECT_EQ(-1, vumo_perf_set_callback(nullptr));
  EXPECT_EQ(EPERM, errno);

  // This program's code is not registered yet: kind 0.
  vumo_profile_start(-1);
  ASSERT_TRUE(busy_until_sampled(0, kEnoughSamples));
  EXPECT_EQ(0u, spin_hits().counts[1]);
  EXPECT_GT(thread_times(), 0u);

  // Registered, the same thread registering again keeps its entry and takes kind 1.
  ASSERT_EQ(0, vumo_so_register("profile_test", reinterpret_cast<const void*>(&spin)));
  errno = 0;
  EXPECT_EQ(-1, vumo_profile_register_this());
  EXPECT_EQ(EEXIST, errno);
  vumo_profile_reset();
  ASSERT_TRUE(busy_until_sampled(1, kEnoughSamples));
  EXPECT_EQ(0u, spin_hits().counts[0]);

  EXPECT_TRUE(running());

  // The last profiled thread gone, the watchdog stops before the call returns, and the
  // profile ends with it.
  vumo_profile_clear_registered();
  EXPECT_GE(vumo_profile_period(), 0) << "errno " << errno;
  EXPECT_EQ(0u, thread_times());
  EXPECT_EQ(0, vumo_perf_set_callback(nullptr)) << "the watchdog outlived the last thread";
}

// Without queues, each round makes the watchdog for the thread and stops it while a profile
// runs: the profile always ends with it, and the next watchdog starts the next one afresh.
TEST(ProfiledThread, WatchdogEndsTheRunningProfileEachRound) {
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(0, vumo_profile_register_this());
    vumo_profile_start(-1);
    ASSERT_TRUE(eventually(running));
    vumo_profile_clear_registered();
    EXPECT_GE(vumo_profile_period(), 0) << "errno " << errno;
  }
}

TEST(ProfileQueueThread, SamplesCountAsKindOne) {
  Queue q;
  vumo_profile_start(-1);
  EXPECT_EQ(true, on_queue(q.id(), [] {
              errno = 0;
              EXPECT_EQ(-1, vumo_profile_register_this()) << "a queue thread";
              EXPECT_EQ(EEXIST, errno);
              return busy_until_sampled(1, kEnoughSamples);
            }));
  EXPECT_EQ(0u, spin_hits().counts[0]);
  EXPECT_TRUE(running());
  vumo_profile_stop();
  EXPECT_GE(finished_period(), 0);
}

TEST(ProfileClock, RunsUntilStoppedOrForItsPeriod) {
  Queue q;
  vumo_profile_start(-1);
  ASSERT_TRUE(eventually(running));
  vumo_profile_stop();
  EXPECT_GE(finished_period(), 0);

  // A period of 0 starts nothing: the bounded profile queued after it does start, and ends.
  constexpr int kPeriod = 50;
  vumo_profile_start(0);
  vumo_profile_start(kPeriod);
  ASSERT_TRUE(eventually(running));
  const int period = finished_period();
  EXPECT_GE(period, kPeriod);
  EXPECT_LT(period, static_cast<int>(kBound));
}

TEST(ProfileData, KindsMinCountResetAndFree) {
  Queue q;
  vumo_profile_start(-1);
  ASSERT_EQ(true, on_queue(q.id(), [] { return busy_until_sampled(1, kEnoughSamples); }));
  vumo_profile_stop();
  finished_period();

  expect_end_mark_only(report(0, 0), 0);
  expect_end_mark_only(report(2, 0), 2);  // only queue threads were sampled: no kind 0

  const std::vector<Report> all = report(1, 0);
  ASSERT_GT(all.size(), 1u);
  EXPECT_EQ(nullptr, all.back().module);
  for (size_t i = 0; i + 1 < all.size(); ++i) {
    EXPECT_EQ(1, all[i].kind);
    EXPECT_GT(all[i].count, 0u);
    if (i == 0) continue;
    const auto before = reinterpret_cast<uintptr_t>(all[i - 1].start) + all[i - 1].offset;
    EXPECT_LT(before, reinterpret_cast<uintptr_t>(all[i].start) + all[i].offset);
  }

  constexpr unsigned kMin = 5;
  std::vector<Report> big;
  for (size_t i = 0; i + 1 < all.size(); ++i)
    if (all[i].count >= kMin) big.push_back(all[i]);
  const std::vector<Report> filtered = report(1, kMin);
  ASSERT_EQ(big.size() + 1, filtered.size());
  for (size_t i = 0; i < big.size(); ++i) {
    EXPECT_EQ(big[i].start, filtered[i].start);
    EXPECT_EQ(big[i].offset, filtered[i].offset);
    EXPECT_EQ(big[i].count, filtered[i].count);
  }

  vumo_profile_reset();
  expect_end_mark_only(report(3, 0), 3);
  vumo_profile_free();
  expect_end_mark_only(report(3, 0), 3);
  vumo_profile_data(nullptr, 3, 0, nullptr);  // nothing to call
}

// A report's callback may make and end queues while the sampler is busy in the range being
// reported: the sampler, which holds the queue table while it samples, must not wait for
// that range.
struct MakesQueues {
  std::atomic<int> made{0};
  std::atomic<int> failed{0};
};

void __cdecl make_a_queue(const char* module, const void* start, uintptr_t offset, int, unsigned,
                          void* arg) {
  auto* m = static_cast<MakesQueues*>(arg);
  const auto addr = reinterpret_cast<uintptr_t>(start) + offset;
  const auto lo = reinterpret_cast<uintptr_t>(&spin);
  if (!module || m->made.load() || addr < lo || addr >= lo + kSpinBytes) return;
  // Long enough in the range's report for the sampler to hit it several times.
  for (DWORD t0 = GetTickCount(); GetTickCount() - t0 < 30;) spin(1000);
  const vumo_mpq_t q =
      vumo_mpq_create_flags(0, VUMO_THRD_PRI_DEFAULT, 100, "in_report", nullptr, nullptr, nullptr);
  if (q == -1 || vumo_mpq_destroy_wait(q) != 0) ++m->failed;
  ++m->made;
}

TEST(ProfileData, AReportMayMakeQueuesWhileSamplesComeIn) {
  Queue busy;
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto made = std::make_shared<MakesQueues>();
  auto spin_until_stopped = [](const vumo_ts_t*, vumo_refobj_t, uintptr_t, uintptr_t* argv) {
    auto* stop = reinterpret_cast<std::atomic<bool>*>(argv[0]);
    for (DWORD t0 = GetTickCount(); !stop->load() && GetTickCount() - t0 < kBound;) spin(1000);
  };
  vumo_profile_start(-1);
  ASSERT_EQ(0, vumo_mpq_queue(busy.id(), -1, -1, "spin", spin_until_stopped, 1,
                              reinterpret_cast<uintptr_t>(stop.get())));
  EXPECT_TRUE(eventually([] { return spin_hits().counts[1] >= kEnoughSamples; }));
  EXPECT_TRUE(vumo_test::returns_within_bound(
      [made] { vumo_profile_data(make_a_queue, 1, 0, made.get()); }));
  stop->store(true);
  vumo_profile_stop();
  EXPECT_EQ(1, made->made.load());
  EXPECT_EQ(0, made->failed.load());
}

}  // namespace
