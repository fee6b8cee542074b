/*
 * Filters messages by one process-wide level and hands those that pass, still unformatted, to one
 * replaceable sink. The internal and exported entry points all end in log_vmsg, the one place that
 * applies the level and calls the sink. Reports send a two-line head first and then any text of
 * their own, as separate sink calls, so another thread's message can land between them. Until a
 * sink is set, everything is discarded.
 */
#include "kernel/log/log.h"

#include <atomic>
#include <stdlib.h>

#include "os/ntoskrnl/kernel/thread/thread.h"

namespace vumo {
namespace {

int __cdecl silent_sink(int, const char*, va_list) { return 0; }

// Relaxed is enough for both words: a message racing a change may use either value, and
// nothing else is published through them.
constinit std::atomic<vumo_vlog_func_t> g_sink{silent_sink};
// At 3, the library's own messages (2) and fatal reports (0) pass, while warning reports (4) are
// dropped until the level is raised.
constinit std::atomic<int> g_level{3};

void log_one(int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  log_vmsg(level, format, args);
  va_end(args);
}

// The banner and the "BUG" line that open every fatal and warning report.
void report_head(int level, const char* file, int line, const void* caller) {
  // The thread id goes where the format expects a pointer, as the report has always read.
  uintptr_t tid = os_thread_self();
  log_one(level, "------------[ cut here ]------------\n");
  log_one(level, "BUG(thread-%s/%p): %s:%d, caller=%p\n", "thread",
          reinterpret_cast<void*>(tid), file, line, caller);
}

}  // namespace

void log_vmsg(int level, const char* format, va_list args) {
  // A larger number is less urgent, and a message at exactly the set level passes.
  if (level > g_level.load(std::memory_order_relaxed)) return;
  g_sink.load(std::memory_order_relaxed)(level, format, args);
}

void log_msg(int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  log_vmsg(level, format, args);
  va_end(args);
}

// Aborts even when the sink is silent, so callers can rely on it not returning.
void fatal_report(const char* file, int line, const void* caller, const char* format, ...) {
  report_head(kLogFatal, file, line, caller);
  va_list args;
  va_start(args, format);
  log_vmsg(kLogFatal, format, args);
  va_end(args);
  abort();
}

void fatal_system_error(const char* call, unsigned long error, std::source_location where) {
  // The return address taken here is the place that called this function; taken inside
  // fatal_report it would point back here.
  fatal_report(where.file_name(), static_cast<int>(where.line()), __builtin_return_address(0),
               "vumo: %s failed with system error %lu\n", call, error);
}

void warn_report(const char* file, int line, const void* caller, const char* format, ...) {
  report_head(kLogWarn, file, line, caller);
  va_list args;
  va_start(args, format);
  log_vmsg(kLogWarn, format, args);
  va_end(args);
}

void warn_report_plain(const char* file, int line, const void* caller) {
  report_head(kLogWarn, file, line, caller);
}

}  // namespace vumo

using namespace vumo;

extern "C" {

VUMO_API void __cdecl vumo_vlog(int level, const char* format, va_list args) {
  log_vmsg(level, format, args);
}

VUMO_API void __cdecl vumo_log(int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  log_vmsg(level, format, args);
  va_end(args);
}

VUMO_API void __cdecl vumo_vprintf(const char* format, va_list args) {
  log_vmsg(0, format, args);
}

VUMO_API void __cdecl vumo_printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  log_vmsg(0, format, args);
  va_end(args);
}

VUMO_API void __cdecl vsyslog(int priority, const char* format, va_list args) {
  log_vmsg(priority, format, args);
}

VUMO_API void __cdecl syslog(int priority, const char* format, ...) {
  va_list args;
  va_start(args, format);
  log_vmsg(priority, format, args);
  va_end(args);
}

VUMO_API void __cdecl vumo_set_log_level(int level) {
  // The unsigned cast turns -1 into 4294967295, so one comparison rejects negatives as well as 8
  // and above; the old level then stays. As the level never drops below 0, level 0 messages always
  // reach the sink.
  if (static_cast<unsigned>(level) <= 7) g_level.store(level, std::memory_order_relaxed);
}

VUMO_API int __cdecl vumo_get_log_level(void) { return g_level.load(std::memory_order_relaxed); }

VUMO_API void __cdecl vumo_set_vlog_func(vumo_vlog_func_t func) {
  // Null brings back the silent sink, which keeps g_sink callable without a check in log_vmsg.
  g_sink.store(func ? func : silent_sink, std::memory_order_relaxed);
}

// Unlike fatal_report, sends only the caller's text, with no head, before aborting.
VUMO_API void __cdecl vumo_panic(const char* format, ...) {
  va_list args;
  va_start(args, format);
  log_vmsg(0, format, args);
  va_end(args);
  abort();
}

}  // extern "C"
