// The exported functions of sockets on queues: the additions, connects and listens in their
// calling-thread and `_on_q` forms, the sends, the socket pair's connects, and the thin
// wrappers over the system's socket calls.
//
// An `_on_q` form is a call the caller waits for ("____target_q_..."), so its words and its
// result slot stay valid until it has run; on the named queue itself it runs in place.
#include <stdarg.h>

#include "base/err.h"
#include "kernel/mpq/call.h"
#include "net/fd/fd.h"
#include "net/sock/sock.h"
#include "os/ntoskrnl/win.h"

namespace vumo {
namespace {

// Puts sockets on queues by packing the caller's callbacks and variadic words into a sock_user and
// handing it to the sock_ functions. A calling-thread form calls them directly on the thread's own
// queue. An `_on_q` form lays its arguments out in a word array, and forward runs the matching
// body on the named queue; the body unpacks the words, calls the same sock_ function and leaves
// its result in word 0. The layout is thus written twice, in the sender and in the body, and both
// must change together. The wrappers over plain system calls return the system's own result,
// without errno_result.
constexpr const char kAddDgramCall[] = "____target_q_add_dgram_sk";
constexpr const char kAddStreamCall[] = "____target_q_add_stream_sk";
constexpr const char kConnectCall[] = "____target_q_connect";
constexpr const char kListenCall[] = "____target_q_listen";

// A C-style cast, so that one template takes data pointers and function pointers alike.
template <class T>
uintptr_t word(T p) {
  return (uintptr_t)(p);
}
// The way back from word. For an int it keeps the low 32 bits, so a timeout of -1, stored as
// 0xFFFFFFFF, arrives as -1 again.
template <class T>
T as(uintptr_t w) {
  return (T)(w);
}

// The callbacks and caller words of a forwarded call whose data_f and event_f words are at
// `at` and `at + 1`, the caller's words behind its `fixed` own.
sock_user user_of(uintptr_t argc, uintptr_t argv[], uint32_t at, uint32_t fixed) {
  // The result borrows argv and copies nothing. A connect forwarded with argc 11 has 9 fixed
  // words, so the caller's count is 2 and its words are argv[9] and argv[10].
  return {as<vumo_fd_data_f>(argv[at]), as<vumo_fd_event_f>(argv[at + 1]),
          static_cast<uint32_t>(argc - fixed), argv + fixed};
}

// Words: {result, fd, max_msg_size, data_f, event_f}
void __cdecl add_dgram_body(const vumo_ts_t*, vumo_refobj_t, uintptr_t argc, uintptr_t argv[]) {
  // There is no chk_msg word for datagrams, so data_f is at 3, one place earlier than for streams.
  request_result(argv) = sock_add_dgram(mpq_this(), as<vumo_fd_t>(argv[1]), argv[2],
                                        user_of(argc, argv, 3, kDgramForwardWords));
}

// {result, fd, max_msg_size, chk_msg, data_f, event_f}
void __cdecl add_stream_body(const vumo_ts_t*, vumo_refobj_t, uintptr_t argc, uintptr_t argv[]) {
  request_result(argv) =
      sock_add_stream(mpq_this(), as<vumo_fd_t>(argv[1]), argv[2], as<vumo_fd_chk_msg_f>(argv[3]),
                      user_of(argc, argv, 4, kStreamForwardWords));
}

// {result, fd, addr, addrlen, timeout_ms, max_msg_size, chk_msg, data_f, event_f}
void __cdecl connect_body(const vumo_ts_t*, vumo_refobj_t, uintptr_t argc, uintptr_t argv[]) {
  // The address word is a pointer into the waiting caller's memory, not a copy of the address.
  request_result(argv) =
      sock_connect(mpq_this(), as<vumo_fd_t>(argv[1]), as<const sockaddr*>(argv[2]),
                   as<int>(argv[3]), as<int>(argv[4]), argv[5], as<vumo_fd_chk_msg_f>(argv[6]),
                   user_of(argc, argv, 7, kConnectForwardWords));
}

// {result, fd, backlog, data_f, event_f}
void __cdecl listen_body(const vumo_ts_t*, vumo_refobj_t, uintptr_t argc, uintptr_t argv[]) {
  // No message size is forwarded: sock_listen sets it itself, to the room one accept needs.
  request_result(argv) = sock_listen(mpq_this(), as<vumo_fd_t>(argv[1]), as<int>(argv[2]),
                                     user_of(argc, argv, 3, kListenForwardWords));
}

// The bodies use literal indexes, with event_f as the last fixed word: index 8 for a connect, so
// the caller's words begin at 9. A new fixed word must move the indexes, the sender's array and
// the count together.
static_assert(kConnectForwardWords == 9 && kStreamForwardWords == 6 && kDgramForwardWords == 5 &&
              kListenForwardWords == 5);

// The calling thread's queue, adopted when it runs none; null when that fails.
mpq* here() { return mpq_this_or_adopt(); }

// Runs body on queue qid with words[0] the result slot, words[1..fixed-1] as given and the
// caller's words behind, and waits for it: the body's result, -EINVAL when qid does not
// resolve, -E2BIG when the words do not fit one call, or the call's error.
int forward(vumo_mpq_t qid, const char* name, vumo_argv_f body, uint32_t fixed,
            uintptr_t (&words)[kMaxArgs], const sock_user& u) {
  ThisQueueRef q(mpq_get_this(qid));
  if (!q) return -EINVAL;
  // The limit covers both parts: a stream addition has 6 fixed words, which leaves the caller
  // kMaxArgs - 6.
  if (u.argc + fixed > kMaxArgs) return -E2BIG;
  // Filled in here because the senders set only the fixed words; user_of finds these again from
  // the same `fixed` count.
  for (uint32_t i = 0; i < u.argc; ++i) words[fixed + i] = u.argv[i];
  return mpq_request_on(q.get(), name, body, fixed + u.argc, words);
}

int connect_here(vumo_fd_t fd, const sockaddr* addr, int addrlen, int timeout_ms,
                 size_t max_msg_size, vumo_fd_chk_msg_f chk_msg, const sock_user& u) {
  // The connect needs a queue to own the socket's record, so without one nothing is started.
  mpq* q = here();
  if (!q) return -EPERM;
  return sock_connect(q, fd, addr, addrlen, timeout_ms, max_msg_size, chk_msg, u);
}

int connect_on(vumo_mpq_t qid, vumo_fd_t fd, const sockaddr* addr, int addrlen, int timeout_ms,
               size_t max_msg_size, vumo_fd_chk_msg_f chk_msg, const sock_user& u) {
  // The order is the one connect_body reads. Word 0 is the result slot, and the 32-bit values go
  // through uint32_t so that a negative one is not sign-extended over the whole word.
  uintptr_t words[kMaxArgs] = {0,
                               static_cast<uint32_t>(fd),
                               word(addr),
                               static_cast<uint32_t>(addrlen),
                               static_cast<uint32_t>(timeout_ms),
                               max_msg_size,
                               word(chk_msg),
                               word(u.data_f),
                               word(u.event_f)};
  return forward(qid, kConnectCall, connect_body, kConnectForwardWords, words, u);
}

}  // namespace
}  // namespace vumo

