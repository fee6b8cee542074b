// The tree's internal interface: neighbours, linking at a place the owner found itself (as
// the timer tree does), erasing while walking, and the variadic internal forms.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <vector>

#include "lib/rbtree/rbtree.h"
#include "rb_check.h"

namespace vumo {
namespace {

using rb_test::check;
using rb_test::cmp_item;
using rb_test::Item;
using rb_test::item;

TEST(RbNeighbours, EmptyAndSingleNode) {
  vumo_rb_root_t root;
  rb_root_init(&root, cmp_item);
  EXPECT_EQ(nullptr, rb_leftmost(&root));
  EXPECT_EQ(nullptr, rb_rightmost(&root));
  Item one{{}, 1, 0};
  rb_insert_node(&root, &one.node);
  EXPECT_EQ(&one.node, rb_leftmost(&root));
  EXPECT_EQ(&one.node, rb_rightmost(&root));
  EXPECT_EQ(nullptr, rb_next(&one.node));
  EXPECT_EQ(nullptr, rb_prev(&one.node));
  // A lone node is the root, so it has no parent and no neighbour on either side.
  EXPECT_EQ(nullptr, rb_parent(&one.node));
}

// Timer-style: descend by key, equal keys to the right, link at the leaf, rebalance.
void link_by_own_descent(vumo_rb_root_t* root, Item* it) {
  // The loop carries the address of a child slot, not the child itself. It ends holding the empty
  // slot the new node belongs in, and an empty tree needs no special case: link is then the root
  // slot and parent stays null.
  vumo_rb_node_t** link = &root->node;
  vumo_rb_node_t* parent = nullptr;
  while (*link) {
    parent = *link;
    // The comparison must be <=, not <. With a 5 already in the tree, another 5 goes to its right
    // and so comes after it in order.
    link = item(parent)->key <= it->key ? &parent->right : &parent->left;
  }
  rb_link_node(&it->node, parent, link);
  rb_link_and_balance(root, &it->node);
}

TEST(RbLinkAndBalance, OwnDescentAgainstMultimapWithNeighbourWalks) {
  constexpr int kSteps = 5000, kKeys = 200;
  rb_test::Model model(1000);
  vumo_rb_root_t root;
  rb_root_init(&root, cmp_item);
  std::mt19937 rng(7);

  for (int step = 0; step < kSteps; ++step) {
    SCOPED_TRACE(step);
    Item* added;
    // About 60 percent of the steps try to add. When take gives null the step falls through to the
    // erase branch, which needs a live item because the modulo there would divide by zero on an
    // empty list.
    if (rng() % 100 < 60 && (added = model.take(static_cast<int>(rng() % kKeys), step))) {
      link_by_own_descent(&root, added);
    } else if (!model.live.empty()) {
      Item* it = model.live[rng() % model.live.size()];
      rb_erase(&root, &it->node);
      model.forget(it);
    }
    rb_test::Checked c = check(root);
    ASSERT_EQ("", c.fault);
    std::vector<Item*> expected = model.expected();
    // Pointers are compared, not keys, so a wrong order among equal keys fails too.
    ASSERT_EQ(expected, c.items);

    std::vector<Item*> forward, backward;
    for (vumo_rb_node_t* n = rb_leftmost(&root); n; n = rb_next(n)) forward.push_back(item(n));
    for (vumo_rb_node_t* n = rb_rightmost(&root); n; n = rb_prev(n)) backward.push_back(item(n));
    std::reverse(backward.begin(), backward.end());
    ASSERT_EQ(expected, forward);
    ASSERT_EQ(expected, backward);
  }
}

TEST(RbErase, WhileWalkingWithTheNextTakenFirst) {
  // The vector gets its full size up front because the tree points into it; growing it later would
  // move the nodes.
  std::vector<Item> pool(400);
  vumo_rb_root_t root;
  rb_root_init(&root, cmp_item);
  std::mt19937 rng(3);
  for (size_t i = 0; i < pool.size(); ++i) {
    pool[i] = Item{{}, static_cast<int>(rng() % 100), static_cast<int>(i)};
    rb_insert_node(&root, &pool[i].node);
  }
  std::vector<Item*> kept;
  for (Item* it : check(root).items)
    if (it->key % 2) kept.push_back(it);

  for (vumo_rb_node_t *n = rb_leftmost(&root), *next; n; n = next) {
    // The successor is read while n is still linked, since the links of an erased node cannot be
    // relied on.
    next = rb_next(n);
    if (item(n)->key % 2 == 0) rb_erase(&root, n);
  }
  rb_test::Checked c = check(root);
  EXPECT_EQ("", c.fault);
  EXPECT_EQ(kept, c.items);
}

TEST(RbVariadicForms, FindLinksFindAndRemove) {
  Item items[] = {{{}, 3, 0}, {{}, 1, 1}, {{}, 3, 2}, {{}, 5, 3}};
  vumo_rb_root_t root;
  rb_root_init(&root, cmp_item);
  for (Item& it : items) rb_insert_node(&root, &it.node);

  vumo_rb_node_t *parent, *floor, *ceil;
  vumo_rb_node_t** link = find_rb_links(&root, &parent, &floor, &ceil, nullptr, 4);
  EXPECT_EQ(nullptr, *link);
  // The tree holds 1, 3, 3, 5, so a search for 4 stops between the second 3, the one inserted
  // later, and the 5.
  EXPECT_EQ(&items[2].node, floor);
  EXPECT_EQ(&items[3].node, ceil);
  Item four{{}, 4, 4};
  // The parent and slot describe the tree as it was searched, so nothing may be added or removed
  // before this.
  rb_link_node(&four.node, parent, link);
  rb_link_and_balance(&root, &four.node);
  EXPECT_EQ(5, root.count);
  EXPECT_EQ(&four.node, rb_next(&items[2].node));

  vumo_rb_node_t* found = find_rb_node(&root, nullptr, 3);
  // Two nodes have key 3 and the shape of the tree decides which one a search meets first. The
  // removal below searches the same unchanged tree and so must return the same node.
  ASSERT_TRUE(found == &items[0].node || found == &items[2].node);
  EXPECT_EQ(found, rb_remove(&root, nullptr, 3));
  EXPECT_EQ(nullptr, rb_remove(&root, nullptr, 2));
  EXPECT_EQ(nullptr, find_rb_node(&root, nullptr, 2));
  rb_test::Checked c = check(root);
  EXPECT_EQ("", c.fault);
  EXPECT_EQ(4u, c.items.size());
}

}  // namespace
}  // namespace vumo
