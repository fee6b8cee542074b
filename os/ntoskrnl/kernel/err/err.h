// The runtime half of the error convention in base/err.h: the slot of each thread's last
// library error (errno.cc) and the fatal report (fatal.cc). Both sit on the lowest floor that
// reaches the system, so that every floor can fail and report without linking to one above.
// The report's lines go to the log sink, which the kernel owns: through one pointer that the
// log module fills at start-up, before anything else runs.
#pragma once

#include <stdarg.h>

namespace vumo {

inline constexpr int kLogFatal = 0;  // the log level of fatal reports

// Hands one line of a report to the log at a level. The format may be null: a broken
// invariant's report carries no message of its own, and the sink is told so.
using report_write_t = void (*)(int level, const char* format, va_list args);

// Reports go to write from now on; until the first call they go to stderr. Called once, by
// the library constructor, on the loading thread.
void report_set_writer(report_write_t write);

// A report's opening: the banner and the "BUG" line naming the place and the caller.
void report_head(int level, const char* file, int line, const void* caller);
// The whole report at a level: the opening, then the message.
void report_vwrite(int level, const char* file, int line, const void* caller, const char* format,
                   va_list args);

}  // namespace vumo
