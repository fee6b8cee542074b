/* A raw completion-port HTTP/1.1 file server, the HTTP benchmark's baseline:
 *
 *   http_server --port N [--root DIR] [--threads N]
 *
 * serves DIR (default: the current folder) on 127.0.0.1 until killed. One completion port,
 * N worker threads (4) waiting on it, several AcceptEx posted on the listening socket, and
 * per connection one WSARecv or one WSASend in flight: a connection is only ever touched by
 * the thread that took its completion, so it needs no lock. Requests on a kept connection
 * are answered in order, one at a time; each answer opens and reads its file with ReadFile
 * on the worker thread. Every completion goes through the port, as a plain server's does. */
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mswsock.h>
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "site.h"

#define IN_SIZE 16384
#define ACCEPTS 16

enum op { OP_ACCEPT, OP_RECV, OP_SEND };

struct io {
  OVERLAPPED ov; /* first: a completion's OVERLAPPED is its io */
  enum op op;
};

struct conn {
  struct io io;
  SOCKET s;
  struct site_conn req;
  struct site_reply out;
  size_t out_sent;
  int keep;
  size_t in_pos, in_len; /* the bytes received and not yet parsed: in[in_pos, in_len) */
  char in[IN_SIZE];
};

struct acceptor {
  struct io io;
  SOCKET s;
  char addrs[2 * (sizeof(struct sockaddr_in6) + 16)];
};

static HANDLE port;
static SOCKET listener;
static LPFN_ACCEPTEX accept_ex;
static struct acceptor acceptors[ACCEPTS];

static void fail(const char* what) {
  fprintf(stderr, "http_server: %s failed (error %lu)\n", what, (unsigned long)GetLastError());
  exit(1);
}

static void conn_end(struct conn* c) {
  closesocket(c->s);
  free(c->out.buf);
  free(c);
}

static void post_recv(struct conn* c) {
  if (c->in_pos == c->in_len) c->in_pos = c->in_len = 0;
  if (c->in_pos > 0) { /* room at the end for the rest of a request begun */
    memmove(c->in, c->in + c->in_pos, c->in_len - c->in_pos);
    c->in_len -= c->in_pos, c->in_pos = 0;
  }
  if (c->in_len == IN_SIZE) { /* a head larger than the buffer: not served */
    conn_end(c);
    return;
  }
  WSABUF b = {(ULONG)(IN_SIZE - c->in_len), c->in + c->in_len};
  DWORD flags = 0;
  memset(&c->io.ov, 0, sizeof c->io.ov);
  c->io.op = OP_RECV;
  if (WSARecv(c->s, &b, 1, NULL, &flags, &c->io.ov, NULL) != 0 &&
      WSAGetLastError() != WSA_IO_PENDING)
    conn_end(c);
}

static void post_send(struct conn* c) {
  WSABUF b = {(ULONG)(c->out.len - c->out_sent), (char*)c->out.data + c->out_sent};
  memset(&c->io.ov, 0, sizeof c->io.ov);
  c->io.op = OP_SEND;
  if (WSASend(c->s, &b, 1, NULL, 0, &c->io.ov, NULL) != 0 && WSAGetLastError() != WSA_IO_PENDING)
    conn_end(c);
}

/* Parses what was received: answers the next whole request, or reads on. */
static void serve(struct conn* c) {
  long n = site_parse(&c->req, c->in + c->in_pos, c->in_len - c->in_pos);
  int bad = n < 0;
  if (!bad) c->in_pos += (size_t)n;
  if (!bad && !c->req.done) {
    post_recv(c);
    return;
  }
  c->keep = site_answer(&c->req, bad, &c->out);
  if (c->keep < 0) {
    conn_end(c);
    return;
  }
  c->out_sent = 0;
  post_send(c);
}

static void on_sent(struct conn* c, DWORD n) {
  c->out_sent += n;
  if (c->out_sent < c->out.len) {
    post_send(c);
    return;
  }
  free(c->out.buf);
  c->out.buf = NULL;
  if (!c->keep)
    conn_end(c);
  else
    serve(c);
}

