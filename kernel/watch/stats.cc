// Queue statistics: the calling queue's counters and last costs, and the processor times of
// every queue thread and profiled thread.
#include "base/err.h"
#include "kernel/mpq/mpq.h"
#include "kernel/watch/watch.h"
#include "os/ntoskrnl/kernel/rwlock/rwlock.h"
#include "os/ntoskrnl/kernel/thread/times.h"

namespace vumo {
namespace {

struct Times {
  uint64_t sys = 0, usr = 0;
};

void add_thread_times(void* thread_handle, void* ctx) {
  auto* t = static_cast<Times*>(ctx);
  uint64_t sys, usr;
  if (os_get_thread_times(thread_handle, nullptr, &sys, &usr) < 0) return;
  t->sys += sys;
  t->usr += usr;
}

void add_queue_times(mpq* q, void* ctx) {
  if (q->flags.load(std::memory_order_relaxed) & VUMO_MPQ_F_NO_TIMES) return;
  add_thread_times(q->thread, ctx);
}

}  // namespace
}  // namespace vumo

using namespace vumo;

extern "C" {

VUMO_API int __cdecl vumo_mpq_exec_counters(uint64_t* calls, uint64_t* timers, uint64_t* io) {
  mpq* q = mpq_this();
  if (!q) return errno_result(-EINVAL);
  if (calls) *calls = q->calls_run.load(std::memory_order_relaxed);
  if (timers) *timers = q->timers_fired.load(std::memory_order_relaxed);
  if (io) {
    // The backend, not the flag, which a caller may have changed since.
    *io = q->ops == &mpq_iocp_ops ? q->backend.iocp.io_completions : 0;
  }
  return 0;
}

VUMO_API int __cdecl vumo_mpq_last_costs(uint64_t* busy_us, uint64_t* wait_us) {
  mpq* q = mpq_this();
  if (!q) return errno_result(-EINVAL);
  if (busy_us) *busy_us = q->busy_time.load(std::memory_order_relaxed);
  if (wait_us) *wait_us = q->wait_time.load(std::memory_order_relaxed);
  return 0;
}

VUMO_API void __cdecl vumo_get_times(uint64_t* sys_us, uint64_t* usr_us) {
  Times t;
  {
    ReadGuard guard(mpq_table_lock());
    mpq_table_visit_locked(add_queue_times, &t);
    profile_visit_threads_locked(add_thread_times, &t);
  }
  if (sys_us) *sys_us = t.sys;
  if (usr_us) *usr_us = t.usr;
}

}  // extern "C"
