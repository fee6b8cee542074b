// The id table with records that count their references and end with the last one given
// back, as timers and reference objects do: lookups from several threads racing deletions
// and the table's growth.
#include "lib/idtable/idtable.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "support/churn.h"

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
      id, [](Rec* r) { return idtable_take_live(r->refs); }, put);
}

// A lookup gives the record of the id asked for, with a reference, or nothing; a record
// ends once, whoever gives the last reference back (a lookup that took one while the record
// was being deleted may); once its slot is released nothing takes a reference on it.
TEST(IdTable, CountedRecordsLookedUpWhileDeletedAndGrowing) {
  g_table.init();
  std::atomic<int> wrong{0}, found{0};
  int late_touches = 0, stale_resolved = 0;
  std::vector<Rec*> gone;
  auto remove = [&](Rec* r) {
    int32_t id = r->id;
    EXPECT_TRUE(g_table.clear_entry(id, r));
    put(r);  // the table's reference
    if (get(id)) ++stale_resolved;
    gone.push_back(r);
    // When the slot went just now, a lookup that still took a reference would show here.
    if (!r->slot_released.load()) return;
    for (int i = 0; i < 200 && !late_touches; ++i) {
      if (r->refs.load(std::memory_order_relaxed) != 0) ++late_touches;
      __builtin_ia32_pause();
    }
  };
  auto look = [&](int32_t id) {
    Rec* r = get(id);
    if (!r) return;
    if (r->id != id || r->refs.load() < 1 || r->ends.load() != 0) ++wrong;
    put(r);
    ++found;
  };
  vumo_test::churn_lookups<Rec>(
      {.readers = 4, .ends = 6000, .most_live = 600},
      [] {
        Rec* r = new Rec{-1, {1}, {0}, {0}};
        return g_table.insert(r, [](Rec*) {}) >= 0 ? r : nullptr;
      },
      [](Rec* r) { return r->id; }, remove, look);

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
