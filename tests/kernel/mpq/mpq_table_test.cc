// The queue table at its limit: 2048 registered queues, then EOVERFLOW, then reuse of a
// freed slot under a new id. Under wine a 32-bit process cannot hold 2048 threads, so the
// records are registered without threads of their own; a process of its own, since the
// library never tears its table down.
#include <gtest/gtest.h>

#include <new>
#include <vector>

#include "kernel/mpq/mpq.h"

namespace vumo {
namespace {

constexpr int kLimit = 2048;

mpq* fake_queue() {
  mpq* q = new mpq();
  q->refs.store(1);
  q->flags.store(VUMO_MPQ_F_NO_STALL);
  return q;
}

void end(mpq* q) {
  mpq_unlist(q);
  mpq_unregister(q);
}

TEST(MpqTable, FillsUpAndReusesSlotsUnderNewIds) {
  std::vector<mpq*> queues;
  for (int i = 0; i < kLimit; ++i) {
    mpq* q = fake_queue();
    ASSERT_EQ(0, mpq_register(q)) << "queue " << i;
    EXPECT_EQ(i, q->qid & 0xFFFF);  // the lowest free slot, the table growing by 64
    queues.push_back(q);
  }
  mpq* extra = fake_queue();
  EXPECT_EQ(-EOVERFLOW, mpq_register(extra));

  for (int victim : {1000, 5}) {
    mpq* old = queues[victim];
    vumo_mpq_t old_id = old->qid;
    mpq* found = mpq_get(old_id);
    ASSERT_EQ(old, found);
    EXPECT_EQ(2, old->refs.load());
    mpq_put(found);
    end(old);
    EXPECT_EQ(nullptr, mpq_get(old_id));

    mpq* again = fake_queue();
    ASSERT_EQ(0, mpq_register(again));
    EXPECT_EQ(old_id & 0xFFFF, again->qid & 0xFFFF);  // the same slot
    EXPECT_NE(old_id, again->qid);                    // a new id
    EXPECT_EQ(nullptr, mpq_get(old_id));
    EXPECT_EQ(again, mpq_get(again->qid));
    mpq_put(again);
    queues[victim] = again;
    delete old;
  }

  // Unlisted early, the id stops resolving while the slot stays taken.
  mpq* last = queues.back();
  vumo_mpq_t last_id = last->qid;
  mpq_unlist(last);
  EXPECT_EQ(nullptr, mpq_get(last_id));
  EXPECT_EQ(-EOVERFLOW, mpq_register(extra));
  mpq_unregister(last);
  EXPECT_EQ(0, mpq_register(extra));
  EXPECT_EQ(last_id & 0xFFFF, extra->qid & 0xFFFF);
}

TEST(MpqTable, IdsThatNeverResolve) {
  for (vumo_mpq_t bad : {-1, -2, 0, 0x8000, 0x18000, 0x7FFF, 0x10000 | 0x7FF})
    EXPECT_EQ(nullptr, mpq_get(bad)) << bad;
}

}  // namespace
}  // namespace vumo
