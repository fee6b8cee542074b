// The exported tree: random insertions and erases against std::multimap with every
// invariant checked after each step, duplicates, find-links, key lists and the three walks.
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "rb_check.h"
#include "vumo.h"

namespace {

using rb_test::check;
using rb_test::cmp_item;
using rb_test::Item;
using rb_test::item;

// Forwards its trailing arguments as a va_list, so that the va_list form of the search can be
// given the same keys as the variadic one. va_start needs the last named parameter, node, and
// va_end has to run before the return, so the result waits in n.
vumo_rb_node_t* vfind(const vumo_rb_root_t* root, vumo_rb_node_t* node, ...) {
  va_list keys;
  va_start(keys, node);
  vumo_rb_node_t* n = vumo_vfind_rb_node(root, node, keys);
  va_end(keys);
  return n;
}

// Wraps the va_list form of the link search in the same way. The three output pointers are handed
// on untouched, so the caller sees exactly what the library wrote.
vumo_rb_node_t** vlinks(vumo_rb_root_t* root, vumo_rb_node_t** parent, vumo_rb_node_t** floor,
                        vumo_rb_node_t** ceil, vumo_rb_node_t* node, ...) {
  va_list keys;
  va_start(keys, node);
  vumo_rb_node_t** link = vumo_vfind_rb_links(root, parent, floor, ceil, node, keys);
  va_end(keys);
  return link;
}

// A tree of the given keys, items numbered by insertion.
struct Tree {
  vumo_rb_root_t root;
  // Sized by the constructor before the first insertion and must not grow afterwards: root and the
  // node links hold addresses inside this buffer, and a reallocation would leave them dangling.
  std::vector<Item> items;
  explicit Tree(std::initializer_list<int> keys) : items(keys.size()) {
    vumo_rb_root_init(&root, cmp_item);
    int seq = 0;
    for (int key : keys) {
      Item& it = items[seq];
      // The key has to be set before the insertion, because cmp_item reads it while the library
      // looks for the place.
      it.key = key;
      it.seq = seq++;
      vumo_rb_insert_node(&root, &it.node);
    }
  }
};

TEST(RbEmpty, FindsNothingAndWalksNothing) {
  vumo_rb_root_t root;
  vumo_rb_root_init(&root, cmp_item);
  EXPECT_EQ(nullptr, root.node);
  EXPECT_EQ(0, root.count);
  Item probe{{}, 1, 0};
  EXPECT_EQ(nullptr, vumo_find_rb_node(&root, nullptr, 1));
  EXPECT_EQ(nullptr, vumo_find_rb_node(&root, &probe.node));
  EXPECT_EQ(nullptr, vfind(&root, nullptr, 1));
  EXPECT_EQ(nullptr, vumo_rb_remove(&root, nullptr, 1));

  // The outputs start at a non-null address, so a null afterwards proves that the search wrote
  // them even though the tree has no nodes.
  vumo_rb_node_t* const junk = &probe.node;
  vumo_rb_node_t *parent = junk, *floor = junk, *ceil = junk;
  EXPECT_EQ(&root.node, vumo_find_rb_links(&root, &parent, &floor, &ceil, nullptr, 1));
  EXPECT_EQ(nullptr, parent);
  EXPECT_EQ(nullptr, floor);
  EXPECT_EQ(nullptr, ceil);
  parent = floor = ceil = junk;
  EXPECT_EQ(&root.node, vlinks(&root, &parent, &floor, &ceil, nullptr, 1));
  EXPECT_EQ(nullptr, parent);
  EXPECT_EQ(nullptr, floor);
  EXPECT_EQ(nullptr, ceil);

  int calls = 0;
  // A single call would show twice: calls would no longer be 0, and the returned 1 would differ
  // from the 0 expected of a walk over nothing.
  auto count = [](vumo_rb_node_t*, void* arg) -> int { return ++*static_cast<int*>(arg), 1; };
  EXPECT_EQ(0, vumo_rb_traverse_dlr(&root, count, &calls));
  EXPECT_EQ(0, vumo_rb_traverse_ldr(&root, count, &calls));
  EXPECT_EQ(0, vumo_rb_traverse_lrd(&root, count, &calls));
  EXPECT_EQ(0, calls);
}

TEST(RbRandom, MatchesMultimapAfterEveryStep) {
  constexpr int kSteps = 8000, kKeys = 300;  // many duplicates
  rb_test::Model model(1500);
  vumo_rb_root_t root;
  vumo_rb_root_init(&root, cmp_item);
  // A fixed seed with plain modulo, not a library distribution, gives the same sequence on every
  // run, so the step number in a failure's trace can be reached again. pick needs n above zero.
  std::mt19937 rng(20240611);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };

