// The queue table: ids, lookups, registration and the counts kept with it.
//
// Lookups take the table lock for reading and a reference on the record; registration and
// removal take it for writing. The counts below change only under the write lock.
#include <string.h>

#include "base/err.h"
#include "kernel/mpq/call.h"
#include "kernel/mpq/mpq.h"
#include "lib/idtable/idtable.h"
#include "os/ntoskrnl/kernel/mem/mem.h"

namespace vumo {
namespace {

using QueueTable = IdTable<mpq, &mpq::qid, kQueueTableMax>;
constinit QueueTable g_queues;

// Registered queues, changed under the table's write lock.
constinit uint32_t g_registered = 0;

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
  int32_t id = g_queues.insert(q, [](mpq*) { ++g_registered; });
  return is_err(id) ? id : 0;
}

void mpq_unlist(mpq* q) { g_queues.clear_entry(q->qid, q); }

void mpq_unregister(mpq* q) {
  g_queues.release_slot(q->qid, [] { --g_registered; });
}

}  // namespace vumo

using namespace vumo;

extern "C" VUMO_API int __cdecl vumo_perf_set_callback(vumo_perf_hook_f hook) {
  // Only while no queue thread exists: queue threads then read the hook without ordering.
  ReadGuard guard(g_queues.lock());
  if (g_registered > 0) return errno_result(-EPERM);
  perf_hook_store(hook);
  return 0;
}

extern "C" VUMO_API int __cdecl vumo_thrd_getname(unsigned tid, char* buf, size_t len) {
  bool found = false;
  // Under the table lock, so that no record found here is freed while its name is copied.
  g_queues.for_each([&](mpq* q) {
    if (q->tid != tid) return false;
    found = true;
    if (len) format_bounded(buf, len, "%s", q->name ? q->name : "");
    return true;
  });
  return found ? 0 : errno_result(-ESRCH);
}
