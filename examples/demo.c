/*
 * vumo demo: a small HTTP service over loopback.
 *
 * A listener thread accepts TCP connections on 127.0.0.1. Each connection's thread feeds
 * what it receives to a vumo HTTP parser; every complete request ("GET /sum?n=K") is handed
 * with a synchronous call to a pool of up to four worker queues, which grows under load and
 * computes the answer (the sum 1..K) on its least-loaded queue; the connection thread writes
 * the response. Client threads send keep-alive and pipelined requests and check every
 * answer. The statistics are a reference object that lives on the main queue "vumo_main":
 * the workers queue their counts to it bound to the object, and a periodic timer there
 * reports progress. The program ends by destroying the object and stopping the main queue.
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

static vumo_mpqp_t workers;
static vumo_ref_t stats_ref;
static SOCKET listener;
static unsigned short port;

/* The statistics object's data, touched only on the main queue's thread. */
struct stats {
  unsigned long long requests, bytes_out;
  vumo_mpq_t worker[WORKERS]; /* the pool's queues in the order they first answered */
  unsigned long long by_worker[WORKERS];
};

static int __cdecl sink(int level, const char *format, va_list args) {
  if (!format) return 0;
  printf("[%d] ", level);
  vprintf(format, args);
  fflush(stdout);
  return 0;
}

/* ---- on the main queue ------------------------------------------------------------ */

static void __cdecl report_progress(void *arg, uintptr_t argc, uintptr_t *argv) {
  (void)argc, (void)argv;
  const struct stats *st = arg;
  vumo_log(6, "progress: %llu requests answered\n", st->requests);
}

/* Runs after everything queued to the main queue before it. */
static void __cdecl barrier(const vumo_ts_t *queued, vumo_refobj_t robj, uintptr_t argc,
                            uintptr_t argv[]) {
  (void)queued, (void)robj, (void)argc, (void)argv;
}

/* Copies the statistics out, under the object's read lock. */
static void __cdecl copy_stats(void *arg, uintptr_t argc, uintptr_t *argv) {
  (void)argc;
  memcpy((void *)argv[0], arg, sizeof(struct stats));
}


/* argv: the worker queue, the response's length. Bound to the statistics object: once it
 * is destroyed, late counts get VUMO_INVALID_REFOBJ and are dropped. */
static void __cdecl count_request(const vumo_ts_t *queued, vumo_refobj_t robj, uintptr_t argc,
                                  uintptr_t argv[]) {
  (void)queued, (void)argc;
  struct stats *st = vumo_refobj_arg(robj);
  if (!st) return;
  st->requests++;
  st->bytes_out += argv[1];
  for (int i = 0; i < WORKERS; ++i) {
    if (st->worker[i] == -1) st->worker[i] = (vumo_mpq_t)argv[0];
    if (st->worker[i] == (vumo_mpq_t)argv[0]) {
      st->by_worker[i]++;
      break;
    }
  }
}

/* Every 250 ms on the main queue while clients run. */
static void __cdecl progress(vumo_timer_t timer, const vumo_ts_t *now, uintptr_t argc,
                             uintptr_t argv[]) {
  (void)timer, (void)now, (void)argc, (void)argv;
  vumo_ref_read(stats_ref, report_progress, 0);
}

/* ---- on a worker queue ------------------------------------------------------------- */

/* argv: the request's n, the response buffer, its size, out: its length. */
static void __cdecl answer(const vumo_ts_t *queued, vumo_refobj_t robj, uintptr_t argc,
                           uintptr_t argv[]) {
  (void)queued, (void)robj, (void)argc;
  unsigned long long n = argv[0], sum = 0;
  for (unsigned long long i = 1; i <= n; ++i) sum += i;
  char body[32];
  int blen = snprintf(body, sizeof body, "%llu", sum);
  int len = snprintf((char *)argv[1], argv[2],
                     "HTTP/1.1 200 OK\r\nContent-Length: %d\r\nContent-Type: text/plain\r\n\r\n%s",
                     blen, body);
  *(int *)argv[3] = len;
  vumo_mpq_queue(vumo_mpq_main(), -1, stats_ref, "count_request", count_request, 2,
                 (uintptr_t)vumo_mpq_this(), (uintptr_t)len);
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
    uintptr_t args[] = {(uintptr_t)n, (uintptr_t)response, sizeof response, (uintptr_t)&len};
    if (vumo_mpqp_call_argv(workers, -1, "answer", answer, 4, args) == -1 ||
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
  static struct stats stats = {0, 0, {-1, -1, -1, -1}, {0}};
  stats_ref = vumo_ref_create(&stats, NULL, 0, 0, 0);
  workers = vumo_mpqp_create(WORKERS, 0, VUMO_THRD_PRI_NORMAL, 1000, -1, "worker", NULL, NULL,
                             NULL);
  vumo_timer_t ticker = vumo_mpq_set_timer_on_q(vumo_mpq_main(), 250, progress, NULL, 0);
  if (stats_ref == -1 || !workers || ticker == -1) return 1;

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
  vumo_log(6, "serving on 127.0.0.1:%u with a pool of up to %d worker queues\n", port, WORKERS);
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

  /* The workers counted asynchronously: once they have ended, every count is queued to the
   * main queue, and a call there runs after them. */
  vumo_mpqp_destroy(workers, 1);
  vumo_mpq_kill_timer(ticker);
  struct stats s;
  vumo_mpq_call(vumo_mpq_main(), -1, "barrier", barrier, 0);
  vumo_ref_read(stats_ref, copy_stats, 1, (uintptr_t)&s);
  vumo_ref_destroy(stats_ref, 1);
  char per_worker[128];
  int at = 0;
  for (int i = 0; i < WORKERS && s.worker[i] != -1; ++i)
    at += snprintf(per_worker + at, sizeof per_worker - at, " %llu", s.by_worker[i]);
  vumo_log(6, "%llu requests answered in %llu ms (%llu bytes); per worker queue:%s\n",
           s.requests, (unsigned long long)ms, s.bytes_out, per_worker);

  int ok = !failed && s.requests == (unsigned long long)CLIENTS * REQUESTS_PER_CLIENT;
  vumo_log(ok ? 6 : 3, "%s\n", ok ? "every answer checked: ok" : "WRONG OR MISSING ANSWERS");
  closesocket(listener);
  vumo_main_exit_wait();
  return ok ? 0 : 1;
}
