// The id table with records that count their references and end with the last one given
// back, as timers and reference objects do: lookups from several threads racing deletions
// and the table's growth.
#include "lib/idtable/idtable.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace vumo {
namespace {

struct Rec {
  int32_t id;
  std::atomic<int32_t> refs;
  std::atomic<int32_t> ends;  // the last reference given back
  std::atomic<int32_t> slot_released;
};

using Table = IdTable<Rec, &Rec::id, 1024>;
constinit Table g_table;

void put(Rec* r) {
  if (r->refs.fetch_sub(1) != 1) return;
  ++r->ends;
  g_table.release_slot(r->id, [] {});
  r->slot_released.store(1);  // where the owner would free the record
}

Rec* get(int32_t id) {
  return g_table.find(
      id, [](Rec* r) { return ref_take_live(r->refs); }, put);
}

uint32_t next_random(uint32_t& x) {
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  return x;
}

// A lookup gives the record of the id asked for, with a reference, or nothing; a record
// ends once, whoever gives the last reference back (a lookup that took one while the record
// was being deleted may); after its slot is released nothing touches it.
TEST(IdTable, CountedRecordsLookedUpWhileDeletedAndGrowing) {
  constexpr int kReaders = 4;
  constexpr int kRing = 32;
  constexpr int kDeletes = 6000;
  constexpr size_t kMostLive = 600;  // beyond the 128 static slots
  g_table.init();
  std::atomic<int32_t> ring[kRing];
  for (auto& id : ring) id.store(-1);
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0}, found{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < kReaders; ++t)
    readers.emplace_back([&, t] {
      uint32_t x = 0x9E3779B9u * static_cast<uint32_t>(t + 1);
      while (!stop.load(std::memory_order_relaxed)) {
        int32_t id = ring[next_random(x) % kRing].load(std::memory_order_relaxed);
        Rec* r = get(id);
        if (!r) continue;
        if (r->id != id || r->refs.load() < 1 || r->ends.load() != 0) ++wrong;
        put(r);
        ++found;
      }
    });

  std::vector<Rec*> live, gone;
  uint32_t x = 777;
  int deletes = 0, made = 0;
  int late_touches = 0, stale_resolved = 0;
  auto remove = [&](size_t i) {
    Rec* r = live[i];
    live[i] = live.back();
    live.pop_back();
    int32_t id = r->id;
    ASSERT_TRUE(g_table.clear_entry(id, r));
    put(r);  // the table's reference
    if (get(id)) ++stale_resolved;
    gone.push_back(r);
    ++deletes;
  };
  while (deletes < kDeletes) {
    const bool rising = deletes / 1000 % 2 == 0;
    if (live.empty() || (live.size() < kMostLive && next_random(x) % 4 != 0) ||
        (!rising && next_random(x) % 8 == 0)) {
      Rec* r = new Rec{-1, {1}, {0}, {0}};
      ASSERT_GE(g_table.insert(r, [](Rec*) {}), 0);
      live.push_back(r);
      ring[made++ % kRing].store(r->id, std::memory_order_relaxed);
    }
    if (!live.empty() && (!rising || next_random(x) % 3 == 0))
      remove(next_random(x) % 2 ? live.size() - 1 : next_random(x) % live.size());
    // A record whose slot went just now: a lookup that still took a reference on it would
    // show here.
    if (!gone.empty() && gone.back()->slot_released.load()) {
      Rec* r = gone.back();
      for (int i = 0; i < 200 && !late_touches; ++i) {
        if (r->refs.load(std::memory_order_relaxed) != 0) ++late_touches;
        __builtin_ia32_pause();
      }
    }
  }
  while (!live.empty()) remove(live.size() - 1);
  stop = true;
  for (auto& t : readers) t.join();

  EXPECT_EQ(0, wrong.load());
  EXPECT_EQ(0, late_touches);
  EXPECT_EQ(0, stale_resolved);
  EXPECT_GT(found.load(), 0);
  EXPECT_EQ(0u, g_table.size());
  for (Rec* r : gone) {
    EXPECT_EQ(1, r->ends.load());
    EXPECT_EQ(1, r->slot_released.load());
    EXPECT_EQ(0, r->refs.load());
  }
  for (Rec* r : gone) delete r;
}

}  // namespace
}  // namespace vumo
