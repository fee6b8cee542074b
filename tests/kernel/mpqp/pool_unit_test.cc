// Pool internals: the idle tick's counting and shrinking, the shape of the default pools,
// and GENP picks.
#include <gtest/gtest.h>

#include <new>
#include <thread>

#include "base/err.h"
#include "kernel/mpqp/mpqp.h"
#include "os/ntoskrnl/win.h"

namespace vumo {
namespace {

constexpr DWORD kBound = 30000;  // ms

int32_t pool_count(vumo_mpqp* p) {
  LockGuard guard(&p->lock);
  return p->count;
}

// The tick reads only the member's counters, so a record standing in for the member gives
// it exact values; the shrinking acts on the pool's real members.
TEST(MpqpIdleTick, CountsIdleSecondsAndShrinks) {
  // Created without an idle threshold, so that no idle timer ticks behind the test's back.
  vumo_mpqp* p = mpqp_create(3, 0, 0, 100, -1, "IT", nullptr, nullptr, nullptr);
  ASSERT_FALSE(is_err(p));
  {
    LockGuard guard(&p->lock);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(0, mpqp_grow(p));
  }
  p->idle = 2;
  auto* member = new mpq();
  mpqp_idle rec{};

  struct Step {
    const char* what;
    int32_t queued;
    uint64_t calls_run;
    uint32_t ticks;  // after the tick
    int32_t count;   // members after the tick
  } const steps[] = {
      {"idle", 0, 0, 1, 3},
      {"a call is queued", 1, 0, 0, 3},
      {"idle", 0, 0, 1, 3},
      {"idle: shrink one", 0, 0, 2, 2},
      {"calls ran", 0, 5, 0, 2},
      {"idle", 0, 5, 1, 2},
      {"idle: shrink one", 0, 5, 2, 1},
      {"idle: the first member stays", 0, 5, 3, 1},
      {"twice idle: shrink all", 0, 5, 4, 0},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    member->queued.store(s.queued);
    member->calls_run.store(s.calls_run);
    mpqp_idle_tick(&rec, p, member);
    EXPECT_EQ(s.ticks, rec.ticks);
    EXPECT_EQ(s.calls_run, rec.last_seen);
    EXPECT_EQ(s.count, pool_count(p));
  }
  delete member;
  p->idle = -1;
  EXPECT_EQ(0, mpqp_shrink_all(p, true));
  mpqp_put(p);
}

TEST(MpqpDefaults, SizedByTheProcessorCount) {
  int n = vumo_processors_count();
  if (n < 1 || n > kPoolMaxQueues) n = 1;
  struct Row {
    vumo_mpqp_t p;
    const char* name;
    int32_t max_queues, priority, idle;
  } const rows[] = {
      {vumo_cpup(), "CPUP", n, 3, -1},
      {vumo_gpup(), "GPUP", n, 3, -1},
      {vumo_genp(), "GENP", 2 * n, 3, -1},
      {vumo_ltwp(), "LTWP", 32, 0, 3},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ASSERT_NE(nullptr, r.p);
    EXPECT_STREQ(r.name, r.p->name);
    EXPECT_EQ(r.max_queues, r.p->max_queues);
    EXPECT_EQ(static_cast<uint32_t>(r.priority), r.p->priority);
    EXPECT_EQ(r.idle, r.p->idle);
    EXPECT_EQ(0u, r.p->flags);
    EXPECT_EQ(10000, r.p->max_queued);
    EXPECT_TRUE(mpqp_is_default(r.p));
  }
}

// A pick raises the member's load until it is given back; a member shrunk away between the
// two still ends, and the late unpick finds nothing.
TEST(GenpPick, ReservesUntilUnpickedAndNeverHoldsAMemberBack) {
  vumo_mpq_t qid = genp_pick_queue();
  ASSERT_NE(-1, qid);
  EXPECT_EQ(1, vumo_mpq_queued_count(qid));
  EXPECT_EQ(0, genp_unpick_queue(qid));
  EXPECT_EQ(0, vumo_mpq_queued_count(qid));

  qid = genp_pick_queue();
  ASSERT_NE(-1, qid);
  HANDLE shrunk = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  std::thread t([&] {
    mpqp_shrink_all(mpqp_genp(), true);
    SetEvent(shrunk);
  });
  if (WaitForSingleObject(shrunk, kBound) != WAIT_OBJECT_0) {
    t.detach();
    FAIL() << "a member with a pick out never ended";
  }
  t.join();
  CloseHandle(shrunk);
  EXPECT_EQ(-1, genp_unpick_queue(qid));
  EXPECT_EQ(-1, genp_unpick_queue(-1));
}

}  // namespace
}  // namespace vumo
