/*
 * vumo demo: a small HTTP service over loopback.
 *
 * A listener thread accepts TCP connections on 127.0.0.1. Each connection's thread feeds
 * what it receives to a vumo HTTP parser; every complete request ("GET /sum?n=K") is handed
 * to one of four worker queues with a synchronous cross-queue call, which computes the
 * answer (the sum 1..K) and reports to a statistics queue, and the connection thread writes
 * the response. Client threads send keep-alive and pipelined requests and check every
 * answer. The main queue "vumo_main" runs the statistics; the program ends by stopping it.
 */
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vumo.h>

#define WORKERS 4
#define CLIENTS 6
#define REQUESTS_PER_CLIENT 200
#define PIPELINE 4

static vumo_mpq_t workers[WORKERS];
static volatile LONG next_worker;
static SOCKET listener;
static unsigned short port;

/* Statistics, touched only on the main queue's thread. */
static struct {
  unsigned long long requests, bytes_out;
  unsigned long long by_worker[WORKERS];
} stats;

static int __cdecl sink(int level, const char *format, va_list args) {
  if (!format) return 0;
  printf("[%d] ", level);
  vprintf(format, args);
  fflush(stdout);
  return 0;
}

/* ---- on the statistics queue ------------------------------------------------------- */

static void __cdecl count_request(const vumo_ts_t *queued, vumo_refobj_t robj, uintptr_t argc,
                                  uintptr_t argv[]) {
  (void)queued, (void)robj, (void)argc;
  stats.requests++;
  stats.by_worker[argv[0]]++;
  stats.bytes_out += argv[1];
}

static void __cdecl report(const vumo_ts_t *queued, vumo_refobj_t robj, uintptr_t argc,
                           uintptr_t argv[]) {
  (void)queued, (void)robj, (void)argc;
  unsigned long long *out = (unsigned long long *)argv[0];
  out[0] = stats.requests;
  out[1] = stats.bytes_out;
  for (int i = 0; i < WORKERS; ++i) out[2 + i] = stats.by_worker[i];
}

/* ---- on a worker queue ------------------------------------------------------------- */

/* argv: worker index, the request's n, the response buffer, its size, out: its length. */
static void __cdecl answer(const vumo_ts_t *queued, vumo_refobj_t robj, uintptr_t argc,
                           uintptr_t argv[]) {
  (void)queued, (void)robj, (void)argc;
  unsigned long long n = argv[1], sum = 0;
  for (unsigned long long i = 1; i <= n; ++i) sum += i;
  char body[32];
  int blen = snprintf(body, sizeof body, "%llu", sum);
  int len = snprintf((char *)argv[2], argv[3],
                     "HTTP/1.1 200 OK\r\nContent-Length: %d\r\nContent-Type: text/plain\r\n\r\n%s",
                     blen, body);
  *(int *)argv[4] = len;
  vumo_mpq_queue(vumo_mpq_main(), -1, -1, "count_request", count_request, 2, argv[0],
                 (uintptr_t)len);
}

/* ---- a connection of the server ---------------------------------------------------- */

struct conn {
  SOCKET s;
  char url[256];
  size_t url_len;
  int failed;
};

static void __cdecl on_request_event(vumo_http_parser_t p, int event, ...) {
  struct conn *c = vumo_http_parser_arg(p);
  va_list ap;
  va_start(ap, event);
  if (event == VUMO_HTTP_ON_MESSAGE_BEGIN) {
    c->url_len = 0;
  } else if (event == VUMO_HTTP_ON_URL) {
    const char *piece = va_arg(ap, const char *);
    size_t n = strlen(piece);
    if (c->url_len + n < sizeof c->url) {
      memcpy(c->url + c->url_len, piece, n + 1);
      c->url_len += n;
    }
  } else if (event == VUMO_HTTP_ON_MESSAGE_COMPLETE) {
    char response[256];
    int len = 0;
    unsigned long long n = strncmp(c->url, "/sum?n=", 7) == 0 ? strtoull(c->url + 7, 0, 10) : 0;
    int w = (int)(InterlockedIncrement(&next_worker) % WORKERS);
    uintptr_t args[] = {(uintptr_t)w, (uintptr_t)n, (uintptr_t)response, sizeof response,
                        (uintptr_t)&len};
    if (vumo_mpq_call_argv(workers[w], -1, "answer", answer, 5, args) != 0 ||
        send(c->s, response, len, 0) != len)
      c->failed = 1;
    vumo_http_parser_reset(p); /* the next pipelined request arrives whole */
  } else if (event < VUMO_HTTP_ON_MESSAGE_BEGIN) {
    vumo_log(3, "demo: bad request: %s\n", vumo_http_parser_errno_name(event));
    c->failed = 1;
  }
  va_end(ap);
}

