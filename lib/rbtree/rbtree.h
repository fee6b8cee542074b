// The intrusive red-black tree that descriptors, timers, thread records, tasks, modules and
// the profiler's code ranges are kept in.
//
// A record embeds a vumo_rb_node_t; the tree links those nodes and never allocates. The
// colour is bit 0 of the node's parent word (1 black, 0 red), so nodes must be 4-byte
// aligned. The order is the root's comparison: cmp(node, other, keys) compares a node of
// the tree with `other` or with a key read from `keys`, so one descent serves every key
// type. Equal keys go right on insertion: duplicates follow the equal nodes already there.
//
// No lock: the owner guards the tree (look-ups under its read lock, insertion and erase
// under its write lock). Search, insertion and erase neither recurse nor allocate; only the
// three traversals recurse, to a depth of at most twice the tree's black height.
//
// Erasing while walking: take `next = rb_next(n)` before `rb_erase(root, n)`. Erase moves
// no other node and keeps the order of the rest, so `next` stays right. The traversal
// callbacks must not erase (rebalancing under a recursive walk makes it miss nodes).
#pragma once

#include <stdarg.h>
#include <stdint.h>

#include "vumo.h"

namespace vumo {

inline constexpr uintptr_t kRbBlack = 1;     // bit 0 of the parent word
inline constexpr uintptr_t kRbFlagMask = 3;  // bits 0 and 1; bit 1 is always 0

inline vumo_rb_node_t* rb_parent(const vumo_rb_node_t* n) {
  return reinterpret_cast<vumo_rb_node_t*>(n->parent_color & ~kRbFlagMask);
}

void rb_root_init(vumo_rb_root_t* root, vumo_rb_cmp_f cmp);

// Insertion: cmp(existing, node, keys) decides the place; equal keys go after the equal
// nodes already there.
void rb_vinsert_node(vumo_rb_root_t* root, vumo_rb_node_t* node, va_list keys);

// A node n with cmp(n, node, keys) == 0 (the first met from the root down), or null.
vumo_rb_node_t* vfind_rb_node(const vumo_rb_root_t* root, vumo_rb_node_t* node, va_list keys);

// The empty link an insertion of that key would fill (&root->node for an empty tree). Each
// non-null output gets the last node visited, the greatest node at or before the key and
// the least node after it (null when there is none).
vumo_rb_node_t** vfind_rb_links(vumo_rb_root_t* root, vumo_rb_node_t** parent_out,
                                vumo_rb_node_t** floor_out, vumo_rb_node_t** ceil_out,
                                vumo_rb_node_t* node, va_list keys);

// Finds as vfind_rb_node does and erases what it found: that node, or null.
vumo_rb_node_t* rb_vremove(vumo_rb_root_t* root, vumo_rb_node_t* node, va_list keys);

// The same four with the key list as extra arguments. They are the exported functions
// themselves under the module's names: a key list cannot be handed on from one variadic
// function to another, so each has a single definition that library code and callers share.
inline constexpr auto& rb_insert_node = vumo_rb_insert_node;
inline constexpr auto& find_rb_node = vumo_find_rb_node;
inline constexpr auto& find_rb_links = vumo_find_rb_links;
inline constexpr auto& rb_remove = vumo_rb_remove;

// For owners that find the place themselves (the timer tree descends by due time with its
// own tie-break): stores node, red and childless, at `link`, an empty link under `parent`
// (null parent and &root->node for an empty tree). Follow it with rb_link_and_balance.
inline void rb_link_node(vumo_rb_node_t* node, vumo_rb_node_t* parent, vumo_rb_node_t** link) {
  node->parent_color = reinterpret_cast<uintptr_t>(parent);  // red: bit 0 clear
  node->right = nullptr;
  node->left = nullptr;
  *link = node;
}

// Rebalances from a node just stored at an empty link (as rb_link_node leaves it) and
// raises root->count.
void rb_link_and_balance(vumo_rb_root_t* root, vumo_rb_node_t* node);

// Unlinks node, which must be in this tree, and lowers root->count. Other nodes keep their
// addresses and their order; node's own fields are left as they were.
void rb_erase(vumo_rb_root_t* root, vumo_rb_node_t* node);

// In-order neighbours: the first and last node (null for an empty tree), and the node after
// or before n (null at the end). Constant time amortised over a whole walk.
vumo_rb_node_t* rb_leftmost(const vumo_rb_root_t* root);
vumo_rb_node_t* rb_rightmost(const vumo_rb_root_t* root);
vumo_rb_node_t* rb_next(const vumo_rb_node_t* n);
vumo_rb_node_t* rb_prev(const vumo_rb_node_t* n);

// Pre-order, in-order and post-order walks calling fn(node, arg); the first nonzero result
// stops the walk and is returned, else 0. Only the post-order callback may free its node.
int rb_traverse_dlr(vumo_rb_root_t* root, vumo_rb_walk_f fn, void* arg);
int rb_traverse_ldr(vumo_rb_root_t* root, vumo_rb_walk_f fn, void* arg);
int rb_traverse_lrd(vumo_rb_root_t* root, vumo_rb_walk_f fn, void* arg);

}  // namespace vumo