static void post_accept(struct acceptor* a) {
  a->s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, NULL, 0, WSA_FLAG_OVERLAPPED);
  if (a->s == INVALID_SOCKET) fail("WSASocket");
  memset(&a->io.ov, 0, sizeof a->io.ov);
  a->io.op = OP_ACCEPT;
  DWORD n;
  if (!accept_ex(listener, a->s, a->addrs, 0, sizeof a->addrs / 2, sizeof a->addrs / 2, &n,
                 &a->io.ov) &&
      WSAGetLastError() != ERROR_IO_PENDING)
    fail("AcceptEx");
}

static void on_accepted(struct acceptor* a, BOOL ok) {
  SOCKET s = a->s;
  post_accept(a);
  struct conn* c = ok ? malloc(sizeof *c) : NULL;
  if (!c ||
      setsockopt(s, SOL_SOCKET, SO_UPDATE_ACCEPT_CONTEXT, (const char*)&listener,
                 sizeof listener) != 0 ||
      !CreateIoCompletionPort((HANDLE)s, port, 0, 0)) {
    free(c);
    closesocket(s);
    return;
  }
  c->s = s;
  c->out.buf = NULL;
  c->in_pos = c->in_len = 0;
  site_conn_init(&c->req);
  post_recv(c);
}

static DWORD WINAPI worker(void* arg) {
  (void)arg;
  for (;;) {
    DWORD n = 0;
    ULONG_PTR key;
    OVERLAPPED* ov = NULL;
    BOOL ok = GetQueuedCompletionStatus(port, &n, &key, &ov, INFINITE);
    if (!ov) fail("GetQueuedCompletionStatus");
    struct io* io = (struct io*)ov;
    switch (io->op) {
      case OP_ACCEPT:
        on_accepted((struct acceptor*)io, ok);
        break;
      case OP_RECV: {
        struct conn* c = (struct conn*)io;
        if (!ok || n == 0) {
          conn_end(c);
        } else {
          c->in_len += n;
          serve(c);
        }
        break;
      }
      case OP_SEND:
        if (!ok)
          conn_end((struct conn*)io);
        else
          on_sent((struct conn*)io, n);
        break;
    }
  }
  return 0;
}

static int threads = 4;

static int own_option(const char* opt, const char* next) {
  if (strcmp(opt, "--threads") != 0 || !next) return 0;
  threads = atoi(next);
  return threads >= 1 && threads <= 64 ? 2 : -1;
}

int main(int argc, char** argv) {
  int port_no =
      site_args(argc, argv, "http_server --port N [--root DIR] [--threads 1-64]", own_option);
  if (port_no < 0) return 2;
  WSADATA wsa;
  if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) fail("WSAStartup");
  port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, NULL, 0, (DWORD)threads);
  if (!port) fail("CreateIoCompletionPort");
  listener = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, NULL, 0, WSA_FLAG_OVERLAPPED);
  if (listener == INVALID_SOCKET) fail("WSASocket");
  struct sockaddr_in sa = {0};
  sa.sin_family = AF_INET;
  sa.sin_port = htons((u_short)port_no);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listener, (struct sockaddr*)&sa, sizeof sa) != 0) fail("bind");
  if (listen(listener, SOMAXCONN) != 0) fail("listen");
  if (!CreateIoCompletionPort((HANDLE)listener, port, 0, 0)) fail("CreateIoCompletionPort");
  GUID guid = WSAID_ACCEPTEX;
  DWORD n;
  if (WSAIoctl(listener, SIO_GET_EXTENSION_FUNCTION_POINTER, &guid, sizeof guid, &accept_ex,
               sizeof accept_ex, &n, NULL, NULL) != 0)
    fail("WSAIoctl(AcceptEx)");
  for (int i = 0; i < ACCEPTS; ++i) post_accept(&acceptors[i]);
  printf("http_server: serving on http://127.0.0.1:%d/ with %d threads\n", port_no, threads);
  fflush(stdout);
  for (int i = 1; i < threads; ++i)
    if (!CreateThread(NULL, 0, worker, NULL, 0, NULL)) fail("CreateThread");
  worker(NULL);
  return 0;
}
