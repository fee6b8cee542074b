// Resource accounting: live counts of what the library holds, and, when the environment asks
// for it with VUMO_LEAK_REPORT, a log line at the process's end for everything still alive.
// Reading an environment variable is the one exception to the library's rule of no
// configuration from outside: a leak report is asked for from outside the program.
#include <stdlib.h>
#include <string.h>

#include "base/err.h"
#include "init/resources.h"
#include "kernel/mpq/mpq.h"
#include "kernel/mpqp/mpqp.h"
#include "kernel/refobj/refobj.h"
#include "kernel/timer/timer.h"
#include "net/fd/fd.h"
#include "os/ntoskrnl/kernel/thread/thread.h"

namespace vumo {
namespace {

// The size of the first version of struct vumo_resource_counts; later versions only grow.
inline constexpr uint32_t kCountsFirstSize = 32;

void __cdecl report_leaks() {
  mpq_report_live();
  timer_report_live();
  refobj_report_live();
  fd_report_live();
}

}  // namespace

void resources_init() {
  const char* wanted = getenv("VUMO_LEAK_REPORT");
  if (wanted && *wanted) os_atexit(report_leaks);
}

int get_resource_counts(vumo_resource_counts* counts) {
  if (!counts || counts->size < kCountsFirstSize) return -EINVAL;
  vumo_resource_counts now{};
  // Whole fields only: a size between two versions gets those of the smaller one.
  now.size =
      (counts->size < sizeof now ? counts->size : static_cast<uint32_t>(sizeof now)) & ~uint32_t{3};
  now.queues = mpq_record_count();
  now.pool_members = mpqp_member_count();
  now.timers = timer_count();
  now.refobjs = refobj_count();
  now.descriptors = fd_table_count();
  now.pending_io = mpq_pending_io_total();
  now.queued_calls = mpq_queued_total();
  const fd_flow_totals flow = fd_table_flow_totals();
  now.out_queued_bytes = flow.queued;
  now.out_inflight_bytes = flow.inflight;
  now.paused_reads = flow.paused;
  memcpy(counts, &now, now.size);
  return 0;
}

}  // namespace vumo

extern "C" VUMO_API int __cdecl vumo_get_resource_counts(vumo_resource_counts* counts) {
  return vumo::errno_result(vumo::get_resource_counts(counts));
}
