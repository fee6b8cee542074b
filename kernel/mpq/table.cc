// The queue table: ids, lookups, registration and the counts kept with it.
//
// Lookups take no lock, only a reference on the record; registration and removal take the
// table lock for writing. The counts below change only under the write lock.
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

// How long the end of a queue yields for a lookup that still gives back a reference it took
// too late, before it sleeps between checks: the lookup's thread lost the processor.
inline constexpr uint32_t kStaleLookupYieldUs = 500;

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
  // A queue's own reference stays until its record is freed: `refs` is never 0 in the table.
  return g_queues.find(
      qid,
      [](mpq* q) {
        q->refs.fetch_add(1);
        return true;
      },
      mpq_put);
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
  // A lookup that read the slot before the id stopped resolving may have taken its reference
  // after teardown last looked at `refs`; it sees the slot emptied and gives the reference
  // back at once. No lookup takes one any more: the record may go once they are back.
  if (!yield_until([q] { return q->refs.load() <= 1; }, kStaleLookupYieldUs))
    while (q->refs.load() > 1) os_sleep_ms(1);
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
