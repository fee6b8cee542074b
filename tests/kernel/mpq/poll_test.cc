// The completion-port backend's wake-ups: producers racing a queue that keeps falling
// asleep post a packet only while it sleeps, and every packet is taken again.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "kernel/mpq/mpq.h"
#include "os/ntoskrnl/win.h"

namespace vumo {
namespace {

std::atomic<int> g_ran{0};
void __cdecl tally(const vumo_ts_t*, vumo_refobj_t, uintptr_t, uintptr_t*) { ++g_ran; }

TEST(PollIocp, NoWakeUpLostAndEveryPacketTaken) {
  vumo_mpq_t qid = vumo_mpq_create_flags(VUMO_MPQ_F_IO, 0, 100000, "sleepy", nullptr, nullptr,
                                         nullptr);
  ASSERT_NE(-1, qid);
  QueueRef q(mpq_get(qid));
  ASSERT_TRUE(q);
  constexpr int kProducers = 8, kEach = 1500;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p)
    producers.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i) {
        ASSERT_EQ(0, vumo_mpq_queue(qid, -1, -1, "tally", tally, 0));
        if ((i + p) % 64 == 0) Sleep(1);  // the queue falls asleep meanwhile
      }
    });
  for (auto& t : producers) t.join();
  for (int i = 0; i < 30000 && g_ran.load() < kProducers * kEach; ++i) Sleep(1);
  EXPECT_EQ(kProducers * kEach, g_ran.load());
  // The loop takes the last packets before it sleeps again without a limit.
  for (int i = 0; i < 30000 && q->backend.iocp.pending.load() != 0; ++i) Sleep(1);
  EXPECT_EQ(0, q->backend.iocp.pending.load());
  EXPECT_EQ(0, q->queued.load());
}

}  // namespace
}  // namespace vumo
