// Submission under back-pressure, watched from inside: producers waiting for room are seen
// in the queue's count of space waiters.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "kernel/mpq/call.h"
#include "kernel/mpq/mpq.h"
#include "kernel/mpqp/mpqp.h"
#include "support/wait.h"

namespace vumo {
namespace {

using vumo_test::Event;
using vumo_test::eventually;

// Blocks its queue until the event in argv[0] is set.
void __cdecl hold(const vumo_ts_t*, vumo_refobj_t, uintptr_t, uintptr_t* argv) {
  WaitForSingleObject(reinterpret_cast<HANDLE>(argv[0]), vumo_test::kBound);
}

int space_waiters(vumo_mpq_t qid) {
  QueueRef q(mpq_get(qid));
  return q ? q->space_waiters.load() : -1;
}

// A producer held by a full queue is stamped when its call goes in, not when it began to
// wait: stamps then rise in run order and time spent waiting does not count as queued.
TEST(MpqSubmit, CallIsStampedWhenAppendedNotWhenItBeganToWait) {
  vumo_mpq_t q = vumo_mpq_create(0, 1, "full", nullptr, nullptr, nullptr);
  ASSERT_NE(-1, q);
  Event gate, ran;
  ASSERT_EQ(0, vumo_mpq_queue(q, -1, -1, "hold", hold, 1, gate.word()));
  std::atomic<vumo_ts_t> stamped{0};
  auto note = [](const vumo_ts_t* ts, vumo_refobj_t, uintptr_t, uintptr_t* argv) {
    reinterpret_cast<std::atomic<vumo_ts_t>*>(argv[0])->store(*ts);
    SetEvent(reinterpret_cast<HANDLE>(argv[1]));
  };
  std::thread producer([&] {
    EXPECT_EQ(0, vumo_mpq_queue(q, -1, -1, "late", note, 2, reinterpret_cast<uintptr_t>(&stamped),
                                ran.word()));
  });
  ASSERT_TRUE(eventually([&] { return space_waiters(q) == 1; }));
  // Held on purpose: the wait for room must last long enough for its stamp to show it.
  WaitForSingleObject(ran.h, 100);
  const vumo_ts_t opened = vumo_tick_now();
  gate.set();
  ASSERT_TRUE(ran.wait());
  producer.join();
  EXPECT_GE(stamped.load(), opened);
  vumo_mpq_destroy_wait(q);
}

// A pool's tail call waiting for room in a full member holds no lock that a call running on
// that member needs to use the pool: the tail call, the inner call and the tail function
// all finish.
TEST(MpqSubmit, TailCallWaitingForRoomLeavesThePoolUsable) {
  vumo_mpqp_t p = vumo_mpqp_create(1, 0, 0, 2, -1, "TAIL", nullptr, nullptr, nullptr);
  ASSERT_NE(nullptr, p);
  Event gate, inner_done, tail_ran;
  struct Inner {
    HANDLE gate, done;
    vumo_mpqp_t pool;
  } inner{gate.h, inner_done.h, p};
  auto uses_pool = [](const vumo_ts_t*, vumo_refobj_t, uintptr_t, uintptr_t* argv) {
    auto* in = reinterpret_cast<Inner*>(argv[0]);
    WaitForSingleObject(in->gate, vumo_test::kBound);
    auto nothing = [](const vumo_ts_t*, vumo_refobj_t, uintptr_t, uintptr_t*) {};
    vumo_mpqp_queue(in->pool, -1, -1, "inner", nothing, 0);  // refused or queued: it returns
    SetEvent(in->done);
  };
  vumo_mpq_t member =
      vumo_mpqp_queue(p, -1, -1, "outer", uses_pool, 1, reinterpret_cast<uintptr_t>(&inner));
  ASSERT_NE(-1, member);
  ASSERT_NE(-1, vumo_mpqp_queue(p, -1, -1, "hold", hold, 1, gate.word()));  // now full
  auto tail = [](const vumo_ts_t*, vumo_refobj_t robj, uintptr_t, uintptr_t* argv) {
    if (robj != VUMO_INVALID_REFOBJ) SetEvent(reinterpret_cast<HANDLE>(argv[0]));
  };
  std::thread caller([&] {
    EXPECT_EQ(0, vumo_mpqp_pool_tail_queue(p, -1, -1, "tail", tail, 1, tail_ran.word()));
  });
  ASSERT_TRUE(eventually([&] { return space_waiters(member) == 1; }));
  gate.set();
  EXPECT_TRUE(inner_done.wait());
  EXPECT_TRUE(tail_ran.wait());
  caller.join();
  vumo_mpqp_destroy(p, 1);
}

}  // namespace
}  // namespace vumo