  for (int step = 0; step < kSteps; ++step) {
    SCOPED_TRACE(step);
    unsigned what = rng() % 100;
    int key = static_cast<int>(pick(kKeys));
    Item* added;
    // take already records the item in the model, so it must run only when an insertion follows;
    // the test of what comes first for that reason. With the pool used up it returns null and the
    // step falls through to an erase.
    if (what < 55 && (added = model.take(key, step))) {
      vumo_rb_insert_node(&root, &added->node);
    } else if (what < 75 && !model.live.empty()) {
      // Chosen by position among the live items, not by key, so any one of several equal keys can
      // be the node that is erased.
      Item* it = model.live[pick(model.live.size())];
      vumo_rb_node_t before = it->node;
      vumo_rb_erase(&root, &it->node);
      EXPECT_EQ(0, memcmp(&before, &it->node, sizeof before)) << "erase wrote the erased node";
      model.forget(it);
    } else if (what < 90) {
      // The search comes before the removal, while the tree is unchanged. With duplicates both
      // calls must settle on the same node, not merely on the same key.
      vumo_rb_node_t* found = vumo_find_rb_node(&root, nullptr, key);
      vumo_rb_node_t* removed = vumo_rb_remove(&root, nullptr, key);
      ASSERT_EQ(found, removed);
      ASSERT_EQ(model.ref.count(key) != 0, removed != nullptr);
      if (removed) {
        EXPECT_EQ(key, item(removed)->key);
        // The model is told which item left by its address; dropping another item of equal key
        // would make the sequences differ below.
        model.forget(item(removed));
      }
    } else {
      Item probe{{}, key, -1};
      vumo_rb_node_t* by_key = vumo_find_rb_node(&root, nullptr, key);
      ASSERT_EQ(model.ref.count(key) != 0, by_key != nullptr);
      if (by_key) EXPECT_EQ(key, item(by_key)->key);
      // A probe node, a key argument and a va_list must all lead to the same node, also among
      // duplicates. The probe is only compared and never linked in.
      EXPECT_EQ(by_key, vumo_find_rb_node(&root, &probe.node));
      EXPECT_EQ(by_key, vfind(&root, nullptr, key));
    }
    rb_test::Checked c = check(root);
    // Checked before the sequence, because after a fault items may hold only part of the tree.
    ASSERT_EQ("", c.fault);
    // Compares addresses, so two equal keys in swapped order fail here although the keys alone
    // would still look sorted.
    ASSERT_EQ(model.expected(), c.items);
  }
}

int collect_seq(vumo_rb_node_t* n, void* arg) {
  static_cast<std::vector<int>*>(arg)->push_back(item(n)->seq);
  return 0;
}

TEST(RbDuplicates, KeepInsertionOrderAndRemoveWhatFindFinds) {
  Tree t{7, 5, 7, 9, 7};  // seq 0, 2 and 4 carry key 7
  std::vector<int> seqs;
  EXPECT_EQ(0, vumo_rb_traverse_ldr(&t.root, collect_seq, &seqs));
  // In order the keys are 5, 7, 7, 7, 9, and the three sevens keep their insertion order 0, 2, 4.
  EXPECT_EQ((std::vector<int>{1, 0, 2, 4, 3}), seqs);

  vumo_rb_node_t* found = vumo_find_rb_node(&t.root, nullptr, 7);
  ASSERT_NE(nullptr, found);
  EXPECT_EQ(7, item(found)->key);
  EXPECT_EQ(found, vumo_rb_remove(&t.root, nullptr, 7));
  EXPECT_EQ(4, t.root.count);
  rb_test::Checked c = check(t.root);
  EXPECT_EQ("", c.fault);
  std::vector<int> rest;
  for (Item* it : c.items)
    if (it->key == 7) rest.push_back(it->seq);
  std::vector<int> expected;
  // Which seven is found depends on the shape of the tree, so the expectation is derived from it:
  // if seq 2 was removed, 0 and 4 must remain in that order.
  for (int s : {0, 2, 4})
    if (s != item(found)->seq) expected.push_back(s);
  EXPECT_EQ(expected, rest);
}

