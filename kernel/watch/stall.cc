// Stall detection: once a second the watchdog compares every watched queue's progress stamp
// with the one it saw before; nine checks and nine seconds without progress, outside a wait
// for work, make a report.
#include <string.h>

#include "base/err.h"
#include "base/list.h"
#include "kernel/log/log.h"
#include "kernel/mpq/mpq.h"
#include "kernel/watch/watch.h"
#include "os/ntoskrnl/kernel/mem/mem.h"
#include "os/ntoskrnl/kernel/rwlock/rwlock.h"

struct stall_notifier {
  stall_notifier* next;
  stall_notifier* prev;
  vumo::stall_notifier_f f;
};

namespace vumo {
namespace {

inline constexpr size_t kNamesSize = 1024;
inline constexpr size_t kNameCut = 32;

constinit vumo_rwlock g_notifier_lock{};
constinit stall_notifier g_notifiers{};  // circular list head

struct StallPass {
  uint32_t now;
  int max_seconds = 0;
  bool reported = false;
  size_t used = 0;
  char names[kNamesSize];
};

void check_queue(mpq* q, void* ctx) {
  auto* pass = static_cast<StallPass*>(ctx);
  if (q->flags.load(std::memory_order_relaxed) & VUMO_MPQ_F_NO_STALL) return;
  // Read without the queue's lock: a stale value only moves a report by one check.
  const uint32_t p = q->progress.load(std::memory_order_acquire);
  if (!q->waiting.load(std::memory_order_relaxed) && p == q->stall_seen) {
    ++q->stall_cycles;
  } else {
    q->stall_seen = p;
    q->stall_cycles = 0;
  }
  const int32_t elapsed = static_cast<int32_t>(pass->now - p);
  if (q->stall_cycles < kStallCycles || elapsed < kStallMs) return;
  log_msg(kLogLibrary,
          "vumo: System stalling detected: thread<%s> stalled for %d calc cycles, at least %dms!",
          q->name ? q->name : "", static_cast<int>(q->stall_cycles), static_cast<int>(elapsed));
  q->stall_cycles = 0;
  if (elapsed / 1000 > pass->max_seconds) pass->max_seconds = elapsed / 1000;
  if (!pass->reported) {
    pass->reported = true;
    pass->used = 0;
    pass->names[0] = '\0';
  }
  // Room for one more cut name, its ';' and the NUL.
  if (!q->name || pass->used >= kNamesSize - 2) return;
  size_t n = strlen(q->name);
  if (n > kNameCut) n = kNameCut;
  if (n > kNamesSize - 2 - pass->used) n = kNamesSize - 2 - pass->used;
  memcpy(pass->names + pass->used, q->name, n);
  pass->used += n;
  pass->names[pass->used++] = ';';
  pass->names[pass->used] = '\0';
}

}  // namespace

void stall_check() {
  if (os_debugger_present()) return;
  if (!watchdog_table_rdlock()) return;
  StallPass pass;
  pass.now = static_cast<uint32_t>(tick_ms_coarse());
  mpq_table_visit_locked(check_queue, &pass);
  rwlock_rdunlock(mpq_table_lock());
  if (pass.reported) stall_notify(pass.max_seconds, pass.names);
}

void stall_notify(int seconds, const char* names) {
  ReadGuard guard(&g_notifier_lock);
  for (stall_notifier* n = g_notifiers.next; n != &g_notifiers; n = n->next) n->f(seconds, names);
}

int stall_notifier_add(stall_notifier_f f) {
  auto* n = static_cast<stall_notifier*>(mem_alloc(sizeof(stall_notifier)));
  if (!n) return -ENOMEM;
  n->f = f;
  WriteGuard guard(&g_notifier_lock);
  dlist_link_tail(&g_notifiers, n);
  return 0;
}

int stall_notifier_remove(stall_notifier_f f) {
  int result = -ENOENT;
  WriteGuard guard(&g_notifier_lock);
  for (stall_notifier* n = g_notifiers.next; n != &g_notifiers;) {
    stall_notifier* next = n->next;
    if (n->f == f) {
      dlist_unlink(n);
      mem_free(n);
      result = 0;
    }
    n = next;
  }
  return result;
}

void stall_init() {
  rwlock_init(&g_notifier_lock);
  dlist_init(&g_notifiers);
}

}  // namespace vumo
