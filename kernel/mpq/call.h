// Cross-queue calls: the one submission path every call form ends in, the per-call context,
// and the words of variadic forms.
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

// Descriptions of a count of words or of a byte length. A count or length beyond the
// limits stays beyond them (the submission refuses it), whatever its width.
constexpr uint32_t argv_desc(uintptr_t argc) {
  return argc > kMaxArgs ? kMaxArgs + 1 : static_cast<uint32_t>(argc);
}
constexpr uint32_t data_desc(size_t len) {
  return (len > kMaxData ? kMaxData + 1 : static_cast<uint32_t>(len)) | kDataCall;
}

// The words of a variadic or va_list form, copied before anything else: on the stack up to
// the queued-call limit, on the heap beyond it when the form takes more (limit), else not at
// all. error() is then -E2BIG (more than limit) or -ENOMEM.
class CopiedWords {
 public:
  CopiedWords(uintptr_t argc, va_list args, uintptr_t limit = kMaxArgs);
  ~CopiedWords();
  CopiedWords(const CopiedWords&) = delete;
  CopiedWords& operator=(const CopiedWords&) = delete;
  int error() const { return error_; }
  uintptr_t count() const { return count_; }
  uintptr_t* words() { return words_; }

 private:
  uintptr_t local_[kMaxArgs];
  uintptr_t* words_ = local_;
  uintptr_t count_;
  int error_ = 0;
};

// A call as a form hands it over: what runs, bound to which object, with which done queue,
// on which arguments.
struct mpq_call_spec {
  vumo_mpq_t done_qid;
  vumo_ref_t ref;
  const char* name;
  vumo_argv_f f;
  uint32_t desc;     // argv_desc(count) or data_desc(len)
  const void* args;  // the words or the bytes
};

enum class Submit : uint8_t {
  kQueue,    // appended; the caller goes on
  kWait,     // appended; the caller waits until it has run
  kInPlace,  // run at once on the caller's own queue, nested in a frame of its own
  kForced,   // the library's own: appended without limits or room check, never refused
  // Appended into room the caller reserved: it raised `queued` by one for this call. On
  // success the raise counts the call; on failure it is still the caller's to take back.
  kReserved,
  // Appended only to a queue with nothing queued or running, claimed from idle in one step
  // (so that of two producers seeing it idle only one gets it); -EBUSY otherwise. The
  // queue's limit is far above the one call.
  kIdle,
};

// The library constructor's step, before any queue exists.
void mpq_calls_init();

// -E2BIG for more words than a call takes, -EMSGSIZE for more bytes, else 0.
int mpq_check_limits(uint32_t desc);

// The one path of every call: checks the limits (-E2BIG, -EMSGSIZE), runs an in-place call,
// or appends with back-pressure (-EAGAIN, -EINTR, -EDEADLK for the caller's own full queue
// and for a wait that would close a cycle of queues waiting on each other's synchronous
// calls, -EPERM for a done call to the caller's ended queue) and wakes q. 0 on success. q is a
// record the caller looked up and gives back.
int mpq_submit(mpq* q, Submit how, const mpq_call_spec& call);

// Call semantics on q: in place when it is the caller's own queue, else appended and waited
// for.
inline Submit call_mode(const mpq* q) { return q == mpq_this() ? Submit::kInPlace : Submit::kWait; }

inline int mpq_call_argv_on(mpq* q, vumo_ref_t ref, const char* name, vumo_argv_f f, uintptr_t argc,
                            uintptr_t* argv) {
  return mpq_submit(q, call_mode(q), {kNoQueue, ref, name, f, argv_desc(argc), argv});
}
inline int mpq_queue_argv_on(mpq* q, vumo_mpq_t done_qid, vumo_ref_t ref, const char* name,
                             vumo_argv_f f, uintptr_t argc, const uintptr_t* argv) {
  return mpq_submit(q, Submit::kQueue, {done_qid, ref, name, f, argv_desc(argc), argv});
}
// A request to q that reports through a result slot, waited for (in place on the caller's own
// queue) so that its words and the slot stay valid until it has run: words[0] is set here to
// the slot, the others are the request's own, and its body stores the result in
// request_result(argv). That result, or the error of the call.
int mpq_request_on(mpq* q, const char* name, vumo_argv_f body, uintptr_t nwords, uintptr_t* words);
inline int& request_result(uintptr_t argv[]) { return *reinterpret_cast<int*>(argv[0]); }

inline void mpq_queue_argv_forced(mpq* q, vumo_mpq_t done_qid, vumo_ref_t ref, const char* name,
                                  vumo_argv_f f, uintptr_t argc, const uintptr_t* argv) {
  mpq_submit(q, Submit::kForced, {done_qid, ref, name, f, static_cast<uint32_t>(argc), argv});
}
// A forced append to queue qid: 0, or -ESRCH when qid does not resolve.
int mpq_queue_argv_forced_id(vumo_mpq_t qid, vumo_mpq_t done_qid, vumo_ref_t ref, const char* name,
                             vumo_argv_f f, uintptr_t argc, const uintptr_t* argv);

// Runs one call: bound to its object for the run (a free-only run when that object is gone),
// then, released from it, its second run when it has a done queue: appended there, or run
// here at once as a free-only call when that queue has ended. Released first, as a free-only
// run may destroy the object.
void mpq_dispatch(mpq* q, const mpq_call_spec& call, const vumo_ts_t* queued_ts);
// The second run alone, for a call whose first run is not a queued call's (a reply): appended
// to call.done_qid, or run here at once as a free-only call when that queue has ended.
void mpq_forward_done(mpq* q, const mpq_call_spec& call, const vumo_ts_t* queued_ts);

// At the end of q's teardown: the nodes kept for reuse go back to the heap.
void mpq_spare_nodes_free(mpq* q);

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
