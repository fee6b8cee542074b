/*
 * The self-test's clients. The generator's connections live on their own I/O queues
 * "gen.<n>" and run one request at a time each, checking every answer against what it must
 * be. The probes use plain blocking sockets, a client independent of the library.
 */
#include <stdlib.h>
#include <string.h>

#include "demo.h"

/* What a client asks for and what it must get back. */
struct check {
  const char* request; /* the request line's method and target */
  const char* file;    /* the file whose bytes the body must be, or NULL */
  int status;
  char* body; /* expected body, loaded or made at start */
  size_t body_len;
  int skip; /* a file too large for the generator */
};

/* Each client walks this table in order, wrapping at the end, so a new entry joins the load by
   being added here. An entry with a file gets that file's bytes as its expected body; one without
   gets the error body for its status. */
static struct check checks[] = {
    {"GET /", "index.html", 200},           {"GET /index.html", "index.html", 200},
    {"GET /style.css", "style.css", 200},   {"GET /about.txt", "about.txt", 200},
    {"GET /docs/", "docs/index.html", 200}, {"GET /index.html?x=1", "index.html", 200},
    {"GET /missing.html", NULL, 404},       {"GET /docs/../about.txt", NULL, 400},
    {"GET /%2e%2e/demo.exe", NULL, 400},    {"GET /..%5c..%5cwin.ini", NULL, 400},
    {"GET /C:/windows/win.ini", NULL, 400}, {"GET /nul", NULL, 400},
    {"DELETE /index.html", NULL, 405},
};
#define NCHECKS (sizeof checks / sizeof checks[0])

/* Must finish before start_clients: the clients then read checks from several queue threads
   without a lock. Returns -1 when the buffer for an expected error body cannot be allocated. */
int load_checks(void) {
  for (size_t i = 0; i < NCHECKS; ++i) {
    struct check* k = &checks[i];
    char path[MAX_PATH * 2];
    if (k->file) {
      snprintf(path, sizeof path, "%s/%s", root_dir, k->file);
      vumo_fd_t f = vumo_file_open(path, 0);
      long size = f < 0 ? -1 : vumo_file_size(f);
      /* The extra byte keeps the allocation from being of size zero when the file is empty. */
      k->body = size >= 0 ? vumo_malloc((size_t)size + 1) : NULL;
      int n = k->body ? vumo_file_read(f, k->body, (size_t)size) : -1;
      if (f >= 0) vumo_file_close(f);
      /* frame_response takes head and body as one message of at most CLIENT_MAX_MSG bytes, so the
         body may have what is left after MAX_HEAD is set aside for the head. */
      if (n == size && size > CLIENT_MAX_MSG - MAX_HEAD) { /* too large to check: left out */
        printf("note: %s is too large for the generator's checks, left out\n", k->file);
        k->skip = 1;
      }
      if (n != size) { /* a root without the sample files: they are all missing */
        vumo_free(k->body);
        k->file = NULL, k->status = 404;
      } else {
        k->body_len = (size_t)size;
        continue;
      }
    }
    /* The expected error text comes from error_body itself, so a change of its wording needs no
       change in the table. */
    k->body = vumo_malloc(256);
    if (!k->body) return -1;
    k->body_len = (size_t)error_body(k->body, 256, k->status);
  }
  return 0;
}

/* Set up by start_clients, then touched on the queue the socket is connected on, which is why the
   fields are plain. load_figures reads them once those queues have been destroyed. */
struct client {
  vumo_fd_t fd;
  int idx;
  struct qslot* q;
  vumo_http_parser_t parser;
  /* NULL until the first request; client_event takes that to mean the connection has just been
     made. */
  const struct check* cur;
  unsigned seq;
  vumo_ts_t sent_us;
  int status, complete, body_bad;
  size_t body_len;
  int finished;
  uint32_t* lat; /* microseconds per answered request */
  size_t nlat, caplat;
  uint64_t ok, bad, bytes_in;
};
static struct client clients[MAX_CONNECTIONS];
/* Atomics, because clients on several queues change them while the main queue's progress line and
   selftest_main read them. answered counts responses whether right or wrong. */
volatile vumo_atomic_t answered, failed_checks, clients_left;
vumo_event_t clients_done;

/* Runs inside vumo_http_parser_execute, called by client_data. It just records what it saw in the
   client; client_data judges it afterwards. The extra arguments are read for the body event alone. */
