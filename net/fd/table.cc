// The descriptor table: one tree of every record (descriptors and asynchronous files) keyed
// by the descriptor value read as unsigned, under one read-write lock. Lookups read;
// insertion and removal write, and the install serial advances under the write lock.
#include <stdarg.h>

#include "base/err.h"
#include "kernel/log/log.h"
#include "lib/rbtree/rbtree.h"
#include "net/fd/fd.h"
#include "os/ntoskrnl/kernel/mem/mem.h"
#include "os/ntoskrnl/kernel/rwlock/rwlock.h"

namespace vumo {
namespace {

// Records in the table, for the resource counts; changed under the write lock.
constinit std::atomic<uint32_t> g_count{0};

constinit vumo_rwlock g_lock{};
constinit vumo_rb_root_t g_tree{};
constinit uint32_t g_serial = 0;  // under the write lock

fd_head* head_of(vumo_rb_node_t* n) { return reinterpret_cast<fd_head*>(n); }

// Against another record, or against a key: a vumo_fd_t in the list.
int __cdecl compare(vumo_rb_node_t* node, vumo_rb_node_t* other, va_list keys) {
  uint32_t a = static_cast<uint32_t>(head_of(node)->fd);
  uint32_t b = other ? static_cast<uint32_t>(head_of(other)->fd)
                     : static_cast<uint32_t>(va_arg(keys, vumo_fd_t));
  return a < b ? -1 : a > b;
}

fd_head* find(vumo_fd_t fd) { return head_of(find_rb_node(&g_tree, nullptr, fd)); }

}  // namespace

void fd_tree_init() {
  rwlock_init(&g_lock);
  rb_root_init(&g_tree, compare);
}

fd_head* fd_lookup(vumo_fd_t fd) {
  if (fd == kNoFd) return nullptr;
  ReadGuard guard(&g_lock);
  fd_head* h = find(fd);
  // Under the read lock: removal takes the write lock, so the table's reference is still
  // there and the record cannot go before this one is counted.
  if (h) h->refs.fetch_add(1);
  return h;
}

fd_rec* fd_lookup_desc(vumo_fd_t fd) {
  fd_head* h = fd_lookup(fd);
  if (!h || h->kind == kFdKindDesc) return reinterpret_cast<fd_rec*>(h);
  fd_put(h);
  return nullptr;
}

void fd_put(fd_head* h) {
  if (h->refs.fetch_sub(1) != 1) return;
  h->dtor(h);
  mem_free(h);
}

int fd_table_insert(fd_head* h) {
  if (h->fd == kNoFd) return -EBADF;
  WriteGuard guard(&g_lock);
  if (find(h->fd)) return -EBUSY;
  h->serial = ++g_serial;
  rb_insert_node(&g_tree, &h->node);
  g_count.fetch_add(1, std::memory_order_relaxed);
  return 0;
}

int fd_table_remove(fd_head* h) {
  WriteGuard guard(&g_lock);
  if (find(h->fd) != h) return -ENOENT;
  rb_erase(&g_tree, &h->node);
  g_count.fetch_sub(1, std::memory_order_relaxed);
  return 0;
}

uint32_t fd_table_count() { return g_count.load(std::memory_order_relaxed); }

fd_flow_totals fd_table_flow_totals() {
  fd_flow_totals t{};
  ReadGuard guard(&g_lock);
  for (vumo_rb_node_t* n = rb_leftmost(&g_tree); n; n = rb_next(n)) {
    if (head_of(n)->kind != kFdKindDesc) continue;
    // Counts of other queues' records, each written by its owner alone: a stale value is a
    // count a moment old.
    const auto* r = reinterpret_cast<const fd_rec*>(head_of(n));
    t.queued += r->outq_bytes.load(std::memory_order_relaxed);
    t.inflight += r->inflight_bytes.load(std::memory_order_relaxed);
    t.paused += r->read_pause.load(std::memory_order_relaxed) != 0;
  }
  return t;
}

void fd_report_live() {
  ReadGuard guard(&g_lock);
  for (vumo_rb_node_t* n = rb_leftmost(&g_tree); n; n = rb_next(n)) {
    const fd_head* h = head_of(n);
    log_msg(kLogLibrary, "vumo: still alive at exit: %s %d\n",
            h->kind == kFdKindDesc ? "descriptor" : "file", static_cast<int>(h->fd));
  }
}

}  // namespace vumo