TEST(RbFindLinks, FloorCeilingAndTheLinkAnInsertionFills) {
  // seq:    0   1   2   3   4
  Tree t{30, 10, 40, 30, 20};
  // In order the tree holds seq 1, 4, 0, 3, 2 with keys 10, 20, 30, 30, 40. The floor is the last
  // item whose key is not greater, the ceiling the first whose key is greater. Key 30 therefore
  // gives floor 3, the later of the two equals, and ceiling 2.
  struct Row {
    int key;
    int floor_seq, ceil_seq;  // -1: none
  } const rows[] = {
      {25, 4, 0}, {30, 3, 2}, {5, -1, 1},  {45, 2, -1},
      {10, 1, 4}, {20, 4, 0}, {40, 2, -1}, {31, 3, 2},
  };
  auto seq_of = [](vumo_rb_node_t* n) { return n ? item(n)->seq : -1; };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.key);
    vumo_rb_node_t *parent, *floor, *ceil;
    vumo_rb_node_t** link = vumo_find_rb_links(&t.root, &parent, &floor, &ceil, nullptr, r.key);
    EXPECT_EQ(r.floor_seq, seq_of(floor));
    EXPECT_EQ(r.ceil_seq, seq_of(ceil));
    ASSERT_NE(nullptr, parent);
    // The link is an empty child slot even when the key is present, since a duplicate gets a node
    // of its own.
    EXPECT_EQ(nullptr, *link);
    EXPECT_TRUE(link == &parent->left || link == &parent->right);

    vumo_rb_node_t *vparent, *vfloor, *vceil;
    EXPECT_EQ(link, vlinks(&t.root, &vparent, &vfloor, &vceil, nullptr, r.key));
    EXPECT_EQ(parent, vparent);
    EXPECT_EQ(floor, vfloor);
    EXPECT_EQ(ceil, vceil);
    // Each output may be null when the caller wants only the link, and the result must not change.
    EXPECT_EQ(link, vumo_find_rb_links(&t.root, nullptr, nullptr, nullptr, nullptr, r.key));

    // An insertion of that key lands exactly there, between floor and ceiling.
    Tree copy{30, 10, 40, 30, 20};
    vumo_rb_node_t** copy_link =
        vumo_find_rb_links(&copy.root, nullptr, nullptr, nullptr, nullptr, r.key);
    Item added{{}, r.key, 99};
    vumo_rb_insert_node(&copy.root, &added.node);
    EXPECT_EQ(reinterpret_cast<char*>(copy_link) - reinterpret_cast<char*>(copy.items.data()),
              reinterpret_cast<char*>(link) - reinterpret_cast<char*>(t.items.data()))
        << "the insertion used another link";
    rb_test::Checked c = check(copy.root);
    ASSERT_EQ("", c.fault);
    auto at = std::find(c.items.begin(), c.items.end(), &added);
    // For key 30 the order becomes 1, 4, 0, 3, 99, 2, so the neighbours of the new item are the
    // floor and ceiling found earlier.
    EXPECT_EQ(r.floor_seq, at == c.items.begin() ? -1 : (*(at - 1))->seq);
    EXPECT_EQ(r.ceil_seq, at + 1 == c.items.end() ? -1 : (*(at + 1))->seq);
  }
}

// A tree keyed by (number, name): the key list carries two arguments.
struct Named {
  // Must stay the first member, since cmp_named and the tests convert between node and Named
  // addresses by a cast.
  vumo_rb_node_t node;
  int number;
  const char* name;
};

int __cdecl cmp_named(vumo_rb_node_t* n, vumo_rb_node_t* other, va_list keys) {
  auto* a = reinterpret_cast<Named*>(n);
  int number;
  const char* name;
  if (other) {
    number = reinterpret_cast<Named*>(other)->number;
    name = reinterpret_cast<Named*>(other)->name;
  } else {
    // The arguments must be read in the order and with the types the callers pass: an int, then a
    // string pointer.
    number = va_arg(keys, int);
    name = va_arg(keys, const char*);
  }
  // The number decides first and the name only breaks ties, so (1, "z") sorts before (2, "a").
  if (a->number != number) return a->number < number ? -1 : 1;
  return strcmp(a->name, name);
}