static DWORD WINAPI serve(void *arg) {
  struct conn c = {(SOCKET)(uintptr_t)arg, "", 0, 0};
  vumo_http_parser_t p = vumo_http_parser_create(on_request_event, &c);
  char buf[4096];
  int n;
  while (!c.failed && (n = recv(c.s, buf, sizeof buf, 0)) > 0)
    if (vumo_http_parser_execute(p, buf, (size_t)n) < 0) break;
  vumo_http_parser_destroy(p);
  closesocket(c.s);
  return 0;
}

static DWORD WINAPI listen_loop(void *arg) {
  (void)arg;
  SOCKET s;
  while ((s = accept(listener, NULL, NULL)) != INVALID_SOCKET)
    CloseHandle(CreateThread(NULL, 0, serve, (void *)(uintptr_t)s, 0, NULL));
  return 0;
}

/* ---- a client ---------------------------------------------------------------------- */

/* The answers to one batch of pipelined requests, in order. */
struct replies {
  int count;
  struct {
    int status;
    char body[32];
    size_t body_len;
  } r[PIPELINE];
};

static void __cdecl on_response_event(vumo_http_parser_t p, int event, ...) {
  struct replies *rs = vumo_http_parser_arg(p);
  va_list ap;
  va_start(ap, event);
  if (rs->count < PIPELINE) {
    if (event == VUMO_HTTP_ON_HEADERS_COMPLETE) {
      rs->r[rs->count].status = vumo_http_parser_status(p);
    } else if (event == VUMO_HTTP_ON_BODY) {
      const char *at = va_arg(ap, const char *);
      size_t len = va_arg(ap, size_t), *have = &rs->r[rs->count].body_len;
      if (*have + len < sizeof rs->r[0].body) {
        memcpy(rs->r[rs->count].body + *have, at, len);
        *have += len;
      }
    } else if (event == VUMO_HTTP_ON_MESSAGE_COMPLETE) {
      rs->count++;
      vumo_http_parser_reset(p); /* the next response in the same bytes arrives whole */
    }
  }
  va_end(ap);
}

/* Sends REQUESTS_PER_CLIENT requests, PIPELINE at a time, and checks every answer. */
static DWORD WINAPI client(void *arg) {
  unsigned seed = (unsigned)(uintptr_t)arg * 2654435761u;
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  struct sockaddr_in a = {0};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, (struct sockaddr *)&a, sizeof a) != 0) return 1;

  struct replies rs;
  vumo_http_parser_t p = vumo_http_parser_create(on_response_event, &rs);
  int wrong = 0;
  for (int sent = 0; sent < REQUESTS_PER_CLIENT && !wrong; sent += PIPELINE) {
    unsigned long long n[PIPELINE];
    char req[PIPELINE * 96];
    int len = 0;
    for (int i = 0; i < PIPELINE; ++i) {
      seed = seed * 1103515245u + 12345u;
      n[i] = seed % 100000;
      len += snprintf(req + len, sizeof req - len,
                      "GET /sum?n=%llu HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", n[i]);
    }
    if (send(s, req, len, 0) != len) return 1;
    memset(&rs, 0, sizeof rs);
    while (rs.count < PIPELINE) {
      char buf[2048];
      int got = recv(s, buf, sizeof buf, 0);
      if (got <= 0 || vumo_http_parser_execute(p, buf, (size_t)got) < 0) return 1;
    }
    for (int i = 0; i < PIPELINE; ++i) {
      char expect[32];
      snprintf(expect, sizeof expect, "%llu", n[i] * (n[i] + 1) / 2);
      rs.r[i].body[rs.r[i].body_len] = 0;
      if (rs.r[i].status != 200 || strcmp(rs.r[i].body, expect) != 0) wrong++;
    }
  }
  vumo_http_parser_destroy(p);
  closesocket(s);
  return wrong ? 2 : 0;
}

