// The red-black tree: descent, insertion, erase, neighbours and walks.
//
// Rotations and recolouring touch only links and colour bits: a node never changes address
// and its owner's fields are never read or written here.
#include "lib/rbtree/rbtree.h"

#include <utility>

namespace vumo {
namespace {

bool is_black(const vumo_rb_node_t* n) { return !n || (n->parent_color & kRbBlack); }
bool is_red(const vumo_rb_node_t* n) { return !is_black(n); }
void set_black(vumo_rb_node_t* n) { n->parent_color |= kRbBlack; }
void set_red(vumo_rb_node_t* n) { n->parent_color &= ~kRbBlack; }

void set_parent(vumo_rb_node_t* n, vumo_rb_node_t* parent) {
  n->parent_color = reinterpret_cast<uintptr_t>(parent) | (n->parent_color & kRbBlack);
}

// Points the link that held `old` (in parent, or the root's node field) at `now`.
void replace_child(vumo_rb_root_t* root, vumo_rb_node_t* parent, vumo_rb_node_t* old,
                   vumo_rb_node_t* now) {
  if (!parent)
    root->node = now;
  else if (parent->left == old)
    parent->left = now;
  else
    parent->right = now;
}

// The two sides of a node. Every rebalancing case has a mirror image; the code is written
// once for a side and its opposite.
enum Side : bool { kLeft, kRight };

Side opposite(Side s) { return s == kLeft ? kRight : kLeft; }

vumo_rb_node_t*& child(vumo_rb_node_t* n, Side s) { return s == kLeft ? n->left : n->right; }

Side side_of(const vumo_rb_node_t* n, const vumo_rb_node_t* parent) {
  return parent->left == n ? kLeft : kRight;
}

// x goes down on side `s`: its child on the other side takes its place and x becomes that
// child's `s` child (rotating left for kLeft). Colours stay.
void rotate(vumo_rb_root_t* root, vumo_rb_node_t* x, Side s) {
  const Side o = opposite(s);
  vumo_rb_node_t* y = child(x, o);
  child(x, o) = child(y, s);
  if (child(y, s)) set_parent(child(y, s), x);
  vumo_rb_node_t* parent = rb_parent(x);
  set_parent(y, parent);
  replace_child(root, parent, x, y);
  child(y, s) = x;
  set_parent(x, y);
}

// A comparison may consume the list with va_arg: each call gets its own copy.
int compare(const vumo_rb_root_t* root, vumo_rb_node_t* n, vumo_rb_node_t* other, va_list keys) {
  va_list copy;
  va_copy(copy, keys);
  int r = root->cmp(n, other, copy);
  va_end(copy);
  return r;
}

// Restores the black height after a black node left the place now held by `node` (maybe
// null) under `parent`.
void erase_balance(vumo_rb_root_t* root, vumo_rb_node_t* node, vumo_rb_node_t* parent) {
  while (is_black(node) && node != root->node) {
    // A null node is still told apart by its side: its sibling cannot be null, since the
    // sibling's subtree holds the black node that the node's side lost.
    const Side s = side_of(node, parent), o = opposite(s);
    vumo_rb_node_t* sibling = child(parent, o);
    if (is_red(sibling)) {
      set_black(sibling);
      set_red(parent);
      rotate(root, parent, s);
      sibling = child(parent, o);
    }
    if (is_black(sibling->left) && is_black(sibling->right)) {
      set_red(sibling);
      node = parent;
      parent = rb_parent(node);
      continue;
    }
    if (is_black(child(sibling, o))) {  // the far child
      set_black(child(sibling, s));
      set_red(sibling);
      rotate(root, sibling, o);
      sibling = child(parent, o);
    }
    sibling->parent_color = (sibling->parent_color & ~kRbBlack) | (parent->parent_color & kRbBlack);
    set_black(parent);
    set_black(child(sibling, o));
    rotate(root, parent, s);
    node = root->node;
  }
  if (node) set_black(node);
}

// The last node going down side `s` from n: the leftmost or rightmost of n's subtree.
vumo_rb_node_t* outermost(vumo_rb_node_t* n, Side s) {
  while (child(n, s)) n = child(n, s);
  return n;
}

// The in-order neighbour after (kRight) or before (kLeft) n.
vumo_rb_node_t* neighbour(const vumo_rb_node_t* n, Side s) {
  if (vumo_rb_node_t* c = child(const_cast<vumo_rb_node_t*>(n), s))
    return outermost(c, opposite(s));
  vumo_rb_node_t* parent;
  while ((parent = rb_parent(n)) && n == child(parent, s)) n = parent;
  return parent;
}

int walk_dlr(vumo_rb_node_t* n, vumo_rb_walk_f fn, void* arg) {
  if (!n) return 0;
  if (int r = fn(n, arg)) return r;
  if (int r = walk_dlr(n->left, fn, arg)) return r;
  return walk_dlr(n->right, fn, arg);
}

int walk_ldr(vumo_rb_node_t* n, vumo_rb_walk_f fn, void* arg) {
  if (!n) return 0;
  if (int r = walk_ldr(n->left, fn, arg)) return r;
  if (int r = fn(n, arg)) return r;
  return walk_ldr(n->right, fn, arg);
}

// n is not read after fn(n, arg): the callback may free it.
int walk_lrd(vumo_rb_node_t* n, vumo_rb_walk_f fn, void* arg) {
  if (!n) return 0;
  if (int r = walk_lrd(n->left, fn, arg)) return r;
  if (int r = walk_lrd(n->right, fn, arg)) return r;
  return fn(n, arg);
}

}  // namespace

void rb_root_init(vumo_rb_root_t* root, vumo_rb_cmp_f cmp) {
  root->node = nullptr;
  root->cmp = cmp;
  root->count = 0;
}

vumo_rb_node_t* vfind_rb_node(const vumo_rb_root_t* root, vumo_rb_node_t* node, va_list keys) {
  vumo_rb_node_t* n = root->node;
  while (n) {
    int r = compare(root, n, node, keys);
    if (r == 0) return n;
    n = r > 0 ? n->left : n->right;
  }
  return nullptr;
}

// Equal goes right, as in an insertion: so the floor is the last of a run of equal nodes.
vumo_rb_node_t** vfind_rb_links(vumo_rb_root_t* root, vumo_rb_node_t** parent_out,
                                vumo_rb_node_t** floor_out, vumo_rb_node_t** ceil_out,
                                vumo_rb_node_t* node, va_list keys) {
  vumo_rb_node_t** link = &root->node;
  vumo_rb_node_t* parent = nullptr;
  vumo_rb_node_t* floor = nullptr;
  vumo_rb_node_t* ceil = nullptr;
  while (vumo_rb_node_t* n = *link) {
    parent = n;
    if (compare(root, n, node, keys) > 0) {
      ceil = n;
      link = &n->left;
    } else {
      floor = n;
      link = &n->right;
    }
  }
  if (parent_out) *parent_out = parent;
  if (floor_out) *floor_out = floor;
  if (ceil_out) *ceil_out = ceil;
  return link;
}

void rb_link_and_balance(vumo_rb_root_t* root, vumo_rb_node_t* node) {
  vumo_rb_node_t* parent;
  while ((parent = rb_parent(node)) && is_red(parent)) {
    vumo_rb_node_t* grand = rb_parent(parent);  // a red node is never the root
    const Side s = side_of(parent, grand), o = opposite(s);
    vumo_rb_node_t* uncle = child(grand, o);
    if (is_red(uncle)) {
      set_black(uncle);
      set_black(parent);
      set_red(grand);
      node = grand;
      continue;
    }
    if (child(parent, o) == node) {  // an inner grandchild: make it the outer one first
      rotate(root, parent, s);
      std::swap(node, parent);
    }
    set_black(parent);
    set_red(grand);
    rotate(root, grand, o);
  }
  set_black(root->node);
  ++root->count;
}

void rb_vinsert_node(vumo_rb_root_t* root, vumo_rb_node_t* node, va_list keys) {
  vumo_rb_node_t* parent;
  vumo_rb_node_t** link = vfind_rb_links(root, &parent, nullptr, nullptr, node, keys);
  rb_link_node(node, parent, link);
  rb_link_and_balance(root, node);
}

void rb_erase(vumo_rb_root_t* root, vumo_rb_node_t* node) {
  vumo_rb_node_t* heir;  // what fills the place that lost a node; maybe null
  vumo_rb_node_t* parent;
  bool black;
  if (node->left && node->right) {
    // The in-order successor takes the node's place, links and colour; its own right child
    // takes the successor's old place. The hole to mend is where the successor was.
    vumo_rb_node_t* succ = outermost(node->right, kLeft);
    heir = succ->right;
    parent = rb_parent(succ);
    black = is_black(succ);
    if (parent == node) {
      parent = succ;
    } else {
      if (heir) set_parent(heir, parent);
      parent->left = heir;
      succ->right = node->right;
      set_parent(node->right, succ);
    }
    replace_child(root, rb_parent(node), node, succ);
    succ->parent_color = node->parent_color;
    succ->left = node->left;
    set_parent(node->left, succ);
  } else {
    heir = node->left ? node->left : node->right;
    parent = rb_parent(node);
    black = is_black(node);
    if (heir) set_parent(heir, parent);
    replace_child(root, parent, node, heir);
  }
  if (black) erase_balance(root, heir, parent);
  --root->count;
}

vumo_rb_node_t* rb_vremove(vumo_rb_root_t* root, vumo_rb_node_t* node, va_list keys) {
  vumo_rb_node_t* found = vfind_rb_node(root, node, keys);
  if (found) rb_erase(root, found);
  return found;
}

vumo_rb_node_t* rb_leftmost(const vumo_rb_root_t* root) {
  return root->node ? outermost(root->node, kLeft) : nullptr;
}

vumo_rb_node_t* rb_rightmost(const vumo_rb_root_t* root) {
  return root->node ? outermost(root->node, kRight) : nullptr;
}

vumo_rb_node_t* rb_next(const vumo_rb_node_t* n) { return neighbour(n, kRight); }
vumo_rb_node_t* rb_prev(const vumo_rb_node_t* n) { return neighbour(n, kLeft); }

int rb_traverse_dlr(vumo_rb_root_t* root, vumo_rb_walk_f fn, void* arg) {
  return walk_dlr(root->node, fn, arg);
}

int rb_traverse_ldr(vumo_rb_root_t* root, vumo_rb_walk_f fn, void* arg) {
  return walk_ldr(root->node, fn, arg);
}

int rb_traverse_lrd(vumo_rb_root_t* root, vumo_rb_walk_f fn, void* arg) {
  return walk_lrd(root->node, fn, arg);
}

}  // namespace vumo

