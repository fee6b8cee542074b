// The timer table at its limit: 20480 timers, then EOVERFLOW, then reuse of a freed slot
// under a new id. A process of its own, since the library never tears its table down.
#include <windows.h>

#include <gtest/gtest.h>

#include <vector>

#include "vumo.h"

namespace {

constexpr int kLimit = 20480;

void __cdecl never(vumo_timer_t, const vumo_ts_t*, uintptr_t, uintptr_t*) {}

// Queues left out of stall detection, so that the watchdog arms no timer of its own in the
// table.
vumo_mpq_t unwatched(const char* name) {
  return vumo_mpq_create_flags(VUMO_MPQ_F_NO_STALL, VUMO_THRD_PRI_DEFAULT, 10, name, nullptr,
                               nullptr, nullptr);
}

TEST(TimerTable, FillsUpAndReusesSlotsUnderNewIds) {
  vumo_mpq_t q = unwatched("many");
  ASSERT_NE(-1, q);
  std::vector<vumo_timer_t> ids;
  for (int i = 0; i < kLimit; ++i) {
    vumo_timer_t id = vumo_mpq_create_oneshot_timer_on_q(q, never, nullptr, 0);
    ASSERT_NE(-1, id) << "timer " << i << " errno " << errno;
    EXPECT_EQ(i, id & 0xFFFF);  // the lowest free slot, the table growing as it fills
    ids.push_back(id);
  }
  errno = 0;
  EXPECT_EQ(-1, vumo_mpq_create_oneshot_timer_on_q(q, never, nullptr, 0));
  EXPECT_EQ(EOVERFLOW, errno);

  ASSERT_EQ(0, vumo_mpq_kill_timer(ids[12345]));
  vumo_timer_t again = vumo_mpq_create_oneshot_timer_on_q(q, never, nullptr, 0);
  ASSERT_NE(-1, again);
  EXPECT_EQ(12345, again & 0xFFFF);
  EXPECT_NE(ids[12345], again);
  errno = 0;
  EXPECT_EQ(-1, vumo_mpq_timer_active(ids[12345], nullptr));
  EXPECT_EQ(ENOENT, errno);

  // The queue's end gives every slot back.
  ASSERT_EQ(0, vumo_mpq_destroy_wait(q));
  q = unwatched("next");
  ASSERT_NE(-1, q);
  EXPECT_NE(-1, vumo_mpq_create_oneshot_timer_on_q(q, never, nullptr, 0));
  EXPECT_EQ(0, vumo_mpq_destroy_wait(q));
}

}  // namespace
