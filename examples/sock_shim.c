/*
 * Stand-in for the socket layer (see sock_shim.h). Stream sockets go on queues through
 * vumo_mpq_add_fd with WSARecv/WSASend as their read and write functions; a listening
 * socket is served by a thread of its own that accepts and queues each new connection to
 * the listening queue as the 144-byte accept record; a connect is made blocking (loopback
 * only here), then the socket is added and the connect's success reported as the drained
 * event. Up to two argument words are passed on.
 */
#include <winsock2.h>
#include <windows.h>

#include <errno.h>
#include <stdarg.h>
#include <string.h>

#include "sock_shim.h"

#define SHIM_MAX_ARGS 2

/* Starts one overlapped read for the queue. A count of 0 or more means Winsock finished at once.
   Otherwise the negated error goes back, so a read still in progress (WSA_IO_PENDING, 997) comes
   out as -997, which the queue takes as pending, not failed. */
static int __cdecl stream_read(vumo_fd_t fd, void *buf, size_t len, size_t extra_size,
                               struct _OVERLAPPED *ov, uintptr_t argc, uintptr_t argv[]) {
  (void)extra_size, (void)argc, (void)argv;
  /* The WSABUF may live on the stack because Winsock captures it before returning; buf and ov must
     stay valid until the completion. */
  WSABUF b = {(ULONG)len, buf};
  DWORD n = 0, flags = 0;
  if (WSARecv((SOCKET)fd, &b, 1, &n, &flags, (LPWSAOVERLAPPED)ov, NULL) == 0) return (int)n;
  return -WSAGetLastError();
}

static int __cdecl stream_write(vumo_fd_t fd, const void *buf, size_t len, size_t extra_size,
                                struct _OVERLAPPED *ov, uintptr_t argc, uintptr_t argv[]) {
  (void)extra_size, (void)argc, (void)argv;
  /* The cast only drops const to fit WSABUF; WSASend reads the bytes. */
  WSABUF b = {(ULONG)len, (char *)buf};
  DWORD n = 0;
  if (WSASend((SOCKET)fd, &b, 1, &n, 0, (LPWSAOVERLAPPED)ov, NULL) == 0) return (int)n;
  return -WSAGetLastError();
}

/* Checks the limit before reading, so argv never overflows: argc 3 gives -1 with E2BIG. Callers
   must pass every extra argument as a uintptr_t-sized word and call va_end themselves. */
static int take_args(uintptr_t argc, va_list ap, uintptr_t *argv) {
  if (argc > SHIM_MAX_ARGS) return errno = E2BIG, -1;
  for (uintptr_t i = 0; i < argc; ++i) argv[i] = va_arg(ap, uintptr_t);
  return 0;
}

vumo_fd_t vumo_socket(int af, int type, int protocol) {
  /* The overlapped flag is what lets stream_read and stream_write run asynchronously on this
     socket. */
  SOCKET s = WSASocketA(af, type, protocol, NULL, 0, WSA_FLAG_OVERLAPPED);
  return s == INVALID_SOCKET ? -1 : (vumo_fd_t)s;
}

int vumo_bind(vumo_fd_t fd, const struct sockaddr *addr, int addrlen) {
  return bind((SOCKET)fd, addr, addrlen);
}

int vumo_getsockname(vumo_fd_t fd, struct sockaddr *addr, int *addrlen) {
  return getsockname((SOCKET)fd, addr, addrlen);
}

int vumo_setsockopt(vumo_fd_t fd, int level, int name, const char *value, int len) {
  return setsockopt((SOCKET)fd, level, name, value, len);
}

int vumo_mpq_add_stream_socket(vumo_fd_t fd, size_t max_msg_size, vumo_fd_chk_msg_f chk_msg,
                               vumo_fd_data_f data_f, vumo_fd_event_f event_f, uintptr_t argc,
                               ...) {
  /* Zeroed because both slots are always passed on; with argc 1 the second is a harmless extra
     word. */
  uintptr_t a[SHIM_MAX_ARGS] = {0};
  va_list ap;
  va_start(ap, argc);
  int r = take_args(argc, ap, a);
  va_end(ap);
  if (r) return r;
  return vumo_mpq_add_fd(fd, max_msg_size, stream_read, stream_write, chk_msg, data_f, event_f,
                         argc, a[0], a[1]);
}

/* What a connect or an accept hands to its queue. */
struct shim_note {
  /* Queued as raw bytes and copied, so it holds plain values and needs no cleanup. */
  vumo_fd_data_f data_f;
  vumo_fd_event_f event_f;
  vumo_fd_t fd;
  uintptr_t argc, argv[SHIM_MAX_ARGS];
  unsigned char record[144];
};

