// The library constructor: brings the subsystems up once, in a fixed order, on the loading
// thread and under the loader lock. It must not wait for another thread, and none of its
// steps creates one. Nothing is torn down at unload or exit.
#include "os/ntoskrnl/kernel/mem/mem.h"
#include "os/ntoskrnl/kernel/thread/thread.h"
#include "os/ntoskrnl/kernel/time/time.h"

namespace vumo {
namespace {

__attribute__((constructor)) void library_init() {
  os_thread_init();  // the sample lock and the symbol engine
  sysinfo_init();    // the page size
  time_init();       // the counter frequency and the start tick and time
}

}  // namespace
}  // namespace vumo
