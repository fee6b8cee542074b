// The library constructor: brings the subsystems up once, in a fixed order, on the loading
// thread and under the loader lock. It must not wait for another thread, and none of its
// steps creates one. Nothing is torn down at unload or exit.
#include <stdlib.h>

#include "kernel/frame/frame.h"
#include "kernel/mpq/mpq.h"
#include "kernel/mpqp/mpqp.h"
#include "kernel/refobj/refobj.h"
#include "kernel/timer/timer.h"
#include "net/fd/fd.h"
#include "os/ntoskrnl/kernel/mem/mem.h"
#include "os/ntoskrnl/kernel/thread/thread.h"
#include "os/ntoskrnl/kernel/time/time.h"
#include "os/ntoskrnl/win.h"

namespace vumo {
namespace {

// exit() from a queue thread (a queued function, a timer, an I/O callback) would end the
// process under the feet of the queue it runs: abort instead. Exit handlers run in reverse
// order of registration, so the main queue's, registered later, has stopped it by now.
void __cdecl exit_handler() {
  if (mpq_this()) abort();
}

__attribute__((constructor)) void library_init() {
  os_thread_init();  // the sample lock and the symbol engine
  sysinfo_init();    // the page size
  refobj_table_init();  // reference objects: their table
  time_init();       // the counter frequency, the start tick and the start time
  timer_table_init();  // timers: their table
  poll_init();       // the I/O platform: completion-port and status functions
  fd_table_init();   // descriptors: their table, completions and queue teardown
  mpq_this_init();   // queues: the current-queue slot and the queue table
  mpq_table_init();
  mpqp_init_defaults();  // the default pools, still without queues
  frame_init();      // call frames: what a frame end drops
  // modules: the registry
  // shared objects: the library's own code range
  os_atexit(exit_handler);
}

}  // namespace
}  // namespace vumo
