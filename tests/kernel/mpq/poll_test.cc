// The completion-port backend's wake-ups: producers racing a queue that keeps falling
// asleep post a packet only while it sleeps, and every packet is taken again.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "kernel/mpq/mpq.h"
#include "os/ntoskrnl/win.h"
#include "support/queue.h"
#include "support/wait.h"

namespace vumo {
namespace {

using vumo_test::eventually;

constexpr int kProducers = 8, kEach = 1500;

std::atomic<int> g_ran{0};
vumo_test::Event g_all_ran;
void __cdecl tally(const vumo_ts_t*, vumo_refobj_t, uintptr_t, uintptr_t*) {
  if (++g_ran == kProducers * kEach) g_all_ran.set();
}

TEST(PollIocp, NoWakeUpLostAndEveryPacketTaken) {
  vumo_test::Queue queue(VUMO_MPQ_F_IO, 100000, "sleepy");
  const vumo_mpq_t qid = queue.id();
  ASSERT_NE(-1, qid);
  QueueRef q(mpq_get(qid));
  ASSERT_TRUE(q);
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p)
    producers.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i) {
        ASSERT_EQ(0, vumo_mpq_queue(qid, -1, -1, "tally", tally, 0));
        // Now and then the queue falls asleep meanwhile: the next calls race its wake-up.
        if ((i + p) % 64 == 0)
          ASSERT_TRUE(eventually([&] { return q->waiting.load() != 0; }));
      }
    });
  for (auto& t : producers) t.join();
  EXPECT_TRUE(g_all_ran.wait());
  EXPECT_EQ(kProducers * kEach, g_ran.load());
  // The loop takes the last packets before it sleeps again without a limit.
  EXPECT_TRUE(eventually([&] { return q->backend.iocp.pending.load() == 0; }));
  EXPECT_EQ(0, q->backend.iocp.pending.load());
  EXPECT_EQ(0, q->queued.load());
}

}  // namespace
}  // namespace vumo
