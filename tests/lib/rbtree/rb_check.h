// What the tree tests share: an item type with an int key, its comparison, a checker of
// every structural invariant (parent links, colour bits, no red-red, equal black height,
// count) that also hands back the in-order sequence of items, and the reference model that
// random sequences of insertions and erases are compared with.
#pragma once

#include <stdarg.h>
#include <stdint.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "vumo.h"

namespace rb_test {

struct Item {
  vumo_rb_node_t node;  // first: an Item* and its node* are the same address
  int key;
  int seq;  // insertion number, to see the order of equal keys
};

inline Item* item(vumo_rb_node_t* n) { return reinterpret_cast<Item*>(n); }

inline int order(int a, int b) { return (a > b) - (a < b); }

// The library's usual rule: another node when given, else the key from the list.
inline int __cdecl cmp_item(vumo_rb_node_t* n, vumo_rb_node_t* other, va_list keys) {
  int key = other ? item(other)->key : va_arg(keys, int);
  return order(item(n)->key, key);
}

struct Checked {
  std::string fault;         // empty when every invariant holds
  std::vector<Item*> items;  // in order
};

namespace detail {

inline bool black(const vumo_rb_node_t* n) { return !n || (n->parent_color & 1); }

// The black height of n's subtree, in-order items appended; -1 after a fault.
inline int walk(const vumo_rb_node_t* n, const vumo_rb_node_t* parent, Checked& c, int depth) {
  if (!n) return 0;
  if (depth > 128) {  // a cycle, or a tree far out of balance
    c.fault = "depth beyond 128";
    return -1;
  }
  if ((n->parent_color & ~uintptr_t{3}) != reinterpret_cast<uintptr_t>(parent)) {
    c.fault = "parent link of key " + std::to_string(item(const_cast<vumo_rb_node_t*>(n))->key);
    return -1;
  }
  if (n->parent_color & 2) {
    c.fault = "bit 1 set";
    return -1;
  }
  if (!black(n) && (!black(n->left) || !black(n->right))) {
    c.fault = "red node with a red child";
    return -1;
  }
  int left = walk(n->left, n, c, depth + 1);
  if (left < 0) return -1;
  c.items.push_back(item(const_cast<vumo_rb_node_t*>(n)));
  int right = walk(n->right, n, c, depth + 1);
  if (right < 0) return -1;
  if (left != right) {
    c.fault = "black heights differ";
    return -1;
  }
  return left + (black(n) ? 1 : 0);
}

}  // namespace detail

inline Checked check(const vumo_rb_root_t& root) {
  Checked c;
  if (root.node && !detail::black(root.node)) c.fault = "red root";
  if (c.fault.empty() && detail::walk(root.node, nullptr, c, 0) >= 0) {
    for (size_t i = 1; i < c.items.size() && c.fault.empty(); ++i)
      if (c.items[i - 1]->key > c.items[i]->key) c.fault = "keys out of order";
    if (c.fault.empty() && static_cast<size_t>(root.count) != c.items.size())
      c.fault = "count " + std::to_string(root.count) + " for " + std::to_string(c.items.size()) +
                " nodes";
  }
  return c;
}

// A pool of items and what the tree must hold: std::multimap keeps equal keys in insertion
// order, as the tree must.
struct Model {
  std::vector<Item> pool;
  std::vector<Item*> idle, live;
  std::multimap<int, Item*> ref;

  explicit Model(size_t n) : pool(n) {
    for (Item& it : pool) idle.push_back(&it);
  }

  // An idle item, given key and seq, to be inserted now; null when all are in the tree.
  Item* take(int key, int seq) {
    if (idle.empty()) return nullptr;
    Item* it = idle.back();
    idle.pop_back();
    it->key = key;
    it->seq = seq;
    ref.emplace(key, it);
    live.push_back(it);
    return it;
  }

  // it has left the tree.
  void forget(Item* it) {
    auto range = ref.equal_range(it->key);
    ref.erase(
        std::find_if(range.first, range.second, [&](const auto& kv) { return kv.second == it; }));
    live.erase(std::find(live.begin(), live.end(), it));
    idle.push_back(it);
  }

  std::vector<Item*> expected() const {
    std::vector<Item*> out;
    for (const auto& kv : ref) out.push_back(kv.second);
    return out;
  }
};

}  // namespace rb_test