static void __cdecl on_response(vumo_http_parser_t p, int event, ...) {
  struct client* c = vumo_http_parser_arg(p);
  va_list ap;
  va_start(ap, event);
  if (event == VUMO_HTTP_ON_HEADERS_COMPLETE) {
    c->status = vumo_http_parser_status(p);
  } else if (event == VUMO_HTTP_ON_BODY) {
    const char* at = va_arg(ap, const char*);
    size_t len = va_arg(ap, size_t);
    /* The length is tested first so that memcmp stays within the expected body. With 100 bytes
       expected and 90 seen, a piece of 20 gives 110 > 100 and is marked bad without a comparison. */
    if (c->body_len + len > c->cur->body_len || memcmp(c->cur->body + c->body_len, at, len) != 0)
      c->body_bad = 1;
    c->body_len += len;
  } else if (event == VUMO_HTTP_ON_MESSAGE_COMPLETE) {
    c->complete = 1;
  }
  va_end(ap);
}

/* May be reached more than once for a client; the flag makes the close and the countdown happen
   once. A second countdown would set clients_done while other connections are still running. */
static void client_finish(struct client* c) {
  if (c->finished) return;
  c->finished = 1;
  vumo_close(c->fd);
  if (vumo_atomic_dec_and_test(&clients_left)) vumo_event_set(clients_done);
}

/* Counts the failure but leaves the connection open, so after a wrong answer the client can go on;
   callers that cannot continue call client_finish next. The first three failures of a connection
   are printed, the rest just counted. */
static void client_fail(struct client* c, const char* what) {
  c->bad++;
  vumo_atomic_inc(&failed_checks);
  if (c->bad <= 3)
    fprintf(stderr, "\ndemo: connection %d: %s (request \"%s\")\n", c->idx, what,
            c->cur ? c->cur->request : "none");
}

/* The stop flag is looked at between requests, so a request already sent still gets its answer
   checked before the connection is closed. */
static void client_send(struct client* c) {
  if (vumo_atomic_read(&stopping)) {
    client_finish(c);
    return;
  }
  /* Starting at idx spreads the connections over the table. With its 13 entries, connection 2
     begins at entry 2 and connection 15 also at 15 % 13 = 2; after entry 12 comes entry 0. */
  do c->cur = &checks[(c->seq++ + (unsigned)c->idx) % NCHECKS];
  while (c->cur->skip); /* the error cases never are */
  char req[256];
  /* n is the length snprintf wanted, not what it stored, so a longer target added to checks must
     still fit req with the fixed headers. */
  int n =
      snprintf(req, sizeof req, "%s HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: vumo-demo\r\n\r\n",
               c->cur->request);
  /* Cleared before sending: on_response uses body_len as its offset into the expected body, so a
     leftover value would make the next answer look wrong. */
  c->status = 0, c->complete = 0, c->body_bad = 0, c->body_len = 0;
  c->sent_us = vumo_tick_us();
  /* The request has to be taken whole; a short count is treated as a failure, as there is no code
     to send the rest. */
  if (vumo_send(c->fd, req, (size_t)n, 0) != n) {
    client_fail(c, "send failed");
    client_finish(c);
  }
}

/* Responses always carry a length: one that cannot be framed fails the connection. */
static int __cdecl frame_response(const void* data, size_t len, uintptr_t argc, uintptr_t argv[]) {
  (void)argc, (void)argv;
  return frame_message(data, len, CLIENT_MAX_MSG, 0);
}

/* Gets one framed response per call, judges it and sends the next request, which keeps the
   connection's single-request loop going. A length of 0 means the server closed. */
static void __cdecl client_data(void* data, size_t len, uintptr_t argc, uintptr_t argv[],
                                void* extra) {
  (void)argc, (void)extra;
  struct client* c = (struct client*)argv[0];
  sample_costs(c->q);
  if (c->finished) return;
  if (len == 0) {
    client_fail(c, "the server closed the connection");
    client_finish(c);
    return;
  }
  /* Taken before parsing and comparing, so the latency leaves out the cost of the check. */
  uint64_t us = vumo_tick_us() - c->sent_us;
  /* Room grows 4096, 8192, 16384 and so on. If realloc fails the old array is kept and this sample
     is dropped below; the response is still checked and counted. */
  if (c->nlat == c->caplat) {
    size_t cap = c->caplat ? c->caplat * 2 : 4096;
    uint32_t* l = vumo_realloc(c->lat, cap * sizeof *l);
    if (l) c->lat = l, c->caplat = cap;
  }
  /* Clamped to 32 bits, which is about 71 minutes in microseconds. */
  if (c->nlat < c->caplat) c->lat[c->nlat++] = us > 0xFFFFFFFFu ? 0xFFFFFFFFu : (uint32_t)us;
  c->bytes_in += len;
  int parsed = vumo_http_parser_execute(c->parser, data, len);
  /* The verdict below rests on what on_response copied into the client, so the parser can be made
     ready for the next response first. */
  vumo_http_parser_reset(c->parser);
  /* One response adds one to either ok or bad, by the first test that fails. The length comparison
     catches a body cut short: 60 correct bytes of 100 leave body_bad at 0. */
  if (parsed < 0 || !c->complete)
    client_fail(c, "unparsable response");
  else if (c->status != c->cur->status)
    client_fail(c, "wrong status");
  else if (c->body_bad || c->body_len != c->cur->body_len)
    client_fail(c, "wrong body");
  else
    c->ok++;
  vumo_atomic_inc(&answered);
  client_send(c);
}

