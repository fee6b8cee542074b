// Timers of a queue. No timer can be armed yet: nothing is due, and a queue waits without a
// limit until woken.
#include "kernel/mpq/mpq.h"

namespace vumo {

int mpq_run_timers(mpq*) { return 0; }
int32_t mpq_timers_timeout(mpq*) { return -1; }
void mpq_timers_destroy(mpq*) {}

}  // namespace vumo
