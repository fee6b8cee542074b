// Thread processor times from the system's per-thread accounting.
#include "os/ntoskrnl/kernel/thread/times.h"

#include "os/ntoskrnl/win.h"
#include "vumo.h"

namespace vumo {
namespace {

inline constexpr int kThreadMayRun = 2;

uint64_t micros_of(const FILETIME& ft) {  // 100 ns units
  return ((static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime) / 10;
}

}  // namespace

int os_get_thread_times(void* thread_handle, int* state_out, uint64_t* sys_us_out,
                        uint64_t* usr_us_out) {
  FILETIME created, exited, kernel, user;
  if (!GetThreadTimes(static_cast<HANDLE>(thread_handle), &created, &exited, &kernel, &user))
    return -1;
  if (state_out) *state_out = kThreadMayRun;
  if (sys_us_out) *sys_us_out = micros_of(kernel);
  if (usr_us_out) *usr_us_out = micros_of(user);
  return 0;
}

}  // namespace vumo

extern "C" VUMO_API int __cdecl vumo_get_thread_times(void* thread_handle, int* state_out,
                                                      uint64_t* sys_us_out, uint64_t* usr_us_out) {
  // Not through errno_result: a refused handle leaves errno as it was.
  return vumo::os_get_thread_times(thread_handle, state_out, sys_us_out, usr_us_out);
}