/* The first event that is not an error starts the request loop; later ones find cur set and do
   nothing. */
static void __cdecl client_event(vumo_fd_t fd, int event, uintptr_t argc, uintptr_t argv[]) {
  (void)fd, (void)argc;
  struct client* c = (struct client*)argv[0];
  if (c->finished) return;
  if (event < 0) {
    client_fail(c, "connection failed");
    client_finish(c);
  } else if (!c->cur) {
    client_send(c); /* connected */
  }
}

int start_clients(void) {
  /* Set to the full number before the first connect. Counting up in the loop could let an early
     connection finish and bring the count to zero while others are still to be made. */
  vumo_atomic_set(&clients_left, opt.connections);
  for (int i = 0; i < opt.connections; ++i) {
    struct client* c = &clients[i];
    c->idx = i;
    c->q = &gen_slot[i % GEN_QUEUES];
    c->parser = vumo_http_parser_create(on_response, c);
    /* every fourth connection over IPv6 when the server listens there */
    int v6 = listeners[1] != -1 && i % 4 == 3;
    vumo_sk_addr_t a;
    vumo_ip_sk_addr_from_string(&a, v6 ? "::1" : "127.0.0.1", (unsigned short)port);
    c->fd = vumo_socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, IPPROTO_TCP);
    /* The callbacks may run on the queue's thread as soon as this is called, so idx, q, parser and
       fd are filled in before. They get the client back as argv[0]. */
    if (!c->parser || c->fd == -1 ||
        vumo_mpq_connect_on_q(c->q->qid, c->fd, (const struct sockaddr*)&a, vumo_sk_addr_len(&a),
                              5000, CLIENT_MAX_MSG, frame_response, client_data, client_event, 1,
                              (uintptr_t)c) != 0) {
      fprintf(stderr, "demo: connection %d could not be made (errno %d)\n", i, errno);
      c->finished = 1;
      /* Does the countdown that client_finish would have done, so the wait for clients_done is not
         held up by a connection that never started. */
      vumo_atomic_inc(&failed_checks);
      if (vumo_atomic_dec_and_test(&clients_left)) vumo_event_set(clients_done);
    }
  }
  return 0;
}

/* ---- probes: single exchanges over blocking sockets ------------------------------------ */

int probes_run, probes_failed;

/* Sends req on a new connection and reads until the server closes it or timeout_ms of
 * silence; the bytes in out. Returns the byte count, or -1; *closed says whether the server
 * closed the connection. */
static int exchange(const char* req, char* out, int size, int timeout_ms, int* closed,
                    SOCKET* keep) {
  SOCKET s = keep && *keep != INVALID_SOCKET ? *keep : socket(AF_INET, SOCK_STREAM, 0);
  if (s == INVALID_SOCKET) return -1;
  DWORD t = (DWORD)timeout_ms;
  /* The limit applies to each recv, not to the whole exchange: a server that keeps sending can
     take longer than timeout_ms. */
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, (const char*)&t, sizeof t);
  if (!keep || *keep == INVALID_SOCKET) {
    struct sockaddr_in a = {0};
    a.sin_family = AF_INET, a.sin_port = htons((unsigned short)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, (struct sockaddr*)&a, sizeof a) != 0) return closesocket(s), -1;
  }
  int len = (int)strlen(req), got = 0;
  /* An empty req sends nothing and goes straight to waiting, which is how the idle probe works. */
  if (len && send(s, req, len, 0) != len) return closesocket(s), -1;
  *closed = 0;
  while (got < size - 1) {
    int n = recv(s, out + got, size - 1 - got, 0);
    /* Just an orderly close counts as closed; a timeout or an error returns a negative number and
       leaves the flag at 0. */
    if (n == 0) *closed = 1;
    if (n <= 0) break;
    got += n;
    /* with a kept connection, one whole response is enough */
    if (keep && head_end(out, (size_t)got)) {
      /* With a head of 120 bytes and a content length of 30, reading stops at 150 instead of
         waiting for the timeout. */
      size_t h = head_end(out, (size_t)got);
      if ((size_t)got >= h + (size_t)content_length(out, h)) break;
    }
  }
  out[got] = 0;
  if (keep && !*closed)
    *keep = s;
  else
    closesocket(s), keep ? * keep = INVALID_SOCKET : 0;
  return got;
}

