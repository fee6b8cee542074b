// The queue table: lookups racing the end of queues and the table's growth, then the table
// at its limit: 2048 registered queues, then EOVERFLOW, then reuse of a freed slot under a new
// id. Under wine a 32-bit process cannot hold 2048 threads, so the records are registered
// without threads of their own; a process of its own, since the library never tears its table
// down.
#include <gtest/gtest.h>

#include <atomic>
#include <new>
#include <thread>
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

// What the record of an ended queue is made to hold in place of being freed: a lookup that
// still touched it would change it, or return it.
constexpr vumo_mpq_t kFreedId = 0x7FFF;  // bit 15: no id resolves to it
constexpr int32_t kFreedRefs = 1 << 30;

uint32_t next_random(uint32_t& x) {
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  return x;
}

// Lookups from several threads of ids of queues that end meanwhile, while the table grows
// past its static slots and slots are reused: a lookup gives the record of the id asked for,
// alive while it is held, or nothing, and nothing once the end has stopped waiting for the
// lookups held; once the end has left the table no lookup touches the record, and its id
// resolves no more.
TEST(MpqTable, LookupsRacingEndsAndGrowth) {
  constexpr int kReaders = 4;
  constexpr int kRing = 32;  // the latest ids, of live queues and of ended ones
  constexpr int kEnds = 6000;
  constexpr int kMostLive = 700;     // beyond the 128 static slots
  constexpr int kWatchSpins = 1000;  // how long an ended record is watched for a late touch
  std::atomic<vumo_mpq_t> ring[kRing];
  for (auto& id : ring) id.store(-1);
  std::atomic<bool> stop{false};
  std::atomic<int> wrong_record{0}, freed_while_held{0}, after_teardown_wait{0}, found{0};

  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r)
    readers.emplace_back([&, r] {
      uint32_t x = 0x9E3779B9u * static_cast<uint32_t>(r + 1);
      while (!stop.load(std::memory_order_relaxed)) {
        vumo_mpq_t id = ring[next_random(x) % kRing].load(std::memory_order_relaxed);
        mpq* q = mpq_get(id);
        if (!q) continue;
        if (q->qid != id) ++wrong_record;
        for (int i = 0; i < 16; ++i) __builtin_ia32_pause();
        if (q->qid != id || q->refs.load() < 2) ++freed_while_held;
        if (q->exiting.load()) ++after_teardown_wait;
        mpq_put(q);
        ++found;
      }
    });

  std::vector<mpq*> live, freed;
  uint32_t x = 12345;
  int late_touches = 0, stale_resolved = 0, ends = 0, made = 0;
  auto end_one = [&](size_t i) {
    mpq* q = live[i];
    live[i] = live.back();
    live.pop_back();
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
    ++ends;
  };
  while (ends < kEnds) {
    // Up to kMostLive live queues and back down, with ends among the registrations all along.
    const bool rising = ends / 1000 % 2 == 0;
    if (live.empty() || (live.size() < kMostLive && next_random(x) % 4 != 0) ||
        (!rising && next_random(x) % 8 == 0)) {
      mpq* q = fake_queue();
      ASSERT_EQ(0, mpq_register(q));
      live.push_back(q);
      ring[made++ % kRing].store(q->qid, std::memory_order_relaxed);
    }
    // Half of the ends take the latest queue, whose id the readers are likely looking up.
    if (!live.empty() && (!rising || next_random(x) % 3 == 0))
      end_one(next_random(x) % 2 ? live.size() - 1 : next_random(x) % live.size());
  }
  while (!live.empty()) end_one(live.size() - 1);
  stop = true;
  for (auto& t : readers) t.join();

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
