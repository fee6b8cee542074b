// The watchdog queue: made with the first registered queue, stopped after the last, and the
// calls queued to it to start and stop stall detection.
#include <stdlib.h>

#include "base/err.h"
#include "kernel/mpq/call.h"
#include "kernel/mpq/mpq.h"
#include "kernel/timer/timer.h"
#include "kernel/watch/watch.h"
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

void __cdecl watchdog_fini(void*) { kill(&g_stall_timer); }

// Under the table's write lock.
void watchdog_create() {
  vumo_mpq_t qid;
  g_watchdog = mpq_thread_create(VUMO_MPQ_F_UNLISTED, kWatchdogPriority, kWatchdogMaxQueued,
                                 "vumo_angel", nullptr, watchdog_fini, nullptr, &qid);
  if (!g_watchdog) abort();
}

// Under the table's write lock: the watchdog only tries that lock, so waiting here for its
// end cannot hold it up. An unlisted queue ends only when asked: the record is still there.
void watchdog_stop() {
  mpq_waiter waiter;
  mpq_add_waiter(g_watchdog, &waiter);
  mpq_request_exit(g_watchdog);
  mpq_wait_end(&waiter);
  g_watchdog = nullptr;
}

void send(const char* name, vumo_argv_f f) {
  mpq_queue_argv_forced(g_watchdog, kNoQueue, kNoRef, name, f, 0, nullptr);
}

void table_changed(mpq_table_counts before, mpq_table_counts after) {
  if (after.registered > 0 && !g_watchdog) watchdog_create();
  if (before.stall_watched == 0 && after.stall_watched > 0)
    send("start_stall_detect", start_stall_detect);
  if (before.stall_watched > 0 && after.stall_watched == 0)
    send("stop_stall_detect", stop_stall_detect);
  if (after.registered == 0 && g_watchdog) watchdog_stop();
}

}  // namespace

void watch_init() {
  stall_init();
  g_mpq_hooks.table_changed = table_changed;
}

}  // namespace vumo

using namespace vumo;

extern "C" VUMO_API int __cdecl vumo_perf_set_callback(vumo_perf_hook_f hook) {
  // Only while no queue thread exists: queue threads then read the hook without ordering.
  ReadGuard guard(mpq_table_lock());
  if (mpq_table_counts_locked().registered > 0 || g_watchdog) return errno_result(-EPERM);
  perf_hook_store(hook);
  return 0;
}
