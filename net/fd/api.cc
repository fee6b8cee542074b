// The requests other threads forward to a descriptor's owning queue, and the exported
// functions of descriptors on queues.
//
// A forwarded request is a call the caller waits for ("____target_q_..."), so its words,
// its result slot and the caller's lookup reference on the record all stay valid until it
// has run; on the owning queue itself it runs in place.
#include <stdarg.h>

#include "base/err.h"
#include "kernel/mpq/call.h"
#include "net/fd/fd.h"

namespace vumo {
namespace {

constexpr const char kAddFdCall[] = "____target_q_add_fd";
constexpr const char kDelFdCall[] = "____target_q_del_fd";
constexpr const char kCloseCall[] = "____target_q_close";
constexpr const char kWriteCall[] = "____target_q_write";
constexpr const char kSetFlowCall[] = "____target_q_set_flow";
constexpr const char kPauseReadCall[] = "____target_q_pause_read";
constexpr const char kResumeReadCall[] = "____target_q_resume_read";
constexpr const char kFlowStateCall[] = "____target_q_flow_state";

// The words of a forwarded addition: {result slot, fd, max_msg_size, read_f, write_f,
// chk_msg, data_f, event_f}, then the caller's.
static_assert(kFdForwardWords == 8);

fd_rec* record_word(uintptr_t argv[]) { return reinterpret_cast<fd_rec*>(argv[1]); }

template <class F>
uintptr_t word(F* p) {
  return reinterpret_cast<uintptr_t>(p);
}

void __cdecl add_body(const vumo_ts_t*, vumo_refobj_t, uintptr_t argc, uintptr_t argv[]) {
  fd_spec s{};
  s.fd = static_cast<vumo_fd_t>(argv[1]);
  s.connect_timeout_ms = -1;
  s.max_msg_size = argv[2];
  s.read_f = reinterpret_cast<vumo_fd_read_f>(argv[3]);
  s.write_f = reinterpret_cast<vumo_fd_write_f>(argv[4]);
  s.chk_msg = reinterpret_cast<vumo_fd_chk_msg_f>(argv[5]);
  s.data_f = reinterpret_cast<vumo_fd_data_f>(argv[6]);
  s.event_f = reinterpret_cast<vumo_fd_event_f>(argv[7]);
  s.argc = static_cast<uint32_t>(argc - kFdForwardWords);
  s.argv = argv + kFdForwardWords;
  request_result(argv) = fd_add(mpq_this(), s);
}

// {result, record}: a request with nothing but the record.
template <int (*op)(mpq*, fd_rec*)>
void __cdecl record_body(const vumo_ts_t*, vumo_refobj_t, uintptr_t, uintptr_t argv[]) {
  request_result(argv) = op(mpq_this(), record_word(argv));
}

// {result, record, data, len}
void __cdecl write_body(const vumo_ts_t*, vumo_refobj_t, uintptr_t, uintptr_t argv[]) {
  request_result(argv) =
      fd_write(mpq_this(), record_word(argv), reinterpret_cast<const void*>(argv[2]), argv[3],
               kWriteFileDirect);
}

// {result, record, settings}
void __cdecl set_flow_body(const vumo_ts_t*, vumo_refobj_t, uintptr_t, uintptr_t argv[]) {
  request_result(argv) =
      fd_set_flow(mpq_this(), record_word(argv), *reinterpret_cast<const vumo_fd_flow_t*>(argv[2]));
}

// {result, record, state}
void __cdecl flow_state_body(const vumo_ts_t*, vumo_refobj_t, uintptr_t, uintptr_t argv[]) {
  request_result(argv) = fd_flow_state(mpq_this(), record_word(argv),
                                       reinterpret_cast<vumo_fd_flow_state_t*>(argv[2]));
}

// The owning queue of r as a request needs it (pair with mpq_put_this), or null. A queue
// outside the queue table names itself VUMO_MPQ_THIS: only such a queue may then take it
// for its own, so that no registered queue runs a request on another queue's record.
mpq* owner_of(const fd_rec* r) {
  if (r->qid != VUMO_MPQ_THIS) return mpq_get_this(r->qid);
  mpq* self = mpq_this();
  return self && !mpq_registered(self) ? self : nullptr;
}

fd_spec spec_of(vumo_fd_t fd, size_t max_msg_size, vumo_fd_read_f read_f, vumo_fd_write_f write_f,
                vumo_fd_chk_msg_f chk_msg, vumo_fd_data_f data_f, vumo_fd_event_f event_f,
                uintptr_t argc, const uintptr_t* argv) {
  return {fd,      -1,      max_msg_size, 0,      0,       read_f,
          write_f, chk_msg, nullptr,      data_f, event_f, static_cast<uint32_t>(argc),
          argv,    nullptr};
}

int add_here(const fd_spec& s) {
  mpq* q = mpq_this_or_adopt();
  if (!q) return -EPERM;
  return fd_add(q, s);
}

int add_on(vumo_mpq_t qid, const fd_spec& s) {
  ThisQueueRef q(mpq_get_this(qid));
  if (!q) return -EINVAL;
  if (s.argc + kFdForwardWords > kMaxArgs) return -E2BIG;
  uintptr_t words[kMaxArgs] = {0,
                               static_cast<uintptr_t>(s.fd),
                               s.max_msg_size,
                               word(s.read_f),
                               word(s.write_f),
                               word(s.chk_msg),
                               word(s.data_f),
                               word(s.event_f)};
  for (uint32_t i = 0; i < s.argc; ++i) words[kFdForwardWords + i] = s.argv[i];
  return mpq_request_on(q.get(), kAddFdCall, add_body, kFdForwardWords + s.argc, words);
}

int fd_close(vumo_fd_t fd) {
  fd_head* h = fd_lookup(fd);
  if (!h) return os_close(fd);
  if (h->kind != kFdKindDesc) {
    fd_put(h);
    return -EBADF;
  }
  FdRef r(reinterpret_cast<fd_rec*>(h));
  uintptr_t words[2];
  return fd_forward(r.get(), -EINVAL, kCloseCall, record_body<fd_close_here>, 2, words);
}

int fd_del_by_value(vumo_fd_t fd) {
  FdRef r(fd_lookup_desc(fd));
  if (!r) return -EBADF;
  uintptr_t words[2];
  return fd_forward(r.get(), -EINVAL, kDelFdCall, record_body<fd_del>, 2, words);
}

int write_by_value(vumo_fd_t fd, const void* data, size_t len) {
  if (!data && len) return -EINVAL;
  FdRef r(fd_lookup_desc(fd));
  if (!r) return -EBADF;
  uintptr_t words[4] = {0, 0, word(data), len};
  return fd_forward(r.get(), -EBADF, kWriteCall, write_body, 4, words);
}

// A flow request on fd's owning queue, with one word of its own (may be 0).
int flow_request(vumo_fd_t fd, const char* name, vumo_argv_f body, uintptr_t arg) {
  FdRef r(fd_lookup_desc(fd));
  if (!r) return -EBADF;
  uintptr_t words[3] = {0, 0, arg};
  return fd_forward(r.get(), -EBADF, name, body, 3, words);
}

int fd_arg(vumo_fd_t fd, uintptr_t index, uintptr_t* arg) {
  FdRef r(fd_lookup_desc(fd));
  if (!r) return -EBADF;
  if (index >= r->argc) return -ENOENT;
  if (arg) *arg = r->argv[index];  // never changes after creation
  return 0;
}

}  // namespace

int fd_forward(fd_rec* r, int no_queue, const char* name, vumo_argv_f body, uintptr_t nwords,
               uintptr_t* words) {
  mpq* q = owner_of(r);
  if (!q) return no_queue;
  ThisQueueRef owner(q);
  words[1] = word(r);
  return mpq_request_on(q, name, body, nwords, words);
}

}  // namespace vumo