static void __cdecl note_connected(const vumo_ts_t *queued, vumo_refobj_t robj, uintptr_t len,
                                   uintptr_t *data) {
  (void)queued, (void)robj, (void)len;
  struct shim_note *n = (struct shim_note *)data;
  /* event_f is optional, so a connect without one ends silently here. */
  if (n->event_f) n->event_f(n->fd, VUMO_FD_DRAINED, n->argc, n->argv);
}

int vumo_mpq_connect_on_q(vumo_mpq_t qid, vumo_fd_t fd, const struct sockaddr *addr,
                          int addrlen, int timeout_ms, size_t max_msg_size,
                          vumo_fd_chk_msg_f chk_msg, vumo_fd_data_f data_f,
                          vumo_fd_event_f event_f, uintptr_t argc, ...) {
  (void)timeout_ms;
  struct shim_note n = {data_f, event_f, fd, argc, {0}, {0}};
  va_list ap;
  va_start(ap, argc);
  int r = take_args(argc, ap, n.argv);
  va_end(ap);
  if (r) return r;
  /* Blocks the calling thread. Connecting before the add means a refused connect leaves fd on no
     queue, with the Winsock code in errno. */
  if (connect((SOCKET)fd, addr, addrlen) != 0) return errno = WSAGetLastError(), -1;
  if (vumo_mpq_add_fd_on_q(qid, fd, max_msg_size, stream_read, stream_write, chk_msg, data_f,
                           event_f, argc, n.argv[0], n.argv[1]) != 0)
    return -1;
  /* Queued after the add, so fd is already on its queue when event_f runs. The note is copied, so
     the local n may go out of scope. */
  return vumo_mpq_queue_data(qid, -1, -1, "shim_connected", note_connected, sizeof n, &n);
}

int vumo_send(vumo_fd_t fd, const void *data, size_t len, int flags) {
  (void)flags;
  return vumo_write(fd, data, len);
}

static void __cdecl note_accepted(const vumo_ts_t *queued, vumo_refobj_t robj, uintptr_t len,
                                  uintptr_t *data) {
  (void)queued, (void)robj, (void)len;
  struct shim_note *n = (struct shim_note *)data;
  /* The record lies in the queued copy and is gone after this call; data_f must take the socket
     out of it. */
  n->data_f(n->record, sizeof n->record, n->argc, n->argv, NULL);
}

/* Owned by vumo_mpq_listen_on_q until the thread starts, then by accept_loop, which frees it. */
struct shim_listener {
  vumo_mpq_t qid;
  struct shim_note note;
};

/* Ends when the listening socket is closed: accept then fails. */
static DWORD WINAPI accept_loop(void *arg) {
  struct shim_listener *l = arg;
  for (;;) {
    struct sockaddr_storage remote;
    int len = sizeof remote;
    /* len is both input and output, so each turn sets it afresh. */
    SOCKET s = accept((SOCKET)l->note.fd, (struct sockaddr *)&remote, &len);
    if (s == INVALID_SOCKET) break;
    struct shim_note n = l->note;
    memset(n.record, 0, sizeof n.record);
    memcpy(n.record, &s, 4);
    /* The 128-byte cap ends the address at offset 136, where its length starts. An IPv4 address of
       16 bytes fills 8 to 23 and the rest stays zero. */
    memcpy(n.record + 8, &remote, (size_t)len < 128 ? (size_t)len : 128);
    memcpy(n.record + 136, &len, 4);
    /* When queuing fails no callback will ever receive the socket, so it is closed here. */
    if (vumo_mpq_queue_data(l->qid, -1, -1, "shim_accepted", note_accepted, sizeof n, &n) != 0)
      closesocket(s);
  }
  vumo_free(l);
  return 0;
}

int vumo_mpq_listen_on_q(vumo_mpq_t qid, vumo_fd_t fd, int backlog, vumo_fd_data_f data_f,
                         vumo_fd_event_f event_f, uintptr_t argc, ...) {
  struct shim_listener *l = vumo_calloc(1, sizeof *l);
  if (!l) return errno = ENOMEM, -1;
  l->qid = qid;
  l->note = (struct shim_note){data_f, event_f, fd, argc, {0}, {0}};
  va_list ap;
  va_start(ap, argc);
  int r = take_args(argc, ap, l->note.argv);
  va_end(ap);
  if (r) return vumo_free(l), r;
  if (listen((SOCKET)fd, backlog) != 0) return vumo_free(l), errno = WSAGetLastError(), -1;
  /* The thread may run at once, so l is complete and the socket already listening by now. */
  HANDLE t = CreateThread(NULL, 0, accept_loop, l, 0, NULL);
  if (!t) return vumo_free(l), errno = ENOMEM, -1;
  /* Drops only the handle; the thread runs on. */
  CloseHandle(t);
  return 0;
}
