// The watchdog queue: made with the first registered queue or profiled thread, stopped after
// the last of both, and the calls queued to it to start and stop stall detection.
#include <stdlib.h>

#include "base/err.h"
#include "kernel/mpq/call.h"
#include "kernel/mpq/mpq.h"
#include "kernel/timer/timer.h"
#include "kernel/watch/watch.h"
#include "os/ntoskrnl/kernel/mem/mem.h"
#include "os/ntoskrnl/kernel/rwlock/rwlock.h"

namespace vumo {
namespace {

inline constexpr unsigned kWatchdogPriority = 3;
inline constexpr int32_t kWatchdogMaxQueued = 10000;

// Guarded by the queue table's lock.
constinit mpq* g_watchdog = nullptr;

// On the watchdog's thread only.
constinit vumo_timer_t g_stall_timer = -1;

void __cdecl stall_tick(vumo_timer_t, const vumo_ts_t*, uintptr_t, uintptr_t*) { stall_check(); }

void kill(vumo_timer_t* timer) {
  if (*timer == -1) return;
  mpq_kill_timer(*timer);
  *timer = -1;
}

void __cdecl start_stall_detect(const vumo_ts_t*, vumo_refobj_t, uintptr_t, uintptr_t*) {
  if (g_stall_timer != -1) return;
  g_stall_timer = mpq_timer_make(true, kStallCheckMs, nullptr, stall_tick, nullptr, 0, nullptr);
  if (is_err(g_stall_timer)) abort();
}

void __cdecl stop_stall_detect(const vumo_ts_t*, vumo_refobj_t, uintptr_t, uintptr_t*) {
  kill(&g_stall_timer);
}

void __cdecl watchdog_fini(void*) {
  kill(&g_stall_timer);
  profile_watchdog_ended();
}

void table_changed(mpq_table_counts before, mpq_table_counts after) {
  if (after.registered > 0) watchdog_start_locked();
  if (before.stall_watched == 0 && after.stall_watched > 0)
    watchdog_send_locked("start_stall_detect", start_stall_detect, 0, nullptr);
  if (before.stall_watched > 0 && after.stall_watched == 0)
    watchdog_send_locked("stop_stall_detect", stop_stall_detect, 0, nullptr);
  if (after.registered == 0) watchdog_stop_unused_locked();
}

// The watchdog first: the table does not hold it.
int thread_name(uint32_t tid, char* buf, size_t len) {
  struct Find {
    uint32_t tid;
    const mpq* found;
  } find{tid, nullptr};
  // Under the table lock, so that no record found here is freed while its name is copied.
  ReadGuard guard(mpq_table_lock());
  if (g_watchdog && g_watchdog->tid == tid) {
    find.found = g_watchdog;
  } else {
    mpq_table_visit_locked(
        [](mpq* q, void* ctx) {
          auto* f = static_cast<Find*>(ctx);
          if (!f->found && q->tid == f->tid) f->found = q;
        },
        &find);
  }
  if (!find.found) return -ESRCH;
  if (len) format_bounded(buf, len, "%s", find.found->name ? find.found->name : "");
  return 0;
}

}  // namespace

bool watchdog_exists_locked() { return g_watchdog != nullptr; }

void watchdog_start_locked() {
  if (g_watchdog) return;
  vumo_mpq_t qid;
  g_watchdog = mpq_thread_create(VUMO_MPQ_F_UNLISTED, kWatchdogPriority, kWatchdogMaxQueued,
                                 "vumo_angel", nullptr, watchdog_fini, nullptr, &qid);
  if (!g_watchdog) abort();
}

// The watchdog only tries the table's lock, so waiting here for its end cannot hold it up.
// An unlisted queue ends only when asked: the record is still there.
void watchdog_stop_unused_locked() {
  if (!g_watchdog || mpq_table_counts_locked().registered > 0 || profile_thread_count_locked() > 0)
    return;
  mpq_waiter waiter;
  mpq_add_waiter(g_watchdog, &waiter);
  mpq_request_exit(g_watchdog);
  mpq_wait_end(&waiter);
  g_watchdog = nullptr;
}

bool watchdog_send_locked(const char* name, vumo_argv_f f, uintptr_t argc, const uintptr_t* argv) {
  if (!g_watchdog) return false;
  mpq_queue_argv_forced(g_watchdog, kNoQueue, kNoRef, name, f, argc, argv);
  return true;
}

bool watchdog_table_rdlock() {
  mpq* self = mpq_this();
  vumo_rwlock* table = mpq_table_lock();
  while (!rwlock_tryrdlock(table)) {
    if (self->exiting.load(std::memory_order_relaxed)) return false;
    os_sleep_ms(1);
  }
  return true;
}

void watch_init() {
  stall_init();
  g_mpq_hooks.table_changed = table_changed;
}

}  // namespace vumo

using namespace vumo;

extern "C" VUMO_API int __cdecl vumo_thrd_getname(unsigned tid, char* buf, size_t len) {
  return errno_result(thread_name(tid, buf, len));
}

extern "C" VUMO_API int __cdecl vumo_perf_set_callback(vumo_perf_hook_f hook) {
  // Only while no queue thread exists: queue threads then read the hook without ordering.
  ReadGuard guard(mpq_table_lock());
  if (mpq_table_counts_locked().registered > 0 || g_watchdog) return errno_result(-EPERM);
  perf_hook_store(hook);
  return 0;
}
