// Lookups racing the entries and ends of records in an id table: reader threads look up ids
// taken at random from the latest ones entered, some of records that have ended already,
// while the calling thread enters and ends records. The live count rises past the table's
// static slots, so that the table grows under the lookups, and falls again, with ends all
// along; half of the ends take the latest record, whose id the readers are likely looking up.
#pragma once

#include <gtest/gtest.h>

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <thread>
#include <vector>

namespace vumo_test {

inline uint32_t next_random(uint32_t& x) {
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  return x;
}

struct ChurnPlan {
  int readers;       // threads looking up
  int ends;          // records ended before the last ones are
  size_t most_live;  // records entered and not ended at most
};

// make() enters a record and returns it (null when it could not: a failure then), id_of(rec)
// is its id, end(rec) ends it; look(id) runs on the readers, until every record has ended.
template <class Rec, class Make, class IdOf, class End, class Look>
void churn_lookups(const ChurnPlan& plan, Make make, IdOf id_of, End end, Look look) {
  constexpr int kRing = 32;  // the latest ids
  std::atomic<int32_t> ring[kRing];
  for (auto& id : ring) id.store(-1);
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int r = 0; r < plan.readers; ++r)
    readers.emplace_back([&, r] {
      uint32_t x = 0x9E3779B9u * static_cast<uint32_t>(r + 1);
      while (!stop.load(std::memory_order_relaxed))
        look(ring[next_random(x) % kRing].load(std::memory_order_relaxed));
    });

  std::vector<Rec*> live;
  uint32_t x = 12345;
  int ends = 0, made = 0;
  auto end_at = [&](size_t i) {
    Rec* rec = live[i];
    live[i] = live.back();
    live.pop_back();
    end(rec);
    ++ends;
  };
  while (ends < plan.ends) {
    const bool rising = ends / 1000 % 2 == 0;
    if (live.empty() || (live.size() < plan.most_live && next_random(x) % 4 != 0) ||
        (!rising && next_random(x) % 8 == 0)) {
      Rec* rec = make();
      if (!rec) {
        ADD_FAILURE() << "no record entered after " << made;
        break;
      }
      live.push_back(rec);
      ring[made++ % kRing].store(id_of(rec), std::memory_order_relaxed);
    }
    if (!live.empty() && (!rising || next_random(x) % 3 == 0))
      end_at(next_random(x) % 2 ? live.size() - 1 : next_random(x) % live.size());
  }
  while (!live.empty()) end_at(live.size() - 1);
  stop = true;
  for (auto& t : readers) t.join();
}

}  // namespace vumo_test