using namespace vumo;

extern "C" {

VUMO_API void __cdecl vumo_rb_root_init(vumo_rb_root_t* root, vumo_rb_cmp_f cmp) {
  rb_root_init(root, cmp);
}

VUMO_API void __cdecl vumo_rb_insert_node(vumo_rb_root_t* root, vumo_rb_node_t* node, ...) {
  va_list keys;
  va_start(keys, node);
  rb_vinsert_node(root, node, keys);
  va_end(keys);
}

VUMO_API vumo_rb_node_t* __cdecl vumo_find_rb_node(const vumo_rb_root_t* root, vumo_rb_node_t* node,
                                                   ...) {
  va_list keys;
  va_start(keys, node);
  vumo_rb_node_t* n = vfind_rb_node(root, node, keys);
  va_end(keys);
  return n;
}

VUMO_API vumo_rb_node_t* __cdecl vumo_vfind_rb_node(const vumo_rb_root_t* root,
                                                    vumo_rb_node_t* node, va_list keys) {
  return vfind_rb_node(root, node, keys);
}

VUMO_API vumo_rb_node_t** __cdecl vumo_find_rb_links(vumo_rb_root_t* root,
                                                     vumo_rb_node_t** parent_out,
                                                     vumo_rb_node_t** floor_out,
                                                     vumo_rb_node_t** ceil_out,
                                                     vumo_rb_node_t* node, ...) {
  va_list keys;
  va_start(keys, node);
  vumo_rb_node_t** link = vfind_rb_links(root, parent_out, floor_out, ceil_out, node, keys);
  va_end(keys);
  return link;
}

VUMO_API vumo_rb_node_t** __cdecl vumo_vfind_rb_links(vumo_rb_root_t* root,
                                                      vumo_rb_node_t** parent_out,
                                                      vumo_rb_node_t** floor_out,
                                                      vumo_rb_node_t** ceil_out,
                                                      vumo_rb_node_t* node, va_list keys) {
  return vfind_rb_links(root, parent_out, floor_out, ceil_out, node, keys);
}

VUMO_API void __cdecl vumo_rb_erase(vumo_rb_root_t* root, vumo_rb_node_t* node) {
  rb_erase(root, node);
}

VUMO_API vumo_rb_node_t* __cdecl vumo_rb_remove(vumo_rb_root_t* root, vumo_rb_node_t* node, ...) {
  va_list keys;
  va_start(keys, node);
  vumo_rb_node_t* found = rb_vremove(root, node, keys);
  va_end(keys);
  return found;
}

VUMO_API int __cdecl vumo_rb_traverse_dlr(vumo_rb_root_t* root, vumo_rb_walk_f fn, void* arg) {
  return rb_traverse_dlr(root, fn, arg);
}

VUMO_API int __cdecl vumo_rb_traverse_ldr(vumo_rb_root_t* root, vumo_rb_walk_f fn, void* arg) {
  return rb_traverse_ldr(root, fn, arg);
}

VUMO_API int __cdecl vumo_rb_traverse_lrd(vumo_rb_root_t* root, vumo_rb_walk_f fn, void* arg) {
  return rb_traverse_lrd(root, fn, arg);
}

}  // extern "C"
