// Cross-queue calls: the node of an appended call, the per-call context, and the internal
// forms other modules queue their requests with.
//
// A call's argument description is one word: the word count for argument calls, the byte
// length with bit 31 set for data calls. Nodes of calls the caller does not wait for carry
// the arguments and the name in the same allocation; a waiting caller's arguments stay on
// its stack.
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include "kernel/mpq/mpq.h"
#include "os/ntoskrnl/kernel/time/time.h"

namespace vumo {

inline constexpr uint32_t kDataCall = 0x80000000u;
inline constexpr uint32_t kMaxArgs = VUMO_MPQ_MAX_ARGS;
inline constexpr uint32_t kMaxData = VUMO_MPQ_MAX_DATA;
inline constexpr vumo_mpq_t kNoQueue = -1;
inline constexpr vumo_ref_t kNoRef = -1;

constexpr uint32_t argv_desc(uint32_t argc) { return argc; }
constexpr uint32_t data_desc(uint32_t len) { return len | kDataCall; }

// The words of a variadic or va_list form, copied to the caller's stack. More than the limit
// cannot be copied: `desc` then says one word too many, to be refused where the limits are
// checked.
struct CopiedWords {
  uintptr_t words[kMaxArgs];
  uint32_t desc;
  CopiedWords(uintptr_t argc, va_list args) : desc(argc > kMaxArgs ? kMaxArgs + 1 : argc) {
    if (argc > kMaxArgs) return;
    for (uintptr_t i = 0; i < argc; ++i) words[i] = va_arg(args, uintptr_t);
  }
  bool too_many() const { return desc > kMaxArgs; }
};

// The core append: force skips the room check, sync waits until the call has run.
int mpq_enqueue(mpq* q, bool force, bool sync, vumo_mpq_t done_qid, vumo_ref_t ref,
                const char* name, vumo_argv_f f, uint32_t desc, const void* args);

// Queue and call semantics on a record the caller looked up, with the argument limits.
int mpq_queue_argv_on(mpq* q, vumo_mpq_t done_qid, vumo_ref_t ref, const char* name,
                      vumo_argv_f f, uint32_t argc, const uintptr_t* argv);
int mpq_queue_data_on(mpq* q, vumo_mpq_t done_qid, vumo_ref_t ref, const char* name,
                      vumo_argv_f f, size_t len, const void* data);
int mpq_call_argv_on(mpq* q, vumo_ref_t ref, const char* name, vumo_argv_f f, uint32_t argc,
                     uintptr_t* argv);
int mpq_call_data_on(mpq* q, vumo_ref_t ref, const char* name, vumo_argv_f f, size_t len,
                     void* data);
// Appends without the room check and without limits: for the library's own requests, which
// must not fail or block.
void mpq_queue_argv_forced(mpq* q, vumo_mpq_t done_qid, vumo_ref_t ref, const char* name,
                           vumo_argv_f f, uint32_t argc, const uintptr_t* argv);
void mpq_queue_data_forced(mpq* q, vumo_mpq_t done_qid, vumo_ref_t ref, const char* name,
                           vumo_argv_f f, size_t len, const void* data);
// 0, or -ESRCH when qid does not resolve.
int mpq_queue_argv_forced_id(vumo_mpq_t qid, vumo_mpq_t done_qid, vumo_ref_t ref,
                             const char* name, vumo_argv_f f, uint32_t argc,
                             const uintptr_t* argv);

// Runs one call: object binding, the function, done-queue forwarding.
void mpq_dispatch(mpq* q, vumo_mpq_t done_qid, vumo_ref_t ref, const char* name, vumo_argv_f f,
                  const vumo_ts_t* queued_ts, uint32_t desc, void* args);
// Runs the function with the per-call context set and the performance hook around it.
void mpq_invoke(mpq* q, vumo_mpq_t done_qid, vumo_refobj_t robj, const char* name,
                vumo_argv_f f, const vumo_ts_t* queued_ts, uint32_t desc, void* args);

// True when robj is bound to a call running on the calling thread.
bool mpq_running_refobj(vumo_refobj_t robj);

// The performance hook; stored only while no queue thread exists.
vumo_perf_hook_f perf_hook();
void perf_hook_store(vumo_perf_hook_f hook);

// Runs f() for a caller and reports it to the performance hook: name, flag, the delay from
// ref_ms (the low 32 bits of the millisecond tick the run was asked for; 0: none) to its
// start, and its cost, in microseconds, all in 32-bit wrapping arithmetic.
template <class F>
void perf_run(const char* name, int flag, uint32_t ref_ms, F&& f) {
  vumo_perf_hook_f hook = perf_hook();
  if (!hook) {
    f();
    return;
  }
  uint32_t start = static_cast<uint32_t>(tick_us());
  f();
  uint32_t end = static_cast<uint32_t>(tick_us());
  hook(name, flag, ref_ms ? static_cast<int>(start - ref_ms * 1000u) : 0,
       static_cast<int>(end - start));
}

}  // namespace vumo
