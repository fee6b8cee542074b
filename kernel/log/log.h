// Logging and fatal reports.
//
// One process-wide sink and one level, each a single aligned word read and written without
// a lock: a thread that logs while another replaces the sink uses the old or the new one.
// The library's own messages go through log_msg at level 2 and begin "vumo: ".
#pragma once

#include <stdarg.h>

#include "base/err.h"
#include "os/ntoskrnl/kernel/err/err.h"
#include "vumo.h"

namespace vumo {

inline constexpr int kLogLibrary = 2;  // the level of the library's own messages
inline constexpr int kLogWarn = 4;

void log_vmsg(int level, const char* format, va_list args);
void log_msg(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Reports go to the sink from now on: the library constructor calls this first.
void log_init();

// The same report as fatal_report at the warning level, without abort.
void warn_report(const char* file, int line, const void* caller, const char* format, ...);
void warn_report_plain(const char* file, int line, const void* caller);

}  // namespace vumo
