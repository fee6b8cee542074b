// Resource accounting: the live counts follow what callers make and end, and the leak report
// names what is left at the process's end.
#include <windows.h>

#include <gtest/gtest.h>

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "support/queue.h"
#include "vumo.h"

namespace {

vumo_resource_counts counts() {
  vumo_resource_counts c{};
  c.size = sizeof c;
  EXPECT_EQ(0, vumo_get_resource_counts(&c));
  return c;
}

TEST(ResourceCounts, RefusesNullAndTooSmall) {
  errno = 0;
  EXPECT_EQ(-1, vumo_get_resource_counts(nullptr));
  EXPECT_EQ(EINVAL, errno);
  vumo_resource_counts c{};
  c.size = 31;
  errno = 0;
  EXPECT_EQ(-1, vumo_get_resource_counts(&c));
  EXPECT_EQ(EINVAL, errno);
}

TEST(ResourceCounts, ALargerCallerGetsWhatThisVersionKnows) {
  struct Later {
    vumo_resource_counts first;
    uint32_t more;
  } later{};
  later.first.size = sizeof later;
  later.more = 0xABCD;
  ASSERT_EQ(0, vumo_get_resource_counts(&later.first));
  EXPECT_EQ(sizeof(vumo_resource_counts), later.first.size);
  EXPECT_EQ(0xABCDu, later.more);
}

// A caller built with the first version (32 bytes), or with a size that ends inside a field,
// gets whole fields only and nothing behind them.
TEST(ResourceCounts, ASmallerCallerGetsTheWholeFieldsItHasRoomFor) {
  struct Row {
    uint32_t size, filled;
  } const rows[] = {{32, 32}, {34, 32}, {40, 40}, {44, 44}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.size);
    union {
      vumo_resource_counts c;
      unsigned char bytes[64];
    } u;
    memset(u.bytes, 0xEE, sizeof u.bytes);
    u.c.size = r.size;
    ASSERT_EQ(0, vumo_get_resource_counts(&u.c));
    EXPECT_EQ(r.filled, u.c.size);
    for (size_t i = r.filled; i < sizeof u.bytes; ++i) ASSERT_EQ(0xEE, u.bytes[i]) << i;
  }
}

void __cdecl never(vumo_timer_t, const vumo_ts_t*, uintptr_t, uintptr_t*) {}

// Queues left out of stall detection, and one made first, so that the watchdog and its
// timers are there (or not) throughout.
TEST(ResourceCounts, FollowQueuesTimersObjectsAndCalls) {
  vumo_test::Queue first(VUMO_MPQ_F_NO_STALL, 100, "first");
  const vumo_resource_counts before = counts();
  vumo_ref_t obj;
  {
    vumo_test::Queue q(VUMO_MPQ_F_NO_STALL, 100, "counted");
    const vumo_resource_counts with_queue = counts();
    EXPECT_EQ(before.queues + 1, with_queue.queues);
    vumo_timer_t t = vumo_mpq_create_timer_on_q(q.id(), 1000, never, nullptr, 0);
    ASSERT_NE(-1, t);
    obj = vumo_ref_create(nullptr, nullptr, 0, 0, 0);
    ASSERT_NE(-1, obj);
    const vumo_resource_counts with_all = counts();
    EXPECT_EQ(with_queue.timers + 1, with_all.timers);
    EXPECT_EQ(with_queue.refobjs + 1, with_all.refobjs);

    // A call held on the queue counts until it has run.
    vumo_test::Event gate;
    auto hold = [](const vumo_ts_t*, vumo_refobj_t, uintptr_t, uintptr_t* argv) {
      WaitForSingleObject(reinterpret_cast<HANDLE>(argv[0]), vumo_test::kBound);
    };
    ASSERT_EQ(0, vumo_mpq_queue(q.id(), -1, -1, "hold", hold, 1, gate.word()));
    EXPECT_GE(counts().queued_calls, with_all.queued_calls + 1);
    gate.set();
    ASSERT_TRUE(vumo_test::drain(q.id()));
  }
  ASSERT_EQ(0, vumo_ref_destroy(obj, 1));
  const vumo_resource_counts after = counts();
  EXPECT_EQ(before.queues, after.queues);
  EXPECT_EQ(before.timers, after.timers);
  EXPECT_EQ(before.refobjs, after.refobjs);
}

int __cdecl to_stderr(int, const char* fmt, va_list ap) { return vfprintf(stderr, fmt, ap); }

// The report is armed when the library loads: the child of the death test inherits the
// variable and loads the library afresh.
TEST(LeakReportDeathTest, NamesWhatIsLeftAtExit) {
  SetEnvironmentVariableA("VUMO_LEAK_REPORT", "1");
  EXPECT_EXIT(
      {
        vumo_set_vlog_func(to_stderr);
        vumo_mpq_t q = vumo_mpq_create(0, 100, "leaky", nullptr, nullptr, nullptr);
        if (q == -1) exit(2);
        exit(0);
      },
      testing::ExitedWithCode(0), "still alive at exit: queue \\d+ \"leaky\"");
  SetEnvironmentVariableA("VUMO_LEAK_REPORT", nullptr);
}

}  // namespace
