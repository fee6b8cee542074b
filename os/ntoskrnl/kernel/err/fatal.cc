// The fatal report: banner, "BUG" line, the message, abort. Three lines, each handed to the
// writer on its own, so that a sink sees the same calls whatever it does with them.
#include <atomic>
#include <stdio.h>
#include <stdlib.h>

#include "base/err.h"
#include "os/ntoskrnl/kernel/err/err.h"
#include "os/ntoskrnl/win.h"

namespace vumo {
namespace {

// Before the log module fills the pointer nothing of the library has run, so a report then
// is one from a static constructor: stderr is the only place left to tell.
void write_stderr(int, const char* format, va_list args) {
  if (format) vfprintf(stderr, format, args);
}

// Relaxed: the writer is set once on the loading thread before any other thread of the
// library exists, and a function pointer publishes nothing but itself.
constinit std::atomic<report_write_t> g_write{write_stderr};

void report_vline(int level, const char* format, va_list args) {
  g_write.load(std::memory_order_relaxed)(level, format, args);
}

void report_line(int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  report_vline(level, format, args);
  va_end(args);
}

}  // namespace

void report_set_writer(report_write_t write) {
  g_write.store(write ? write : write_stderr, std::memory_order_relaxed);
}

void report_head(int level, const char* file, int line, const void* caller) {
  // The thread id goes where the format expects a pointer, as the report has always read.
  uintptr_t tid = GetCurrentThreadId();
  report_line(level, "------------[ cut here ]------------\n");
  report_line(level, "BUG(thread-%s/%p): %s:%d, caller=%p\n", "thread",
              reinterpret_cast<void*>(tid), file, line, caller);
}

void report_vwrite(int level, const char* file, int line, const void* caller, const char* format,
                   va_list args) {
  report_head(level, file, line, caller);
  report_vline(level, format, args);
}

void fatal_report(const char* file, int line, const void* caller, const char* format, ...) {
  va_list args;
  va_start(args, format);
  report_vwrite(kLogFatal, file, line, caller, format, args);
  va_end(args);
  abort();
}

void fatal_system_error(const char* call, unsigned long error, std::source_location where) {
  fatal_report(where.file_name(), static_cast<int>(where.line()), __builtin_return_address(0),
               "vumo: %s failed with system error %lu\n", call, error);
}

}  // namespace vumo