/* ---- main -------------------------------------------------------------------------- */

int main(void) {
  vumo_set_vlog_func(sink);
  vumo_set_log_level(7);

  char os[64], uuid[33];
  vumo_os_version(os, sizeof os);
  vumo_get_uuid(uuid, sizeof uuid);
  vumo_log(6, "vumo %s (%s) on %s, %d processors; run %s\n", vumo_get_git_branch(),
           vumo_get_git_commit(), os, vumo_processors_count(), uuid);

  if (vumo_main_start(VUMO_THRD_PRI_NORMAL, NULL, NULL, NULL) != 0) return 1;
  for (int i = 0; i < WORKERS; ++i) {
    char name[16];
    snprintf(name, sizeof name, "worker.%d", i);
    workers[i] = vumo_mpq_create(VUMO_THRD_PRI_NORMAL, 1000, name, NULL, NULL, NULL);
    if (workers[i] == -1) return 1;
  }

  WSADATA wsa;
  WSAStartup(MAKEWORD(2, 2), &wsa);
  listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  struct sockaddr_in a = {0};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int alen = sizeof a;
  if (bind(listener, (struct sockaddr *)&a, sizeof a) != 0 || listen(listener, 64) != 0 ||
      getsockname(listener, (struct sockaddr *)&a, &alen) != 0)
    return 1;
  port = ntohs(a.sin_port);
  vumo_log(6, "serving on 127.0.0.1:%u with %d worker queues\n", port, WORKERS);
  CloseHandle(CreateThread(NULL, 0, listen_loop, NULL, 0, NULL));

  vumo_ts_t t0 = vumo_tick_now();
  HANDLE clients[CLIENTS];
  for (int i = 0; i < CLIENTS; ++i)
    clients[i] = CreateThread(NULL, 0, client, (void *)(uintptr_t)(i + 1), 0, NULL);
  WaitForMultipleObjects(CLIENTS, clients, TRUE, INFINITE);
  int failed = 0;
  for (int i = 0; i < CLIENTS; ++i) {
    DWORD code = 1;
    GetExitCodeThread(clients[i], &code);
    failed += code != 0;
  }
  vumo_ts_t ms = vumo_tick_now() - t0;

  /* The workers reported asynchronously: ask the statistics queue after they are done. */
  for (int i = 0; i < WORKERS; ++i) vumo_mpq_destroy_wait(workers[i]);
  unsigned long long s[2 + WORKERS];
  vumo_mpq_call(vumo_mpq_main(), -1, "report", report, 1, (uintptr_t)s);
  char per_worker[128];
  int at = 0;
  for (int i = 0; i < WORKERS; ++i)
    at += snprintf(per_worker + at, sizeof per_worker - at, " %llu", s[2 + i]);
  vumo_log(6, "%llu requests answered in %llu ms (%llu bytes); per worker:%s\n", s[0],
           (unsigned long long)ms, s[1], per_worker);

  int ok = !failed && s[0] == (unsigned long long)CLIENTS * REQUESTS_PER_CLIENT;
  vumo_log(ok ? 6 : 3, "%s\n", ok ? "every answer checked: ok" : "WRONG OR MISSING ANSWERS");
  closesocket(listener);
  vumo_main_exit_wait();
  return ok ? 0 : 1;
}
