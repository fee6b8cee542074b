// The library constructor: brings the subsystems up once, in a fixed order, on the loading
// thread and under the loader lock. It must not wait for another thread, and none of its
// steps creates one. Nothing is torn down at unload or exit.
#include <stdlib.h>

#include "init/resources.h"
#include "kernel/frame/frame.h"
#include "kernel/log/log.h"
#include "kernel/module/module.h"
#include "kernel/mpq/call.h"
#include "kernel/mpq/mpq.h"
#include "kernel/mpqp/mpqp.h"
#include "kernel/refobj/refobj.h"
#include "kernel/timer/timer.h"
#include "kernel/watch/watch.h"
#include "net/addr/addr.h"
#include "net/fd/fd.h"
#include "net/resolve/resolve.h"
#include "net/route/route.h"
#include "net/sock/sock.h"
#include "os/ntoskrnl/kernel/err/sys.h"
#include "os/ntoskrnl/kernel/mem/mem.h"
#include "os/ntoskrnl/kernel/module/so.h"
#include "os/ntoskrnl/kernel/thread/thread.h"
#include "os/ntoskrnl/kernel/time/time.h"
#include "os/ntoskrnl/win.h"

namespace vumo {
namespace {

// exit() from a queue thread (a queued function, a timer, an I/O callback) would end the
// process under the feet of the queue it runs: abort instead. Exit handlers run in reverse
// order of registration, so the main queue's, registered later, has stopped it by now.
void __cdecl exit_handler() {
  mpq* q = mpq_this();
  if (!q) return;
  log_msg(kLogLibrary,
          "vumo: exit() called on the thread of queue %d \"%s\": the thread must leave "
          "vumo_mpq_loop (or never adopt a queue, e.g. through vumo_mpq_set_timer) before "
          "exiting; aborting",
          static_cast<int>(q->qid), q->name ? q->name : "");
  abort();
}

__attribute__((constructor)) void library_init() {
  log_init();           // fatal reports: to the log sink from here on
  os_thread_init();     // the sample lock and the symbol engine
  sysinfo_init();       // the page size
  refobj_table_init();  // reference objects: their table
  time_init();          // the counter frequency, the start tick and the start time
  timer_table_init();   // timers: their table
  sys_error_init();     // the system's translation of completion statuses
  poll_init();          // the I/O platform: completion-port functions
  addr_init();          // addresses: a queue's teardown frees its NAT64 prefix
  resolve_init();       // sockets: Windows Sockets start-up, or abort
  route_load();         // the route-change loader: the IP helper's functions
  fd_table_init();      // descriptors: their table, completions and queue teardown
  sock_init();          // sockets: the extension functions AcceptEx, ConnectEx and the like
  mpq_this_init();      // queues: the current-queue slot and the queue table
  mpq_table_init();
  mpq_calls_init();
  mpqp_init_defaults();  // the default pools, still without queues
  route_init();          // route state: its lock, the pairs, the interface table
  frame_init();          // call frames: what a frame end drops
  watch_init();          // the watchdog: stall notifiers, the queue table's hook
  module_init();         // modules: the registry
  profile_init();        // profiler: its ranges
  so_init();             // shared objects: the library's own code range
  resources_init();      // the leak report at exit, when asked for
  os_atexit(exit_handler);
}

}  // namespace
}  // namespace vumo
