// Circular doubly linked lists threaded through the `next` and `prev` fields of the node type
// itself. The head is a node of the same type that carries no element, so linking and
// unlinking never test for an end. Callers provide the locking.
#pragma once

#include <atomic>

// The node of lists whose elements embed it (timers, frame records, descriptor records).
struct list_link {
  list_link* next;
  list_link* prev;
};

namespace vumo {

template <class N>
void dlist_init(N* head) {
  head->next = head->prev = head;
}

template <class N>
bool dlist_empty(const N* head) {
  return head->next == head;
}

template <class N>
void dlist_link_tail(N* head, N* n) {
  n->next = head;
  n->prev = head->prev;
  head->prev->next = n;
  head->prev = n;
}

// The store that takes n out of the forward chain is atomic, so that a reader may watch the
// head's `next` without the caller's lock (a condition's finaliser waiting for its last
// waiter to leave does); on this processor it is a plain store.
template <class N>
void dlist_unlink(N* n) {
  std::atomic_ref(n->prev->next).store(n->next, std::memory_order_release);
  n->next->prev = n->prev;
}

// Moves every node of `from` to the end of `to`, leaving `from` empty.
template <class N>
void dlist_splice_tail(N* to, N* from) {
  if (dlist_empty(from)) return;
  from->next->prev = to->prev;
  to->prev->next = from->next;
  from->prev->next = to;
  to->prev = from->prev;
  dlist_init(from);
}

}  // namespace vumo
