// The intrusive tree against std::multimap: 1,000,000 random keys inserted, then erased in
// another random order. The tree's nodes sit in one preallocated array; the multimap
// allocates a node per insertion. Each side erases through the handle it got back (the
// node, the iterator), so both measure the same work: descent, rebalancing, unlinking.
#include <stdarg.h>
#include <stdint.h>

#include <algorithm>
#include <map>
#include <numeric>
#include <random>
#include <vector>

#include "bench.h"
#include "vumo.h"

namespace {

constexpr size_t kCount = 1000000;

struct Rec {
  vumo_rb_node_t node;
  uint32_t key;
};

int __cdecl cmp_rec(vumo_rb_node_t* n, vumo_rb_node_t* other, va_list keys) {
  uint32_t a = reinterpret_cast<Rec*>(n)->key;
  uint32_t b = other ? reinterpret_cast<Rec*>(other)->key : va_arg(keys, uint32_t);
  return (a > b) - (a < b);
}

}  // namespace

int main() {
  std::mt19937 rng(12345);
  std::vector<uint32_t> keys(kCount);
  for (uint32_t& k : keys) k = rng();
  std::vector<uint32_t> erase_order(kCount);
  std::iota(erase_order.begin(), erase_order.end(), 0u);
  std::shuffle(erase_order.begin(), erase_order.end(), rng);

  // Best of three rounds for each phase on its own: the machine is shared.
  constexpr int kRounds = 3;
  double tree_insert = 1e300, tree_erase = 1e300, map_insert = 1e300, map_erase = 1e300;
  std::vector<Rec> recs(kCount);
  using Map = std::multimap<uint32_t, uint32_t>;
  std::vector<Map::iterator> its(kCount);
  for (int round = 0; round < kRounds; ++round) {
    vumo_rb_root_t root;
    vumo_rb_root_init(&root, cmp_rec);
    double t0 = bench::now_s();
    for (size_t i = 0; i < kCount; ++i) {
      recs[i].key = keys[i];
      vumo_rb_insert_node(&root, &recs[i].node);
    }
    double t1 = bench::now_s();
    for (uint32_t i : erase_order) vumo_rb_erase(&root, &recs[i].node);
    double t2 = bench::now_s();
    if (root.count != 0 || root.node) printf("tree not empty\n");
    tree_insert = std::min(tree_insert, t1 - t0);
    tree_erase = std::min(tree_erase, t2 - t1);

    Map m;
    t0 = bench::now_s();
    for (size_t i = 0; i < kCount; ++i) its[i] = m.emplace(keys[i], static_cast<uint32_t>(i));
    t1 = bench::now_s();
    for (uint32_t i : erase_order) m.erase(its[i]);
    t2 = bench::now_s();
    if (!m.empty()) printf("map not empty\n");
    map_insert = std::min(map_insert, t1 - t0);
    map_erase = std::min(map_erase, t2 - t1);
  }

  const double ns = 1e9 / kCount;
  bench::report("rb insert, 1M random keys", tree_insert * ns, map_insert * ns, "-");
  bench::report("rb erase, random order", tree_erase * ns, map_erase * ns, "-");
  bench::report("rb insert + erase, per operation", (tree_insert + tree_erase) * ns / 2,
                (map_insert + map_erase) * ns / 2, ">= 1.5x");
  return 0;
}
