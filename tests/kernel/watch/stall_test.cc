// Stall detection, watched through the notifiers and the log: busy queues are reported after
// nine checks and nine seconds, and again nine checks later; queues asleep in their wait,
// left out of stall detection, or busy running one work queue item after another, never are.
#include <gtest/gtest.h>

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "kernel/watch/watch.h"
#include "support/queue.h"
#include "support/wait.h"
#include "vumo.h"

namespace vumo {
namespace {

using vumo_test::Event;

struct Report {
  int seconds;
  std::string names;
  DWORD at;  // GetTickCount
};

std::mutex g_mutex;
std::vector<Report> g_reports;
std::vector<std::string> g_lines;
HANDLE g_second_round = CreateEventA(nullptr, TRUE, FALSE, nullptr);

void __cdecl notified(int seconds, const char* names) {
  std::lock_guard<std::mutex> guard(g_mutex);
  g_reports.push_back({seconds, names, GetTickCount()});
  // The long-named queue is reported in every round: a second report of it ends the wait.
  int rounds = 0;
  for (const Report& r : g_reports)
    rounds += r.names.find("a_name_that_is_longer") != std::string::npos;
  if (rounds == 2) SetEvent(g_second_round);
}

int __cdecl capture(int, const char* fmt, va_list ap) {
  char line[512];
  vsnprintf(line, sizeof line, fmt, ap);
  std::lock_guard<std::mutex> guard(g_mutex);
  if (strstr(line, "System stalling detected")) g_lines.push_back(line);
  return 0;
}

// Blocks the queue that runs it until the event in argv[0] is set.
void __cdecl busy(const vumo_ts_t*, vumo_refobj_t, uintptr_t, uintptr_t* argv) {
  WaitForSingleObject(reinterpret_cast<HANDLE>(argv[0]), 60000);
}

// A work queue whose items keep coming: each item takes a moment and adds the next, so one
// process call runs them all, for as long as the test watches.
struct ItemChain {
  vumo_queue_t wq = -1;
  HANDLE release;
  std::atomic<int> items{0};
};

void __cdecl chained_item(vumo_refobj_t, int status, const vumo_ts_t*, uintptr_t,
                          uintptr_t argv[]) {
  auto* chain = reinterpret_cast<ItemChain*>(argv[0]);
  if (status != 0) return;
  ++chain->items;
  if (WaitForSingleObject(chain->release, 50) != WAIT_TIMEOUT) return;  // released, or gone
  vumo_queue_add(chain->wq, "chained", chained_item, 1, argv[0]);
}

TEST(Stall, BusyQueuesAreReportedEveryNineChecksOthersNever) {
  vumo_set_vlog_func(capture);
  ASSERT_EQ(0, stall_notifier_add(notified));
  const char* long_name = "a_name_that_is_longer_than_thirty_two_characters";
  vumo_test::Queue a(0, 100, "a"), b(0, 100, long_name), idle(0, 100, "idle"),
      unwatched(VUMO_MPQ_F_NO_STALL, 100, "unwatched");
  // Completing work queue items is progress, however long the process call that runs them.
  vumo_test::Queue items(0, 100000, "items");
  Event release;
  ItemChain chain;
  chain.release = release.h;
  chain.wq = vumo_queue_create(nullptr, nullptr, items.id());
  ASSERT_NE(-1, chain.wq);
  const DWORD t0 = GetTickCount();
  for (vumo_mpq_t q : {a.id(), b.id(), unwatched.id()})
    ASSERT_EQ(0, vumo_mpq_queue(q, -1, -1, "busy", busy, 1, release.word()));
  ASSERT_EQ(
      0, vumo_queue_add(chain.wq, "chained", chained_item, 1, reinterpret_cast<uintptr_t>(&chain)));

  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(g_second_round, 40000));
  release.set();
  EXPECT_TRUE(vumo_test::drain(items.id()));
  EXPECT_EQ(0, vumo_ref_destroy(chain.wq, 1));
  EXPECT_GT(chain.items.load(), 100);  // the chain ran all along
  EXPECT_EQ(0, stall_notifier_remove(notified));
  EXPECT_EQ(-ENOENT, stall_notifier_remove(notified));

  std::lock_guard<std::mutex> guard(g_mutex);
  ASSERT_GE(g_reports.size(), 2u);
  // The two busy queues, in slot order, in one report or (when a check fell between their
  // starts) in two; names cut to 32 characters.
  const std::string cut = std::string(long_name, 32) + ";";
  std::string first_round;
  for (const Report& r : g_reports) {
    if (r.at - g_reports[0].at > 500) break;
    first_round += r.names;
  }
  EXPECT_EQ("a;" + cut, first_round);
  EXPECT_GE(g_reports[0].at - t0, 8000u);  // nine checks, at least nine seconds
  EXPECT_GE(g_reports[0].seconds, 9);
  const Report& again = g_reports.back();
  EXPECT_GE(again.seconds, g_reports[0].seconds + 8);
  for (const Report& r : g_reports) {
    EXPECT_EQ(std::string::npos, r.names.find("idle"));
    EXPECT_EQ(std::string::npos, r.names.find("items"));
    EXPECT_EQ(std::string::npos, r.names.find("unwatched"));
  }
  ASSERT_FALSE(g_lines.empty());
  int cycles = 0, ms = 0;
  char name[64] = {};
  ASSERT_EQ(3, sscanf(g_lines[0].c_str(),
                      "vumo: System stalling detected: thread<%63[^>]> stalled for %d calc "
                      "cycles, at least %dms!",
                      name, &cycles, &ms));
  EXPECT_EQ(9, cycles);
  EXPECT_GE(ms, 9000);
  EXPECT_NE('\n', g_lines[0].back()) << "the library's messages end without a newline";
}

}  // namespace
}  // namespace vumo
