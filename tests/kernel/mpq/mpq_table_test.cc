// The queue table: lookups racing the end of queues and the table's growth, then the table
// at its limit: 2048 registered queues, then EOVERFLOW, then reuse of a freed slot under a new
// id. Under wine a 32-bit process cannot hold 2048 threads, so the records are registered
// without threads of their own; a process of its own, since the library never tears its table
// down.
#include <gtest/gtest.h>

#include <atomic>
#include <new>
#include <vector>

#include "kernel/mpq/mpq.h"
#include "support/churn.h"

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

// What the record of an ended queue is made to hold in place of being freed: a lookup that
// still touched it would change it, or return it.
constexpr vumo_mpq_t kFreedId = 0x7FFF;  // bit 15: no id resolves to it
constexpr int32_t kFreedRefs = 1 << 30;

// Lookups from several threads of ids of queues that end meanwhile, while the table grows
// past its static slots and slots are reused: a lookup gives the record of the id asked for,
// alive while it is held, or nothing, and nothing once the end has stopped waiting for the
// lookups held; once the end has left the table no lookup touches the record, and its id
// resolves no more.
TEST(MpqTable, LookupsRacingEndsAndGrowth) {
  constexpr int kWatchSpins = 1000;  // how long an ended record is watched for a late touch
  std::atomic<int> wrong_record{0}, freed_while_held{0}, after_teardown_wait{0}, found{0};
  int late_touches = 0, stale_resolved = 0;
  std::vector<mpq*> freed;
  auto end_queue = [&](mpq* q) {
    vumo_mpq_t id = q->qid;
    mpq_unlist(q);
    // As a queue's teardown waits for lookups; from then on none may hand the queue out.
    while (q->refs.load() > 1) mpq_yield();
    q->exiting.store(1);
    mpq_unregister(q);
    q->qid = kFreedId;
    q->refs.store(kFreedRefs);
    for (int i = 0; i < kWatchSpins; ++i) {
      if (q->refs.load(std::memory_order_relaxed) != kFreedRefs) {
        ++late_touches;
        break;
      }
      __builtin_ia32_pause();
    }
    if (mpq_get(id)) ++stale_resolved;
    freed.push_back(q);
  };
  auto look = [&](vumo_mpq_t id) {
    mpq* q = mpq_get(id);
    if (!q) return;
    if (q->qid != id) ++wrong_record;
    for (int i = 0; i < 16; ++i) __builtin_ia32_pause();
    if (q->qid != id || q->refs.load() < 2) ++freed_while_held;
    if (q->exiting.load()) ++after_teardown_wait;
    mpq_put(q);
    ++found;
  };
  vumo_test::churn_lookups<mpq>(
      {.readers = 4, .ends = 6000, .most_live = 700},
      [] {
        mpq* q = fake_queue();
        return mpq_register(q) == 0 ? q : nullptr;
      },
      [](mpq* q) { return q->qid; }, end_queue, look);

  EXPECT_EQ(0, wrong_record.load());
  EXPECT_EQ(0, freed_while_held.load());
  EXPECT_EQ(0, after_teardown_wait.load());
  EXPECT_EQ(0, late_touches);
  EXPECT_EQ(0, stale_resolved);
  EXPECT_GT(found.load(), 0);
  for (mpq* q : freed) EXPECT_EQ(kFreedRefs, q->refs.load());
  for (mpq* q : freed) delete q;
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