using namespace vumo;

extern "C" {

VUMO_API int __cdecl vumo_mpq_add_fd(vumo_fd_t fd, size_t max_msg_size, vumo_fd_read_f read_f,
                                     vumo_fd_write_f write_f, vumo_fd_chk_msg_f chk_msg,
                                     vumo_fd_data_f data_f, vumo_fd_event_f event_f, uintptr_t argc,
                                     ...) {
  va_list args;
  va_start(args, argc);
  CopiedWords w(argc, args);
  va_end(args);
  if (w.error()) return errno_result(w.error());
  return errno_result(add_here(
      spec_of(fd, max_msg_size, read_f, write_f, chk_msg, data_f, event_f, argc, w.words())));
}

VUMO_API int __cdecl vumo_mpq_add_fd_on_q(vumo_mpq_t qid, vumo_fd_t fd, size_t max_msg_size,
                                          vumo_fd_read_f read_f, vumo_fd_write_f write_f,
                                          vumo_fd_chk_msg_f chk_msg, vumo_fd_data_f data_f,
                                          vumo_fd_event_f event_f, uintptr_t argc, ...) {
  va_list args;
  va_start(args, argc);
  CopiedWords w(argc, args);
  va_end(args);
  if (w.error()) return errno_result(w.error());
  return errno_result(add_on(
      qid, spec_of(fd, max_msg_size, read_f, write_f, chk_msg, data_f, event_f, argc, w.words())));
}

VUMO_API int __cdecl vumo_mpq_del_fd(vumo_fd_t fd) { return errno_result(fd_del_by_value(fd)); }

VUMO_API int __cdecl vumo_mpq_fd_arg(vumo_fd_t fd, uintptr_t index, uintptr_t* arg) {
  return errno_result(fd_arg(fd, index, arg));
}

VUMO_API int __cdecl vumo_close(vumo_fd_t fd) { return errno_result(fd_close(fd)); }

VUMO_API int __cdecl vumo_write(vumo_fd_t fd, const void* data, size_t len) {
  return errno_result(write_by_value(fd, data, len));
}

VUMO_API int __cdecl vumo_fd_set_flow(vumo_fd_t fd, const vumo_fd_flow_t* flow) {
  if (!flow) return errno_result(-EINVAL);
  return errno_result(flow_request(fd, kSetFlowCall, set_flow_body, word(flow)));
}

VUMO_API int __cdecl vumo_fd_pause_read(vumo_fd_t fd) {
  return errno_result(flow_request(fd, kPauseReadCall, record_body<fd_pause_read>, 0));
}

VUMO_API int __cdecl vumo_fd_resume_read(vumo_fd_t fd) {
  return errno_result(flow_request(fd, kResumeReadCall, record_body<fd_resume_read>, 0));
}

VUMO_API int __cdecl vumo_fd_get_flow_state(vumo_fd_t fd, vumo_fd_flow_state_t* state) {
  if (!state) return errno_result(-EINVAL);
  return errno_result(flow_request(fd, kFlowStateCall, flow_state_body, word(state)));
}

}  // extern "C"
