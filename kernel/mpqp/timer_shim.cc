// Stands in for the periodic timer until the timer module provides it, and goes with it:
// no timer can be armed, so the timer is deleted at once (its destructor runs now) and the
// caller carries on without it. Not exported.
#include <errno.h>
#include <stdarg.h>

#include "kernel/mpq/call.h"
#include "kernel/mpqp/timer_shim.h"

extern "C" vumo_timer_t __cdecl vumo_mpq_set_timer(int, vumo_timer_f, vumo_timer_dtor_f dtor,
                                                   uintptr_t argc, ...) {
  va_list args;
  va_start(args, argc);
  vumo::CopiedWords w(argc, args);
  va_end(args);
  if (w.too_many()) {
    errno = E2BIG;
    return -1;
  }
  if (dtor) dtor(argc, w.words);
  return 0;
}