using namespace vumo;

// Declares w, the caller's words of a variadic form, copied first; returns from the export
// with E2BIG or ENOMEM when they cannot be. A macro, as va_start must run in the export.
#define COPY_WORDS_OR_RETURN(w, argc) \
  va_list args;                       \
  va_start(args, argc);               \
  CopiedWords w(argc, args);          \
  va_end(args);                       \
  if (w.error()) return errno_result(w.error())

namespace {
// Borrows the words held by w, so w must outlive the call that uses them. It does in the exports,
// where w is a local of the function that makes the call.
sock_user user(vumo_fd_data_f data_f, vumo_fd_event_f event_f, CopiedWords& w) {
  return {data_f, event_f, static_cast<uint32_t>(w.count()), w.words()};
}
}  // namespace

extern "C" {

// Failure gives kNoFd rather than an errno_result value. The socket is created for overlapped use,
// which the queue's reads and writes depend on.
VUMO_API vumo_fd_t __cdecl vumo_socket(int af, int type, int protocol) {
  return sock_create(af, type, protocol);
}

VUMO_API int __cdecl vumo_bind(vumo_fd_t fd, const struct sockaddr* addr, int addrlen) {
  // A failure is SOCKET_ERROR, with the reason in WSAGetLastError; the same holds for the four
  // wrappers below.
  return bind(static_cast<SOCKET>(fd), addr, addrlen);
}

VUMO_API int __cdecl vumo_getsockname(vumo_fd_t fd, struct sockaddr* addr, int* addrlen) {
  return getsockname(static_cast<SOCKET>(fd), addr, addrlen);
}

VUMO_API int __cdecl vumo_getpeername(vumo_fd_t fd, struct sockaddr* addr, int* addrlen) {
  return getpeername(static_cast<SOCKET>(fd), addr, addrlen);
}

VUMO_API int __cdecl vumo_getsockopt(vumo_fd_t fd, int level, int optname, void* optval,
                                     int* optlen) {
  // Winsock declares option values as char pointers, hence the cast here and in vumo_setsockopt.
  return getsockopt(static_cast<SOCKET>(fd), level, optname, static_cast<char*>(optval), optlen);
}

VUMO_API int __cdecl vumo_setsockopt(vumo_fd_t fd, int level, int optname, const void* optval,
                                     int optlen) {
  return setsockopt(static_cast<SOCKET>(fd), level, optname, static_cast<const char*>(optval),
                    optlen);
}

VUMO_API int __cdecl vumo_mpq_add_dgram_socket(vumo_fd_t fd, size_t max_msg_size,
                                               vumo_fd_data_f data_f, vumo_fd_event_f event_f,
                                               uintptr_t argc, ...) {
  // Runs before here(), so a call whose words cannot be copied returns without adopting a queue
  // for the thread.
  COPY_WORDS_OR_RETURN(w, argc);
  mpq* q = here();
  if (!q) return errno_result(-EPERM);
  // For a valid descriptor, sock_add_dgram also turns off the reports of unreachable ports, so a
  // socket the caller created elsewhere behaves like one from vumo_socket.
  return errno_result(sock_add_dgram(q, fd, max_msg_size, user(data_f, event_f, w)));
}

VUMO_API int __cdecl vumo_mpq_add_dgram_socket_on_q(vumo_mpq_t qid, vumo_fd_t fd,
                                                    size_t max_msg_size, vumo_fd_data_f data_f,
                                                    vumo_fd_event_f event_f, uintptr_t argc, ...) {
  COPY_WORDS_OR_RETURN(w, argc);
  // Word 0 is only a placeholder for the result; the rest follow add_dgram_body's order.
  uintptr_t words[kMaxArgs] = {0, static_cast<uint32_t>(fd), max_msg_size, word(data_f),
                               word(event_f)};
  return errno_result(forward(qid, kAddDgramCall, add_dgram_body, kDgramForwardWords, words,
                              user(data_f, event_f, w)));
}

VUMO_API int __cdecl vumo_mpq_add_stream_socket(vumo_fd_t fd, size_t max_msg_size,
                                                vumo_fd_chk_msg_f chk_msg, vumo_fd_data_f data_f,
                                                vumo_fd_event_f event_f, uintptr_t argc, ...) {
  COPY_WORDS_OR_RETURN(w, argc);
  mpq* q = here();
  if (!q) return errno_result(-EPERM);
  // chk_msg is passed apart from the sock_user, which carries just the two callbacks and the
  // caller's words.
  return errno_result(sock_add_stream(q, fd, max_msg_size, chk_msg, user(data_f, event_f, w)));
}

VUMO_API int __cdecl vumo_mpq_add_stream_socket_on_q(vumo_mpq_t qid, vumo_fd_t fd,
                                                     size_t max_msg_size, vumo_fd_chk_msg_f chk_msg,
                                                     vumo_fd_data_f data_f, vumo_fd_event_f event_f,
                                                     uintptr_t argc, ...) {
  COPY_WORDS_OR_RETURN(w, argc);
  // chk_msg at word 3 moves data_f and event_f to 4 and 5, where add_stream_body looks for them.
  uintptr_t words[kMaxArgs] = {
      0, static_cast<uint32_t>(fd), max_msg_size, word(chk_msg), word(data_f), word(event_f)};
  return errno_result(forward(qid, kAddStreamCall, add_stream_body, kStreamForwardWords, words,
                              user(data_f, event_f, w)));
}

VUMO_API int __cdecl vumo_mpq_connect(vumo_fd_t fd, const struct sockaddr* addr, int addrlen,
                                      int timeout_ms, size_t max_msg_size,
                                      vumo_fd_chk_msg_f chk_msg, vumo_fd_data_f data_f,
                                      vumo_fd_event_f event_f, uintptr_t argc, ...) {
  COPY_WORDS_OR_RETURN(w, argc);
  // sock_connect adds the socket to the queue before it starts the connect. If the start fails,
  // the socket is taken off the queue again but stays open, and closing it is left to the caller.
  return errno_result(
      connect_here(fd, addr, addrlen, timeout_ms, max_msg_size, chk_msg, user(data_f, event_f, w)));
}

VUMO_API int __cdecl vumo_mpq_connect_on_q(vumo_mpq_t qid, vumo_fd_t fd,
                                           const struct sockaddr* addr, int addrlen, int timeout_ms,
                                           size_t max_msg_size, vumo_fd_chk_msg_f chk_msg,
                                           vumo_fd_data_f data_f, vumo_fd_event_f event_f,
                                           uintptr_t argc, ...) {
  COPY_WORDS_OR_RETURN(w, argc);
  // The address is not copied; addr must stay readable until this returns, which is after the body
  // has run.
  return errno_result(connect_on(qid, fd, addr, addrlen, timeout_ms, max_msg_size, chk_msg,
                                 user(data_f, event_f, w)));
}

VUMO_API int __cdecl vumo_mpq_ip_sk_connect(const vumo_ip_sk_t* sk, const vumo_sk_addr_t* addr,
                                            int timeout_ms, size_t max_msg_size,
                                            vumo_fd_chk_msg_f chk_msg, vumo_fd_data_f data_f,
                                            vumo_fd_event_f event_f, uintptr_t argc, ...) {
  COPY_WORDS_OR_RETURN(w, argc);
  vumo_fd_t fd;
  vumo_sk_addr_t to;
  // A result that is no error is the length of the address in `to`; fd and `to` are used only in
  // that case.
  int len = ip_sk_pick(sk, addr, &fd, &to);
  if (is_err(len)) return errno_result(len);
  return errno_result(connect_here(fd, reinterpret_cast<const sockaddr*>(&to), len, timeout_ms,
                                   max_msg_size, chk_msg, user(data_f, event_f, w)));
}

VUMO_API int __cdecl vumo_mpq_ip_sk_connect_on_q(vumo_mpq_t qid, const vumo_ip_sk_t* sk,
                                                 const vumo_sk_addr_t* addr, int timeout_ms,
                                                 size_t max_msg_size, vumo_fd_chk_msg_f chk_msg,
                                                 vumo_fd_data_f data_f, vumo_fd_event_f event_f,
                                                 uintptr_t argc, ...) {
  COPY_WORDS_OR_RETURN(w, argc);
  vumo_fd_t fd;
  vumo_sk_addr_t to;
  int len = ip_sk_pick(sk, addr, &fd, &to);  // with this thread's queue prefix
  if (is_err(len)) return errno_result(len);
  // `to` lives on this stack and is passed by pointer, which works because connect_on returns only
  // once the call has ended.
  return errno_result(connect_on(qid, fd, reinterpret_cast<const sockaddr*>(&to), len, timeout_ms,
                                 max_msg_size, chk_msg, user(data_f, event_f, w)));
}

VUMO_API int __cdecl vumo_mpq_listen(vumo_fd_t fd, int backlog, vumo_fd_data_f data_f,
                                     vumo_fd_event_f event_f, uintptr_t argc, ...) {
  COPY_WORDS_OR_RETURN(w, argc);
  mpq* q = here();
  if (!q) return errno_result(-EPERM);
  // sock_listen makes the system's listen call first and adds the socket to the queue after it, so
  // a refused listen adds nothing.
  return errno_result(sock_listen(q, fd, backlog, user(data_f, event_f, w)));
}

VUMO_API int __cdecl vumo_mpq_listen_on_q(vumo_mpq_t qid, vumo_fd_t fd, int backlog,
                                          vumo_fd_data_f data_f, vumo_fd_event_f event_f,
                                          uintptr_t argc, ...) {
  COPY_WORDS_OR_RETURN(w, argc);
  // The backlog crosses as 32 bits, and listen_body turns it back into an int, so a negative value
  // survives.
  uintptr_t words[kMaxArgs] = {0, static_cast<uint32_t>(fd), static_cast<uint32_t>(backlog),
                               word(data_f), word(event_f)};
  return errno_result(
      forward(qid, kListenCall, listen_body, kListenForwardWords, words, user(data_f, event_f, w)));
}

VUMO_API int __cdecl vumo_send(vumo_fd_t fd, const void* data, size_t len, int flags) {
  // No queue is named or adopted here: the descriptor's record decides where the send runs, and a
  // descriptor without one gives -EBADF. Null data is accepted only with a len of 0.
  return errno_result(sock_send(fd, data, len, flags));
}

VUMO_API int __cdecl vumo_sendto(vumo_fd_t fd, const void* data, size_t len, int flags,
                                 const struct sockaddr* addr, int addrlen) {
  // A destination longer than kSockAddrRoom, or a null one with a nonzero length, is -EINVAL. With
  // addrlen 0 the datagram is sent without a destination, as a connected socket allows.
  return errno_result(sock_sendto(fd, data, len, flags, addr, addrlen));
}

}  // extern "C"
