// Descriptor records on their owning queue: adding, deleting, failing, closing, the connect
// timeout and the end of a queue's descriptors.
#include <new>
#include <string.h>

#include "base/container_of.h"
#include "base/err.h"
#include "base/id.h"
#include "base/list.h"
#include "kernel/log/log.h"
#include "kernel/timer/timer.h"
#include "lib/rbtree/rbtree.h"
#include "net/fd/fd.h"
#include "os/ntoskrnl/kernel/mem/mem.h"
#include "os/ntoskrnl/kernel/time/time.h"

namespace vumo {
namespace {

// The error a connect that ran out of time reports.
inline constexpr int kConnectTimedOut = -ETIMEDOUT;
// How long an addition that finds its descriptor already there holds up its thread: a
// caller adding in a loop then cannot flood the log.
inline constexpr uint32_t kDuplicatePauseMs = 1000;

constexpr uint32_t round_up4(size_t n) { return static_cast<uint32_t>((n + 3) & ~size_t{3}); }

fd_wreq* wreq_of_node(vumo_rb_node_t* n) { return reinterpret_cast<fd_wreq*>(n); }
fd_rec* rec_of_link(list_link* l) { return container_of(l, fd_rec, link); }

// The in-flight set orders requests by the address of their overlapped block; a key is an
// OVERLAPPED pointer.
int __cdecl inflight_compare(vumo_rb_node_t* node, vumo_rb_node_t* other, va_list keys) {
  uintptr_t a = reinterpret_cast<uintptr_t>(&wreq_of_node(node)->ov);
  uintptr_t b = other ? reinterpret_cast<uintptr_t>(&wreq_of_node(other)->ov)
                      : reinterpret_cast<uintptr_t>(va_arg(keys, OVERLAPPED*));
  return a < b ? -1 : a > b;
}

int __cdecl builtin_read(vumo_fd_t fd, void* buf, size_t len, size_t, OVERLAPPED* ov, uintptr_t,
                         uintptr_t*) {
  DWORD n = 0;
  if (ReadFile(reinterpret_cast<HANDLE>(fd), buf, static_cast<DWORD>(len), &n, ov))
    return static_cast<int>(n);
  return last_sys_error();
}

int __cdecl builtin_write(vumo_fd_t fd, const void* buf, size_t len, size_t, OVERLAPPED* ov,
                          uintptr_t, uintptr_t*) {
  DWORD n = 0;
  if (WriteFile(reinterpret_cast<HANDLE>(fd), buf, static_cast<DWORD>(len), &n, ov))
    return static_cast<int>(n);
  return last_sys_error();
}

// A descriptor added without a write function (a listener) refuses queued writes.
int __cdecl no_write(vumo_fd_t, const void*, size_t, size_t, OVERLAPPED*, uintptr_t, uintptr_t*) {
  return sys_error(ERROR_INVALID_FUNCTION);
}

int __cdecl free_request(vumo_rb_node_t* n, void*) {
  mem_free(wreq_of_node(n));
  return 0;
}

// The descriptor record's destructor: the requests it still holds go with it. The set is
// emptied in post-order, the one walk that never reads a node it has passed.
void rec_dtor(fd_head* h) {
  auto* r = reinterpret_cast<fd_rec*>(h);
  rb_traverse_lrd(&r->inflight, free_request, nullptr);
  for (fd_wreq* w = r->outq_head; w;) {
    fd_wreq* next = w->next;
    mem_free(w);
    w = next;
  }
}

// 1 when fd names a handle of this process (a duplicate can be made), else 0.
int handle_valid(vumo_fd_t fd) {
  HANDLE self = GetCurrentProcess(), dup = nullptr;
  if (!DuplicateHandle(self, reinterpret_cast<HANDLE>(fd), self, &dup, 0, FALSE,
                       DUPLICATE_SAME_ACCESS))
    return 0;
  CloseHandle(dup);
  return 1;
}

bool is_io_queue(const mpq* q) {
  // The flag word is what callers see; the backend is what the record is associated with.
  return (q->flags.load(std::memory_order_relaxed) & VUMO_MPQ_F_IO) && q->ops == &mpq_iocp_ops;
}

int check_spec(const mpq* q, const fd_spec& s) {
  if (!is_io_queue(q)) return -EINVAL;
  if (s.chk_msg && s.max_msg_size < kFdMinFramedMsgSize) return -EINVAL;
  // A buffer of no bytes would read nothing for ever, every read looking like the end.
  if (s.max_msg_size == 0 || s.max_msg_size > kFdMaxMsgSize) return -EINVAL;
  if (s.read_extra > kFdMaxReadExtra) return -EINVAL;
  if (!s.data_f || !s.read_f) return -EINVAL;
  return 0;
}

fd_rec* rec_create(mpq* q, const fd_spec& s) {
  const uint32_t buf_size = round_up4(s.max_msg_size);
  const uint32_t capacity = s.chk_msg ? 2 * buf_size : buf_size;
  const size_t head = round_up4(sizeof(fd_rec) + s.argc * sizeof(uintptr_t));
  auto* r = static_cast<fd_rec*>(mem_alloc(head + capacity + s.read_extra));
  if (!r) return nullptr;
  new (r) fd_rec{};
  r->h.fd = s.fd;
  r->h.refs.store(1, std::memory_order_relaxed);  // published by the table's lock
  r->h.kind = kFdKindDesc;
  r->h.dtor = rec_dtor;
  r->link.next = r->link.prev = nullptr;
  r->flags = (s.flags & (FD_CONNECTING | FD_LISTENING | FD_INLINE_OK)) |
             (fd_is_socket(s.fd) ? FD_SOCKET : 0);
  r->qid = q->qid;
  r->timer = -1;
  r->out_budget = kFdMaxWrite;
  r->stall_timer = -1;
  r->buf_size = buf_size;
  r->buf_start = r->data_start = r->data_end = reinterpret_cast<char*>(r) + head;
  r->extra_size = static_cast<uint32_t>(s.read_extra);
  rb_root_init(&r->inflight, inflight_compare);
  r->read_f = s.read_f == VUMO_FD_BUILTIN_READ ? builtin_read : s.read_f;
  r->write_f = s.write_f == VUMO_FD_BUILTIN_WRITE ? builtin_write
               : s.write_f                        ? s.write_f
                                                  : no_write;
  r->chk_msg = s.chk_msg;
  r->transform = s.transform;
  r->data_f = s.data_f;
  r->event_f = s.event_f;
  r->read_end = s.read_end;
  r->argc = s.argc;
  if (s.argc) memcpy(r->argv, s.argv, s.argc * sizeof(uintptr_t));
  return r;
}

void __cdecl connect_timeout(vumo_timer_t, const vumo_ts_t*, uintptr_t, uintptr_t argv[]) {
  auto* r = reinterpret_cast<fd_rec*>(argv[0]);
  mpq* q = mpq_this();
  fd_hold(r);
  if (r->flags & FD_CONNECTING) fd_fail(q, r, kConnectTimedOut);
  fd_timer_clear(r);
  fd_put(r);
}

}  // namespace

void fd_timer_clear(fd_rec* r) {
  if (id_slot(r->timer) >= 0) mpq_kill_timer(r->timer);
  r->timer = -1;
}

void fd_queue_teardown(mpq* q) {
  if (q->ops != &mpq_iocp_ops) return;
  list_link* head = &q->backend.iocp.fds;
  while (!dlist_empty(head)) fd_close_here(q, rec_of_link(head->next));
  // Held completions give back what their operations hold; no wait comes to run them.
  fd_run_held(q);
}

int fd_protocol_info(vumo_fd_t fd, WSAPROTOCOL_INFOA* info) {
  int len = sizeof *info;
  if (getsockopt(static_cast<SOCKET>(fd), SOL_SOCKET, SO_PROTOCOL_INFOA,
                 reinterpret_cast<char*>(info), &len))
    return last_wsa_error();
  return 0;
}

bool fd_is_socket(vumo_fd_t fd) {
  WSAPROTOCOL_INFOA info;
  return fd_protocol_info(fd, &info) == 0;
}

int os_close(vumo_fd_t fd) {
  if (fd_is_socket(fd)) {
    // Closing a socket ends its operations still with the system. Wine instead keeps a
    // connection whose overlapped send is pending established for as long as the send waits,
    // which for a peer that does not read is for ever: the operations are cancelled first.
    CancelIoEx(reinterpret_cast<HANDLE>(static_cast<intptr_t>(fd)), nullptr);
    return closesocket(static_cast<SOCKET>(fd)) == 0 ? 0 : last_sys_error();
  }
  return CloseHandle(reinterpret_cast<HANDLE>(fd)) ? 0 : last_sys_error();
}

int fd_add(mpq* q, const fd_spec& s) {
  if (int err = check_spec(q, s)) return err;
  if (s.fd == kNoFd) return -EBADF;
  if (fd_head* h = fd_lookup(s.fd)) {
    fd_put(h);
    log_msg(kLogLibrary, "vumo: fd(%d, valid: %d) already exists!", s.fd, handle_valid(s.fd));
    Sleep(kDuplicatePauseMs);
    return -EEXIST;
  }
  fd_rec* r = rec_create(q, s);
  if (!r) return -ENOMEM;
  if (int err = fd_table_insert(&r->h)) {
    mem_free(r);
    log_msg(kLogLibrary, "vumo: install fd(%d, valid: %d) failed!", s.fd, handle_valid(s.fd));
    Sleep(kDuplicatePauseMs);
    return err;
  }
  if (int err = mpq_iocp_associate(q, reinterpret_cast<void*>(static_cast<intptr_t>(s.fd)),
                                   reinterpret_cast<uintptr_t>(r))) {
    fd_table_remove(&r->h);
    mem_free(r);
    return err;
  }
  dlist_link_tail(&q->backend.iocp.fds, &r->link);
  ++q->backend.iocp.fd_count;
  if (!(r->flags & FD_CONNECTING)) {
    // A connect's record skips the port only once connected (fd_output): ConnectEx may
    // finish at once, and its completion must come through the port.
    fd_skip_port_on(r);
    fd_input(q, r);  // a failure is reported through fd_fail; r may be gone now
    return 0;
  }
  if (s.connect_timeout_ms >= 0) {
    vumo_ts_t expire = tick_ms() + static_cast<uint32_t>(s.connect_timeout_ms);
    uintptr_t word = reinterpret_cast<uintptr_t>(r);
    vumo_timer_t t = mpq_timer_make(true, kOneShot, &expire, connect_timeout, nullptr, 1, &word);
    if (!is_err(t)) r->timer = t;
  }
  return 0;
}

int fd_del(mpq* q, fd_rec* r) {
  if (r->qid != q->qid) return -EPERM;
  fd_timer_clear(r);
  fd_stall_clear(r);
  int result = fd_table_remove(&r->h);
  if (result) log_msg(kLogLibrary, "vumo: remove fd %d failed with errno=%d", r->h.fd, -result);
  if (r->link.next) {
    dlist_unlink(&r->link);
    r->link.next = r->link.prev = nullptr;
    --q->backend.iocp.fd_count;
    fd_put(r);  // the table's reference; the caller still holds one
  }
  return result;
}

void fd_fail(mpq* q, fd_rec* r, int err) {
  if (fd_gone(r)) return;
  if (r->event_f) {
    r->event_f(r->h.fd, err, r->argc, r->argv);
    fd_frame_end(q);
  }
  if (!fd_gone(r)) fd_del(q, r);
}

int fd_close_here(mpq* q, fd_rec* r) {
  if (r->h.fd == kNoFd) return -EBADF;  // closed by an earlier request
  fd_hold(r);
  // A record that failed or was deleted after the caller found it is off its queue
  // already; its descriptor is still the caller's to close.
  int result = r->link.next ? fd_del(q, r) : 0;
  if (result >= 0) result = os_close(r->h.fd);
  // The system ends the operations still running with an aborted status; their
  // completions find -1 and only give back what they hold.
  r->h.fd = kNoFd;
  fd_put(r);
  return result;
}

void fd_table_init() {
  fd_tree_init();
  g_mpq_hooks.io_complete = fd_complete;
  g_mpq_hooks.io_run_held = fd_run_held;
  mpq_add_teardown_step(fd_queue_teardown);
}

}  // namespace vumo