TEST(RbKeyLists, SeveralKeysReachTheComparison) {
  Named named[] = {{{}, 2, "b"}, {{}, 1, "z"}, {{}, 2, "a"}, {{}, 3, "a"}, {{}, 2, "c"}};
  vumo_rb_root_t root;
  vumo_rb_root_init(&root, cmp_named);
  for (Named& n : named) vumo_rb_insert_node(&root, &n.node);

  EXPECT_EQ(&named[2].node, vumo_find_rb_node(&root, nullptr, 2, "a"));
  EXPECT_EQ(&named[4].node, vfind(&root, nullptr, 2, "c"));
  // Number 1 exists, but only with "z"; a search that compared the number alone would find it.
  EXPECT_EQ(nullptr, vumo_find_rb_node(&root, nullptr, 1, "a"));
  vumo_rb_node_t *floor, *ceil;
  // "bb" sorts between "b" and "c" under number 2, so the neighbours are named[0] and named[4].
  vumo_find_rb_links(&root, nullptr, &floor, &ceil, nullptr, 2, "bb");
  EXPECT_EQ(&named[0].node, floor);
  EXPECT_EQ(&named[4].node, ceil);
  EXPECT_EQ(&named[3].node, vumo_rb_remove(&root, nullptr, 3, "a"));
  EXPECT_EQ(nullptr, vumo_rb_remove(&root, nullptr, 3, "a"));
  EXPECT_EQ(4, root.count);
}

// The orders by their definitions, for comparison with the library's walks.
std::vector<int> expected_walk(vumo_rb_node_t* n, int order) {
  if (!n) return {};
  std::vector<int> left = expected_walk(n->left, order), right = expected_walk(n->right, order);
  std::vector<int> out;
  if (order == 0) out.push_back(item(n)->seq);
  out.insert(out.end(), left.begin(), left.end());
  if (order == 1) out.push_back(item(n)->seq);
  out.insert(out.end(), right.begin(), right.end());
  if (order == 2) out.push_back(item(n)->seq);
  return out;
}

TEST(RbTraverse, OrdersAndEarlyStop) {
  Tree t{50, 20, 80, 10, 30, 70, 90, 60, 25, 35, 5};
  using Walk = int(__cdecl*)(vumo_rb_root_t*, vumo_rb_walk_f, void*);
  const Walk walks[] = {vumo_rb_traverse_dlr, vumo_rb_traverse_ldr, vumo_rb_traverse_lrd};
  for (int order = 0; order < 3; ++order) {
    SCOPED_TRACE(order);
    std::vector<int> seqs;
    EXPECT_EQ(0, walks[order](&t.root, collect_seq, &seqs));
    EXPECT_EQ(expected_walk(t.root.node, order), seqs);

    struct Stop {
      int calls = 0;
      std::vector<int> seen;
    } stop;
    // A nonzero result ends the walk and becomes its return value. The third call returns 42, so
    // there must be no fourth, and seen must equal the first three entries of the full walk.
    auto third = [](vumo_rb_node_t* n, void* arg) -> int {
      auto* s = static_cast<Stop*>(arg);
      s->seen.push_back(item(n)->seq);
      return ++s->calls == 3 ? 42 : 0;
    };
    EXPECT_EQ(42, walks[order](&t.root, third, &stop));
    EXPECT_EQ(3, stop.calls);
    EXPECT_EQ(std::vector<int>(seqs.begin(), seqs.begin() + 3), stop.seen);
  }
  std::vector<int> keys;
  for (Item* it : check(t.root).items) keys.push_back(it->key);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
}

TEST(RbTraverse, PostOrderCallbackMayDestroyItsNode) {
  Tree t{8, 4, 12, 2, 6, 10, 14, 1, 3, 5, 7, 9, 11, 13, 15, 4, 4};
  std::vector<int> seen;
  auto destroy = [](vumo_rb_node_t* n, void* arg) -> int {
    // The seq has to be saved before the node is overwritten. Afterwards the tree is unusable, so
    // the checks rely on seen alone.
    static_cast<std::vector<int>*>(arg)->push_back(item(n)->seq);
    memset(n, 0xFF, sizeof(Item));  // a walk that read the links again would fault
    return 0;
  };
  EXPECT_EQ(0, vumo_rb_traverse_lrd(&t.root, destroy, &seen));
  std::sort(seen.begin(), seen.end());
  // Sorted, seen must be exactly 0 to 16: each of the 17 items visited once, whatever the order.
  std::vector<int> all(t.items.size());
  for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<int>(i);
  EXPECT_EQ(all, seen);
}

}  // namespace
