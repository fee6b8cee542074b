// Processor times of a thread, for the profiling sampler and the queue statistics.
#pragma once

#include <stdint.h>

namespace vumo {

// Reads the kernel-mode and user-mode times of the thread behind `thread_handle`. Returns 0
// and stores, through each output that is not null, 2 in *state_out (the thread may be
// running: this platform cannot tell, so every thread counts as such) and the two times in
// microseconds. Returns -1 when the system refuses the handle, leaving errno and the
// outputs untouched.
int os_get_thread_times(void* thread_handle, int* state_out, uint64_t* sys_us_out,
                        uint64_t* usr_us_out);

}  // namespace vumo