static void probe(const char* what, int ok) {
  probes_run++;
  if (!ok) probes_failed++;
  printf("  %-58s %s\n", what, ok ? "ok" : "FAILED");
}

/* what must not be empty, or p would stay in place and the loop would not end. */
static int count_of(const char* s, const char* what) {
  int n = 0;
  for (const char* p = s; (p = strstr(p, what)); p += strlen(what)) n++;
  return n;
}

void run_probes(void) {
  char out[16384];
  int closed;
  printf("probes:\n");
  SOCKET k = INVALID_SOCKET;
  exchange("GET /about.txt HTTP/1.1\r\nHost: x\r\n\r\n", out, sizeof out, 2000, &closed, &k);
  /* k is still valid only if the server left the connection open. Without this test the second
     exchange would quietly connect anew and the probe would prove nothing. */
  int first = strncmp(out, "HTTP/1.1 200 ", 13) == 0 && k != INVALID_SOCKET;
  exchange("GET /style.css HTTP/1.1\r\nHost: x\r\n\r\n", out, sizeof out, 2000, &closed, &k);
  probe("keep-alive: two requests on one connection",
        first && strncmp(out, "HTTP/1.1 200 ", 13) == 0);
  if (k != INVALID_SOCKET) closesocket(k);

  exchange(
      "GET /about.txt HTTP/1.1\r\nHost: x\r\n\r\nGET /missing HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
      out, sizeof out, 3000, &closed, NULL);
  /* Starting at out + 1 passes over the first status line. Bodies are searched too, so about.txt
     must not contain this text. */
  char *second = strstr(out + 1, "HTTP/1.1 "),
       *third = second ? strstr(second + 1, "HTTP/1.1 ") : NULL;
  probe("pipelined requests answered in order, then closed",
        closed && count_of(out, "Server: vumo-demo") == 3 &&
            strncmp(out, "HTTP/1.1 200", 12) == 0 && strncmp(second, "HTTP/1.1 404", 12) == 0 &&
            strncmp(third, "HTTP/1.1 200", 12) == 0);

  exchange("GET /about.txt HTTP/1.0\r\n\r\n", out, sizeof out, 3000, &closed, NULL);
  probe("HTTP/1.0 without keep-alive: answer, then close",
        closed && strncmp(out, "HTTP/1.1 200 ", 13) == 0);

  exchange("HEAD /index.html HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", out, sizeof out,
           3000, &closed, NULL);
  char* body = strstr(out, "\r\n\r\n");
  probe("HEAD: the head of a GET, no body", strncmp(out, "HTTP/1.1 200 ", 13) == 0 && body &&
                                                body[4] == 0 && strstr(out, "Content-Length: ") &&
                                                !strstr(out, "Content-Length: 0\r"));

  exchange("THIS IS NOT HTTP\r\n\r\n", out, sizeof out, 3000, &closed, NULL);
  probe("malformed request: 400, then close", closed && strncmp(out, "HTTP/1.1 400 ", 13) == 0);

  /* If the server left the five body bytes unread, the next request would begin with "helloGET"
     and not get its 200. */
  exchange(
      "POST /index.html HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"
      "GET /about.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
      out, sizeof out, 3000, &closed, NULL);
  second = strstr(out + 1, "HTTP/1.1 ");
  probe("POST with a body: 405 with Allow, and the next request still served",
        strncmp(out, "HTTP/1.1 405 ", 13) == 0 && strstr(out, "Allow: GET, HEAD") && second &&
            strncmp(second, "HTTP/1.1 200 ", 13) == 0);

  static const char* const refused[] = {"/../demo.c", "/docs/../../x",     "/%2E%2E/x", "/a%5cb",
                                        "/C:/x",      "//etc/passwd",      "/docs/.",   "/CON",
                                        "/aux.txt",   "/index.html%00.txt"};
  /* A failure does not end the loop, so each form that was let through is reported. The count in
     the probe's text is written by hand and must follow the list. */
  int all = 1;
  for (size_t i = 0; i < sizeof refused / sizeof refused[0]; ++i) {
    char req[256];
    snprintf(req, sizeof req, "GET %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
             refused[i]);
    exchange(req, out, sizeof out, 3000, &closed, NULL);
    if (strncmp(out, "HTTP/1.1 400 ", 13) != 0) {
      all = 0;
      fprintf(stderr, "demo: %s was not refused: %.40s\n", refused[i], out);
    }
  }
  probe("paths outside the folder refused with 400 (10 forms)", all);

  exchange("GET /docs HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", out, sizeof out, 3000,
           &closed, NULL);
  probe("a folder without its slash: 301 to the slash form",
        strncmp(out, "HTTP/1.1 301 ", 13) == 0 && strstr(out, "\r\nLocation: /docs/\r\n"));

  exchange("GET /about.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", out, sizeof out, 3000,
           &closed, NULL);
  char etag[64] = "", req[512];
  const char* e = strstr(out, "\r\nETag: ");
  /* The offset 8 is the length of the searched text, line break included. The value is kept with
     its quotes, up to the CR or 63 characters. */
  if (e) sscanf(e + 8, "%63[^\r]", etag);
  snprintf(req, sizeof req,
           "GET /about.txt HTTP/1.1\r\nHost: x\r\nIf-None-Match: %s\r\nConnection: close\r\n\r\n",
           etag);
  exchange(req, out, sizeof out, 3000, &closed, NULL);
  probe("If-None-Match with the file's ETag: 304",
        etag[0] && strncmp(out, "HTTP/1.1 304 ", 13) == 0);

  exchange("GET /about.txt HTTP/1.1\r\nHost: x\r\nRange: bytes=0-3\r\nConnection: close\r\n\r\n",
           out, sizeof out, 3000, &closed, NULL);
  body = strstr(out, "\r\n\r\n");
  probe("a range: 206 with those bytes", strncmp(out, "HTTP/1.1 206 ", 13) == 0 && body &&
                                             strlen(body + 4) == 4 &&
                                             strstr(out, "\r\nContent-Range: bytes 0-3/"));

  vumo_ts_t t0 = vumo_tick_now();
  /* Waits longer than the server's timer, so the close should come first: 1500 ms idle gives a
     timeout of 4500 ms. */
  exchange("", out, sizeof out, opt.idle_ms + 3000, &closed, NULL);
  vumo_ts_t waited = vumo_tick_now() - t0;
  char what[80];
  snprintf(what, sizeof what, "idle connection closed by its timer (after %u ms)",
           (unsigned)waited);
  /* Allows the timer to be 50 ms early: for 1500 ms, a close after 1460 passes and one after 1440
     fails. */
  probe(what, closed && out[0] == 0 && waited + 50 >= (vumo_ts_t)opt.idle_ms);
}

