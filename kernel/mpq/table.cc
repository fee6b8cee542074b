// The queue table: ids, lookups, registration and the counts kept with it.
//
// Lookups take the table lock for reading and a reference on the record; registration and
// removal take it for writing. The counts below change only under the write lock.
#include <string.h>

#include "base/err.h"
#include "kernel/log/log.h"
#include "kernel/mpq/call.h"
#include "kernel/mpq/mpq.h"
#include "lib/idtable/idtable.h"
#include "os/ntoskrnl/kernel/mem/mem.h"

namespace vumo {
namespace {

using QueueTable = IdTable<mpq, &mpq::qid, kQueueTableMax>;
constinit QueueTable g_queues;

constinit mpq_table_counts g_counts{};

// Under the write lock.
void count(mpq* q, int delta) {
  const mpq_table_counts before = g_counts;
  g_counts.registered += delta;
  if (!(q->flags.load(std::memory_order_relaxed) & VUMO_MPQ_F_NO_STALL))
    g_counts.stall_watched += delta;
  if (g_mpq_hooks.table_changed) g_mpq_hooks.table_changed(before, g_counts);
}

}  // namespace

void mpq_table_init() { g_queues.init(); }

mpq* mpq_get(vumo_mpq_t qid) {
  return g_queues.find(qid, [](mpq* q) { q->refs.fetch_add(1); });
}

mpq* mpq_get_this(vumo_mpq_t qid) {
  mpq* self = mpq_this();
  if (qid == VUMO_MPQ_THIS) return self;
  if (id_slot(qid) < 0) return nullptr;
  if (self && self->qid == qid) return self;
  return mpq_get(qid);
}

bool mpq_registered(const mpq* q) { return id_slot(q->qid) >= 0; }

int mpq_register(mpq* q) {
  int32_t id = g_queues.insert(q, [](mpq* rec) { count(rec, 1); });
  return is_err(id) ? id : 0;
}

void mpq_unlist(mpq* q) { g_queues.clear_entry(q->qid, q); }

void mpq_unregister(mpq* q) {
  g_queues.release_slot(q->qid, [q] { count(q, -1); });
}

vumo_rwlock* mpq_table_lock() { return g_queues.lock(); }

mpq_table_counts mpq_table_counts_locked() { return g_counts; }

void mpq_table_visit_locked(void (*visit)(mpq* q, void* ctx), void* ctx) {
  g_queues.for_each_locked([&](mpq* q) {
    visit(q, ctx);
    return false;
  });
}

uint32_t mpq_queued_total() {
  uint32_t total = 0;
  g_queues.for_each([&](mpq* q) {
    total += static_cast<uint32_t>(q->queued.load(std::memory_order_relaxed));
    return false;
  });
  return total;
}

uint32_t mpq_pending_io_total() {
  uint32_t total = 0;
  g_queues.for_each([&](mpq* q) {
    if (q->ops == &mpq_iocp_ops)  // the backend, not the flag, which a caller may change
      total += q->backend.iocp.pending_io.load(std::memory_order_relaxed);
    return false;
  });
  return total;
}

void mpq_report_live() {
  g_queues.for_each([](mpq* q) {
    log_msg(kLogLibrary, "vumo: still alive at exit: queue %d \"%s\", %d calls queued",
            static_cast<int>(q->qid), q->name ? q->name : "",
            static_cast<int>(q->queued.load(std::memory_order_relaxed)));
    return false;
  });
}

}  // namespace vumo
