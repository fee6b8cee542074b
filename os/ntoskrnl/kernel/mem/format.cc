#include <stdarg.h>
#include <stdio.h>

#include "os/ntoskrnl/kernel/mem/mem.h"

namespace vumo {

int format_bounded(char* buf, size_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  // mingw's own formatter: the C runtime's _vsnprintf returns -1 on truncation instead of
  // the full length, and does not always terminate.
  int n = __mingw_vsnprintf(buf, size, format, args);
  va_end(args);
  return n < 0 ? -1 : n;
}

}  // namespace vumo