/* Compares instead of subtracting, because a difference of two 32-bit unsigned values may not fit
   an int. */
static int cmp_u32(const void* a, const void* b) {
  uint32_t x = *(const uint32_t*)a, y = *(const uint32_t*)b;
  return x < y ? -1 : x > y;
}

/* Call once, after the generator's queues have ended: it reads the clients without a lock and adds
   to gen_slot. The caller gets the sorted array, or NULL with a count of 0 if memory ran out; the
   other totals hold either way. */
void load_figures(uint64_t* ok, uint64_t* bad, uint64_t* bytes, uint32_t** lat, size_t* nlat) {
  size_t total = 0;
  *ok = *bad = *bytes = 0;
  for (int i = 0; i < opt.connections; ++i) {
    total += clients[i].nlat, *ok += clients[i].ok, *bad += clients[i].bad;
    *bytes += clients[i].bytes_in;
    gen_slot[i % GEN_QUEUES].requests += clients[i].ok + clients[i].bad;
    gen_slot[i % GEN_QUEUES].conns++;
  }
  uint32_t* l = vumo_malloc((total ? total : 1) * sizeof *l);
  size_t at = 0;
  for (int i = 0; l && i < opt.connections; ++i) {
    memcpy(l + at, clients[i].lat, clients[i].nlat * sizeof *l);
    at += clients[i].nlat;
  }
  if (l) qsort(l, at, sizeof *l, cmp_u32);
  *lat = l, *nlat = l ? at : 0;
}
