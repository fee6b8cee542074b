/*
 * vumo demo: a loopback HTTP/1.1 file service and its own load generator, in one program.
 *
 *   demo serve [--port N] [--root DIR] [--io-queues N] [--idle MS] [--no-task]
 *       serves DIR on 127.0.0.1 (and ::1 when the system has it) until Ctrl-C or SIGTERM,
 *       then prints a summary.
 *   demo [--connections N] [--duration S] [--io-queues N] [--root DIR] [--idle MS] [--no-task]
 *       the self-test: serves on a free port, probes the service's rules (keep-alive, idle
 *       timeout, 400/404/405, paths outside the folder), drives N connections for S seconds
 *       checking every response, and prints a summary; non-zero exit when any check failed.
 *
 * How it is built: the listening sockets live on the main queue "vumo_main", whose data
 * callback receives each accepted connection and hands it round-robin to one of the I/O
 * queues "io.<n>". There the connection's requests are framed (head, then a Content-Length
 * body) and parsed with a vumo HTTP parser handle; each becomes an operation of the
 * connection's task, whose do phase reads the file on a GENP queue and whose done phase
 * writes the answer on the I/O queue, in request order (--no-task runs both phases in place).
 * A one-shot timer per connection closes it when it stays idle. The generator's connections
 * live on their own I/O queues "gen.<n>" and run one request at a time each. Per-queue
 * figures come from the performance hook and vumo_mpq_last_costs; stalls are counted from
 * the library's log messages; crash dumps go to "dumps" beside demo.exe. The probes use
 * plain blocking sockets, a client independent of the library.
 */
/* The system headers in the order they need. */
/* clang-format off */
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
/* clang-format on */

#include <errno.h>
#include <io.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <vumo.h>

#define MAX_IO_QUEUES 16
#define GEN_QUEUES 2
#define MAX_CONNECTIONS 512
#define MAX_MSG 65536              /* a server connection's largest request */
#define CLIENT_MAX_MSG (128 << 10) /* a generator connection's largest response */
#define MAX_HEAD 8192              /* a request head longer than this is refused */
#define MAX_FILE (8 << 20)         /* larger files are refused with 500 */
#define URL_MAX 2048

/* ---- options and shared state ------------------------------------------------------ */

static struct {
  int serve;
  int port;
  const char* root;
  int io_queues;
  int idle_ms;
  int connections;
  int duration_s;
  int no_task; /* answer on the I/O queue itself, without the connection's task */
} opt = {0, -1, NULL, 4, -1, 16, 5, 0};

static char root_dir[MAX_PATH];
static vumo_event_t stop_event;
static volatile vumo_atomic_t stalls_seen;
static volatile vumo_atomic_t stopping; /* the generator's end: no new requests */
static volatile vumo_atomic_t clients_left;
static vumo_event_t clients_done;

/* One per queue the demo made. Written only on that queue's thread; read by others only
 * after the queue ended, except the progress line's plain counters. */
struct qslot {
  char name[16];
  vumo_mpq_t qid;
  uint64_t busy_us, wait_us, last_busy, last_wait;   /* sums of the loop turns sampled */
  uint64_t calls, max_delay_us;                      /* from the performance hook */
  uint64_t conns, requests, bytes_out, by_status[6]; /* 200 400 404 405 500 other */
  struct conn* open;                                 /* the queue's open connections */
  /* For the progress line: the last 100 ms window's busy share and longest queued delay,
   * published whole by the queue's own sampling timer. */
  uint64_t window_busy, window_wait, window_delay_us;
  volatile vumo_atomic_t busy_permille, delay_us;
};
static struct qslot slots[1 + MAX_IO_QUEUES + GEN_QUEUES];
static struct qslot *main_slot = &slots[0], *io_slot = &slots[1],
                    *gen_slot = &slots[1 + MAX_IO_QUEUES];

static struct qslot* my_slot(void) {
  struct qslot* s = vumo_mpq_get_q_arg();
  return s >= slots && s < slots + sizeof slots / sizeof slots[0] ? s : NULL;
}

/* Adds the loop turn vumo_mpq_last_costs reports, when it is a new one. Turns in which none
 * of the demo's code ran are not seen: the sums are a lower bound. */
static void sample_costs(struct qslot* s) {
  uint64_t busy, wait;
  if (!s || vumo_mpq_last_costs(&busy, &wait) != 0) return;
  if (busy == s->last_busy && wait == s->last_wait) return;
  s->last_busy = busy, s->last_wait = wait;
  s->busy_us += busy, s->wait_us += wait;
}

static void __cdecl perf_hook(const char* name, int flag, int queued_delay_us, int cost_us) {
  (void)name, (void)flag, (void)cost_us;
  struct qslot* s = my_slot();
  if (!s) return;
  s->calls++;
  if (queued_delay_us > 0 && (uint64_t)queued_delay_us > s->max_delay_us)
    s->max_delay_us = (uint64_t)queued_delay_us;
  if (queued_delay_us > 0 && (uint64_t)queued_delay_us > s->window_delay_us)
    s->window_delay_us = (uint64_t)queued_delay_us;
  sample_costs(s);
}

static void __cdecl sample_tick(vumo_timer_t timer, const vumo_ts_t* now, uintptr_t argc,
                                uintptr_t argv[]) {
  (void)timer, (void)now, (void)argc, (void)argv;
  struct qslot* s = my_slot();
  if (!s) return;
  sample_costs(s);
  uint64_t busy = s->busy_us - s->window_busy, all = busy + (s->wait_us - s->window_wait);
  s->window_busy = s->busy_us, s->window_wait = s->wait_us;
  if (all) vumo_atomic_set(&s->busy_permille, (int32_t)(busy * 1000 / all));
  vumo_atomic_set(&s->delay_us,
                  (int32_t)(s->window_delay_us < 0x7FFFFFFF ? s->window_delay_us : 0x7FFFFFFF));
  s->window_delay_us = 0;
}

static int __cdecl queue_init(void* arg) {
  struct qslot* s = arg;
  s->qid = vumo_mpq_this();
  return vumo_mpq_set_timer(100, sample_tick, NULL, 0) == -1 ? -1 : 0;
}

/* The library's messages: stalls are counted, warnings and worse shown. */
static int __cdecl log_sink(int level, const char* format, va_list args) {
  if (!format) return 0;
  if (strstr(format, "stalling detected")) vumo_atomic_inc(&stalls_seen);
  if (level <= 3) {
    fputs("\n", stderr);
    vfprintf(stderr, format, args);
  }
  return 0;
}

static vumo_mpq_t make_queue(struct qslot* s, const char* fmt, int n) {
  snprintf(s->name, sizeof s->name, fmt, n);
  return vumo_mpq_create_flags(VUMO_MPQ_F_IO, VUMO_THRD_PRI_NORMAL, 100000, s->name, queue_init,
                               NULL, s);
}

static int ieq_prefix(const char* s, const char* prefix) {
  for (; *prefix; ++s, ++prefix)
    if ((*s | 0x20) != (*prefix | 0x20)) return 0;
  return 1;
}

/* The end of a message head at data: the offset behind its empty line, 0 when it has none
 * yet. Bare LF line ends are taken too, as the parser takes them. */
static size_t head_end(const char* p, size_t len) {
  for (size_t i = 1; i < len; ++i)
    if (p[i] == '\n' && (p[i - 1] == '\n' || (i >= 2 && p[i - 1] == '\r' && p[i - 2] == '\n')))
      return i + 1;
  return 0;
}

/* The Content-Length value of a head, 0 without one, -1 when it is not a number. */
static long content_length(const char* p, size_t head) {
  for (size_t i = 0; i + 15 < head; ++i) {
    if ((i == 0 || p[i - 1] == '\n') && ieq_prefix(p + i, "content-length:")) {
      size_t j = i + 15;
      while (j < head && (p[j] == ' ' || p[j] == '\t')) ++j;
      long v = 0;
      int digits = 0;
      for (; j < head && p[j] >= '0' && p[j] <= '9' && v < 100000000; ++j, ++digits)
        v = v * 10 + (p[j] - '0');
      return digits ? v : -1;
    }
  }
  return 0;
}

/* ---- the server: paths ----------------------------------------------------------------- */

static int is_device_name(const char* seg, size_t n) {
  static const char* const names[] = {"con", "prn",    "aux",     "nul",   "com",
                                      "lpt", "conin$", "conout$", "clock$"};
  size_t base = 0;
  while (base < n && seg[base] != '.') ++base; /* "nul.txt" is the device too */
  for (size_t i = 0; i < sizeof names / sizeof names[0]; ++i) {
    size_t k = strlen(names[i]);
    if (base < k || !ieq_prefix(seg, names[i])) continue;
    if (base == k) return 1;
    if (k == 3 && base == 4 && seg[3] >= '0' && seg[3] <= '9') return 1; /* COM1, LPT9 */
  }
  return 0;
}

/* Maps a request target to a file below the root. Refuses (0) anything that could name a
 * file elsewhere or something other than a plain file: a target not starting with '/',
 * bad or NUL escapes, characters outside [A-Za-z0-9-_.~/] after decoding (which refuses
 * backslashes, drive letters' ':', wildcards), empty, "." and ".." segments, segments
 * ending in '.' (the system would drop it) and device names. A trailing '/' names the
 * folder's index.html. 1 with the path in out. */
static int map_path(const char* url, char* out, size_t size) {
  char dec[URL_MAX + 16];
  size_t n = 0;
  if (url[0] != '/') return 0;
  for (const char* p = url; *p && *p != '?' && *p != '#'; ++p) {
    int c = (unsigned char)*p;
    if (c == '%') {
      int v = 0;
      for (int k = 1; k <= 2; ++k) {
        int h = (unsigned char)p[k];
        int l = h | 0x20;
        int d = h >= '0' && h <= '9' ? h - '0' : l >= 'a' && l <= 'f' ? l - 'a' + 10 : -1;
        if (d < 0) return 0;
        v = v * 16 + d;
      }
      c = v, p += 2;
    }
    int ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
             c == '-' || c == '_' || c == '.' || c == '~' || c == '/';
    if (!ok || n + 1 >= URL_MAX) return 0;
    dec[n++] = (char)c;
  }
  dec[n] = 0;
  /* Segments between the slashes; the last may be empty (a folder). */
  for (size_t i = 1, start = 1; i <= n; ++i) {
    if (i < n && dec[i] != '/') continue;
    size_t len = i - start;
    const char* seg = dec + start;
    if (len == 0 && i < n) return 0;                                            /* "//" */
    if (len > 0 && (seg[len - 1] == '.' || is_device_name(seg, len))) return 0; /* . .. a. */
    start = i + 1;
  }
  int w = snprintf(out, size, "%s%s%s", root_dir, dec, dec[n - 1] == '/' ? "index.html" : "");
  return w > 0 && (size_t)w < size;
}

static const char* content_type(const char* path) {
  static const struct {
    const char *ext, *type;
  } types[] = {{".html", "text/html; charset=utf-8"},
               {".css", "text/css"},
               {".js", "text/javascript"},
               {".txt", "text/plain; charset=utf-8"},
               {".json", "application/json"},
               {".png", "image/png"},
               {".svg", "image/svg+xml"},
               {".ico", "image/x-icon"}};
  const char* dot = strrchr(path, '.');
  for (size_t i = 0; dot && i < sizeof types / sizeof types[0]; ++i)
    if (strcmp(dot, types[i].ext) == 0) return types[i].type;
  return "application/octet-stream";
}

/* The body of an error response; the generator checks it. */
static int error_body(char* buf, size_t size, int status) {
  return snprintf(buf, size, "%d %s\n", status, vumo_http_parser_status_str(status));
}

/* ---- the server: connections ----------------------------------------------------------- */

/* A connection lives on its I/O queue. Its requests are parsed there as they arrive; each
 * becomes an operation of the connection's task, whose do phase reads the file on a GENP
 * queue while later requests are parsed, and whose done phase writes the answer back on the
 * I/O queue, in the order the requests came. */
struct conn {
  struct conn *next, **pprev; /* on its queue's list */
  vumo_fd_t fd;
  struct qslot* q;
  vumo_http_parser_t parser;
  vumo_task_t task;
  vumo_timer_t idle;
  vumo_ts_t last_active;
  int in_flight; /* operations accepted and not done */
  int writing;   /* a write is out: until the drained event */
  int no_more;   /* a request that ends the connection was read */
  int closing;   /* close once the output has drained */
  /* the request being parsed */
  char url[URL_MAX + 1];
  size_t url_len;
  char field[32];
  size_t field_len;
  int last_was_value, conn_close, conn_keep_alive, complete, too_long, major, minor;
};

/* One answer, made by a request's do phase and written by its done phase. The head is put
 * in the room before the body, so that one write sends both. */
enum { HEAD_ROOM = 512 };
struct reply {
  int status, keep, http10, head_only;
  const char* extra_headers;
  char* buf; /* HEAD_ROOM bytes, then the body */
  size_t body_len;
  char path[MAX_PATH + URL_MAX];
};

static void reply_free(struct reply* r) {
  vumo_free(r->buf);
  vumo_free(r);
}

static void conn_end(struct conn* c) {
  if (c->task >= 0) vumo_ref_destroy(c->task, 1); /* cancels what is still in flight */
  vumo_close(c->fd);
  vumo_mpq_kill_timer(c->idle);
  vumo_http_parser_destroy(c->parser);
  if ((*c->pprev = c->next)) c->next->pprev = c->pprev;
  vumo_free(c);
}

static void __cdecl on_request(vumo_http_parser_t p, int event, ...) {
  struct conn* c = vumo_http_parser_arg(p);
  va_list ap;
  va_start(ap, event);
  switch (event) {
    case VUMO_HTTP_ON_URL: {
      const char* piece = va_arg(ap, const char*);
      size_t n = strlen(piece);
      if (c->url_len + n > URL_MAX)
        c->too_long = 1;
      else
        memcpy(c->url + c->url_len, piece, n + 1), c->url_len += n;
      break;
    }
    case VUMO_HTTP_ON_HEADER_FIELD: {
      const char* piece = va_arg(ap, const char*);
      if (c->last_was_value) c->field_len = 0, c->last_was_value = 0;
      size_t n = strlen(piece);
      if (c->field_len + n < sizeof c->field) memcpy(c->field + c->field_len, piece, n + 1);
      c->field_len += n;
      break;
    }
    case VUMO_HTTP_ON_HEADER_VALUE: {
      const char* v = va_arg(ap, const char*);
      c->last_was_value = 1;
      if (c->field_len == 10 && ieq_prefix(c->field, "connection")) {
        for (; *v; ++v) { /* a list of tokens */
          if (ieq_prefix(v, "close")) c->conn_close = 1;
          if (ieq_prefix(v, "keep-alive")) c->conn_keep_alive = 1;
        }
      }
      break;
    }
    case VUMO_HTTP_ON_HEADERS_COMPLETE:
      c->major = vumo_http_parser_major(p), c->minor = vumo_http_parser_minor(p);
      break;
    case VUMO_HTTP_ON_MESSAGE_COMPLETE:
      c->complete = 1;
      break;
    default:
      break;
  }
  va_end(ap);
}

static void count_status(struct qslot* q, int status) {
  int i = status == 200   ? 0
          : status == 400 ? 1
          : status == 404 ? 2
          : status == 405 ? 3
          : status == 500 ? 4
                          : 5;
  q->by_status[i]++;
  q->requests++;
}

/* Reads the file behind the head's room; the status to answer. Any thread. */
static int load_file(struct reply* r) {
  vumo_fd_t f = vumo_file_open(r->path, 0);
  if (f < 0) return f == -2 || f == -3 || f == -5 ? 404 : 500; /* -5: a folder */
  long size = vumo_file_size(f);
  int status = size >= 0 && size <= MAX_FILE ? 200 : 500;
  if (status == 200 && !(r->buf = vumo_malloc(HEAD_ROOM + (size_t)size))) status = 500;
  long got = 0;
  while (status == 200 && got < size) {
    int n = vumo_file_read(f, r->buf + HEAD_ROOM + got, (size_t)(size - got));
    if (n <= 0)
      status = 500;
    else
      got += n;
  }
  vumo_file_close(f);
  r->body_len = (size_t)size;
  return status;
}

/* On the connection's queue: writes the answer. */
static void respond(struct conn* c, struct reply* r) {
  if (r->status != 200 && !r->buf) r->buf = vumo_malloc(HEAD_ROOM + 256);
  if (!r->buf) {
    c->closing = 1;
    return;
  }
  const char* type = content_type(r->path);
  if (r->status != 200) {
    r->body_len = (size_t)error_body(r->buf + HEAD_ROOM, 256, r->status);
    type = "text/plain; charset=utf-8";
  }
  char head[HEAD_ROOM];
  int h = snprintf(head, sizeof head,
                   "HTTP/1.1 %d %s\r\nServer: vumo-demo\r\nContent-Type: %s\r\n"
                   "Content-Length: %u\r\n%s%s\r\n",
                   r->status, vumo_http_parser_status_str(r->status), type, (unsigned)r->body_len,
                   !r->keep    ? "Connection: close\r\n"
                   : r->http10 ? "Connection: keep-alive\r\n"
                               : "",
                   r->extra_headers ? r->extra_headers : "");
  if (h <= 0 || h >= HEAD_ROOM) h = 0, r->keep = 0;
  char* start = r->buf + HEAD_ROOM - h;
  memcpy(start, head, (size_t)h);
  size_t total = (size_t)h + (r->head_only ? 0 : r->body_len);
  count_status(c->q, r->status);
  if (vumo_write(c->fd, start, total) == (int)total)
    c->q->bytes_out += total, c->writing = 1;
  else
    r->keep = 0;
  if (!r->keep) c->closing = 1;
}

/* argv: the connection, the reply. The do phase runs on a GENP queue and touches only the
 * reply; the done phase runs on the connection's queue. */
static void __cdecl request_op(vumo_refobj_t robj, int status, uintptr_t seq, uintptr_t argc,
                               uintptr_t argv[]) {
  (void)robj, (void)seq, (void)argc;
  struct conn* c = (struct conn*)argv[0];
  struct reply* r = (struct reply*)argv[1];
  if (status == TASK_OP_DO) {
    if (r->status == 200) r->status = load_file(r);
    return;
  }
  if (status == TASK_OP_DONE) {
    c->in_flight--;
    respond(c, r);
    if (c->no_more && !c->in_flight) c->closing = 1;
    /* Nothing written means no drained event: the idle timer ends it, now. The task's own
     * operation must not destroy the task. */
    if (c->closing && !c->writing) vumo_mpq_resched_oneshot_timer(c->idle, vumo_tick_now());
  }
  reply_free(r);
}

/* One framed request: parse it, then hand it to the connection's task. */
static void serve_request(struct conn* c, const char* data, size_t len) {
  c->url_len = 0, c->url[0] = 0, c->field_len = 0, c->last_was_value = 0;
  c->conn_close = c->conn_keep_alive = c->complete = c->too_long = 0;
  c->major = c->minor = 1;
  int parsed = vumo_http_parser_execute(c->parser, data, len);
  vumo_http_parser_reset(c->parser);
  struct reply* r = vumo_calloc(1, sizeof *r);
  if (!r) {
    c->no_more = 1;
    return;
  }
  r->keep = c->major > 1 || (c->minor >= 1 ? !c->conn_close : c->conn_keep_alive);
  r->http10 = c->major == 1 && c->minor == 0;
  while (*data == '\r' || *data == '\n') ++data;
  int get = strncmp(data, "GET ", 4) == 0;
  r->head_only = strncmp(data, "HEAD ", 5) == 0;
  if (parsed < 0 || !c->complete || c->too_long) {
    r->status = 400, r->keep = 0, r->head_only = 0;
  } else if (!get && !r->head_only) {
    r->status = 405, r->extra_headers = "Allow: GET, HEAD\r\n";
  } else {
    r->status = map_path(c->url, r->path, sizeof r->path) ? 200 : 400;
  }
  if (!r->keep) c->no_more = 1;
  if (opt.no_task) { /* the same operation, both phases in place */
    uintptr_t words[2] = {(uintptr_t)c, (uintptr_t)r};
    c->in_flight++;
    request_op(NULL, TASK_OP_DO, 0, 2, words);
    request_op(NULL, TASK_OP_DONE, 0, 2, words);
    return;
  }
  if (vumo_task_exec(c->task, "request", request_op, 2, VUMO_W(c), VUMO_W(r)) != 0) {
    reply_free(r);
    c->no_more = 1;
    if (!c->in_flight && !c->writing) c->closing = 1, conn_end(c);
    return;
  }
  c->in_flight++;
}

/* Framing: a head, then a body of its Content-Length; 0 while incomplete. A head that never
 * ends, or a length that cannot fit, is delivered as it is when lenient (parsing then fails
 * and the answer is 400), else fails the descriptor. */
static int frame_message(const void* data, size_t len, size_t max, int lenient) {
  size_t head = head_end(data, len < MAX_HEAD ? len : MAX_HEAD);
  long body = head ? content_length(data, head) : 0;
  if (!head && len < MAX_HEAD) return 0;
  if (!head || body < 0 || (size_t)body > max - head)
    return lenient ? (int)(head ? head : MAX_HEAD) : -EPROTO;
  return head + (size_t)body <= len ? (int)(head + (size_t)body) : 0;
}

static int __cdecl frame_request(const void* data, size_t len, uintptr_t argc, uintptr_t argv[]) {
  (void)argc, (void)argv;
  return frame_message(data, len, MAX_MSG, 1);
}

static void __cdecl conn_data(void* data, size_t len, uintptr_t argc, uintptr_t argv[],
                              void* extra) {
  (void)argc, (void)extra;
  struct conn* c = (struct conn*)argv[0];
  sample_costs(c->q);
  c->last_active = vumo_tick_now();
  if (len == 0) { /* the peer has finished sending: answer what it asked, then close */
    c->no_more = 1;
    if (!c->in_flight && !c->writing)
      conn_end(c);
    else if (!c->in_flight)
      c->closing = 1;
    return;
  }
  if (!c->no_more) serve_request(c, data, len); /* requests behind a closing one: dropped */
}

static void __cdecl conn_event(vumo_fd_t fd, int event, uintptr_t argc, uintptr_t argv[]) {
  (void)fd, (void)argc;
  struct conn* c = (struct conn*)argv[0];
  if (event == VUMO_FD_DRAINED) c->writing = 0;
  if (event < 0 || (c->closing && !c->writing)) conn_end(c);
}

/* The idle timer fires at the last activity plus the idle time; busy or active since, it
 * is set again, so that requests need not move it. It also ends a closing connection that
 * has nothing left to write. */
static void __cdecl conn_idle(vumo_timer_t timer, const vumo_ts_t* now, uintptr_t argc,
                              uintptr_t argv[]) {
  (void)argc;
  struct conn* c = (struct conn*)argv[0];
  if (c->closing && !c->writing && !c->in_flight) {
    conn_end(c);
    return;
  }
  vumo_ts_t due = c->last_active + (vumo_ts_t)opt.idle_ms;
  if (c->in_flight || c->writing) due = *now + (vumo_ts_t)opt.idle_ms;
  if (due > *now)
    vumo_mpq_resched_oneshot_timer(timer, due);
  else
    conn_end(c);
}

/* On an I/O queue: takes over an accepted socket. */
static void __cdecl adopt_conn(const vumo_ts_t* queued, vumo_refobj_t robj, uintptr_t argc,
                               uintptr_t argv[]) {
  (void)queued, (void)robj, (void)argc;
  struct qslot* q = my_slot();
  vumo_fd_t fd = (vumo_fd_t)argv[0];
  struct conn* c = vumo_calloc(1, sizeof *c);
  if (c) c->task = opt.no_task ? -2 : vumo_task_create(c, NULL, VUMO_TASK_GEN, 0, q->qid, 0, NULL);
  if (!c || c->task == -1 || !(c->parser = vumo_http_parser_create(on_request, c))) {
    if (c && c->task >= 0) vumo_ref_destroy(c->task, 1);
    vumo_free(c);
    vumo_close(fd);
    return;
  }
  c->fd = fd, c->q = q;
  c->last_active = vumo_tick_now();
  c->idle = vumo_mpq_set_oneshot_timer(c->last_active + (vumo_ts_t)opt.idle_ms, conn_idle, NULL, 1,
                                       VUMO_W(c));
  if ((c->next = q->open)) q->open->pprev = &c->next;
  c->pprev = &q->open, q->open = c;
  q->conns++;
  if (vumo_mpq_add_stream_socket(fd, MAX_MSG, frame_request, conn_data, conn_event, 1,
                                 VUMO_W(c)) != 0)
    conn_end(c);
}

/* On an I/O queue at the end: closes what is still open. */
static void __cdecl close_all(const vumo_ts_t* queued, vumo_refobj_t robj, uintptr_t argc,
                              uintptr_t argv[]) {
  (void)queued, (void)robj, (void)argc, (void)argv;
  struct qslot* q = my_slot();
  while (q->open) conn_end(q->open);
  sample_costs(q);
}

/* On the main queue: one accepted connection (the 144-byte accept record). */
static void __cdecl on_accept(void* data, size_t len, uintptr_t argc, uintptr_t argv[],
                              void* extra) {
  (void)argc, (void)argv, (void)extra;
  static unsigned next;
  if (len < 4) return;
  vumo_fd_t fd;
  memcpy(&fd, data, sizeof fd);
  struct qslot* q = &io_slot[next++ % (unsigned)opt.io_queues];
  if (vumo_mpq_run(q->qid, -1, "adopt_conn", adopt_conn, 1, VUMO_W(fd)) != 0) vumo_close(fd);
}

static void __cdecl on_listen_event(vumo_fd_t fd, int event, uintptr_t argc, uintptr_t argv[]) {
  (void)argc, (void)argv;
  if (event < 0 && !vumo_atomic_read(&stopping))
    fprintf(stderr, "\ndemo: listening socket %d failed (%d)\n", (int)fd, event);
}

static vumo_fd_t listeners[2] = {-1, -1};
static int port;

/* Listens on 127.0.0.1:port and, when the system has IPv6, on [::1] at the same port. */
static int start_listening(int want_port) {
  vumo_sk_addr_t a;
  vumo_ip_sk_addr_from_string(&a, "127.0.0.1", (unsigned short)want_port);
  vumo_fd_t s = vumo_socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  int alen = sizeof a.in4;
  if (s == -1 || vumo_bind(s, (const struct sockaddr*)&a, sizeof a.in4) != 0 ||
      vumo_getsockname(s, (struct sockaddr*)&a, &alen) != 0) {
    fprintf(stderr, "demo: cannot listen on 127.0.0.1:%d (error %d)\n", want_port,
            WSAGetLastError());
    if (s != -1) vumo_close(s);
    return -1;
  }
  port = vumo_ip_sk_addr_port(&a);
  if (vumo_mpq_listen_on_q(vumo_mpq_main(), s, 128, on_accept, on_listen_event, 0) != 0) {
    fprintf(stderr, "demo: listen failed (errno %d)\n", errno);
    vumo_close(s);
    return -1;
  }
  listeners[0] = s;
  vumo_ip_sk_addr_from_string(&a, "::1", (unsigned short)port);
  s = vumo_socket(AF_INET6, SOCK_STREAM, IPPROTO_TCP);
  if (s != -1 && vumo_bind(s, (const struct sockaddr*)&a, sizeof a.in6) == 0 &&
      vumo_mpq_listen_on_q(vumo_mpq_main(), s, 128, on_accept, on_listen_event, 0) == 0)
    listeners[1] = s;
  else if (s != -1)
    vumo_close(s);
  return 0;
}

static void stop_listening(void) {
  for (int i = 0; i < 2; ++i)
    if (listeners[i] != -1) vumo_close(listeners[i]), listeners[i] = -1;
}

/* ---- the load generator ---------------------------------------------------------------- */

/* What a client asks for and what it must get back. */
struct check {
  const char* request; /* the request line's method and target */
  const char* file;    /* the file whose bytes the body must be, or NULL */
  int status;
  char* body; /* expected body, loaded or made at start */
  size_t body_len;
  int skip; /* a file too large for the generator */
};

static struct check checks[] = {
    {"GET /", "index.html", 200, NULL, 0},
    {"GET /index.html", "index.html", 200, NULL, 0},
    {"GET /style.css", "style.css", 200, NULL, 0},
    {"GET /about.txt", "about.txt", 200, NULL, 0},
    {"GET /docs/", "docs/index.html", 200, NULL, 0},
    {"GET /index.html?x=1", "index.html", 200, NULL, 0},
    {"GET /missing.html", NULL, 404, NULL, 0},
    {"GET /docs/../about.txt", NULL, 400, NULL, 0},
    {"GET /%2e%2e/demo.exe", NULL, 400, NULL, 0},
    {"GET /..%5c..%5cwin.ini", NULL, 400, NULL, 0},
    {"GET /C:/windows/win.ini", NULL, 400, NULL, 0},
    {"GET /nul", NULL, 400, NULL, 0},
    {"DELETE /index.html", NULL, 405, NULL, 0},
};
#define NCHECKS (sizeof checks / sizeof checks[0])

static int load_checks(void) {
  for (size_t i = 0; i < NCHECKS; ++i) {
    struct check* k = &checks[i];
    char path[MAX_PATH * 2];
    if (k->file) {
      snprintf(path, sizeof path, "%s/%s", root_dir, k->file);
      vumo_fd_t f = vumo_file_open(path, 0);
      long size = f < 0 ? -1 : vumo_file_size(f);
      k->body = size >= 0 ? vumo_malloc((size_t)size + 1) : NULL;
      int n = k->body ? vumo_file_read(f, k->body, (size_t)size) : -1;
      if (f >= 0) vumo_file_close(f);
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
    k->body = vumo_malloc(256);
    if (!k->body) return -1;
    k->body_len = (size_t)error_body(k->body, 256, k->status);
  }
  return 0;
}

struct client {
  vumo_fd_t fd;
  int idx;
  struct qslot* q;
  vumo_http_parser_t parser;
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
static volatile vumo_atomic_t answered, failed_checks;

static void __cdecl on_response(vumo_http_parser_t p, int event, ...) {
  struct client* c = vumo_http_parser_arg(p);
  va_list ap;
  va_start(ap, event);
  if (event == VUMO_HTTP_ON_HEADERS_COMPLETE) {
    c->status = vumo_http_parser_status(p);
  } else if (event == VUMO_HTTP_ON_BODY) {
    const char* at = va_arg(ap, const char*);
    size_t len = va_arg(ap, size_t);
    if (c->body_len + len > c->cur->body_len || memcmp(c->cur->body + c->body_len, at, len) != 0)
      c->body_bad = 1;
    c->body_len += len;
  } else if (event == VUMO_HTTP_ON_MESSAGE_COMPLETE) {
    c->complete = 1;
  }
  va_end(ap);
}

static void client_finish(struct client* c) {
  if (c->finished) return;
  c->finished = 1;
  vumo_close(c->fd);
  if (vumo_atomic_dec_and_test(&clients_left)) vumo_event_set(clients_done);
}

static void client_fail(struct client* c, const char* what) {
  c->bad++;
  vumo_atomic_inc(&failed_checks);
  if (c->bad <= 3)
    fprintf(stderr, "\ndemo: connection %d: %s (request \"%s\")\n", c->idx, what,
            c->cur ? c->cur->request : "none");
}

static void client_send(struct client* c) {
  if (vumo_atomic_read(&stopping)) {
    client_finish(c);
    return;
  }
  do c->cur = &checks[(c->seq++ + (unsigned)c->idx) % NCHECKS];
  while (c->cur->skip); /* the error cases never are */
  char req[256];
  int n =
      snprintf(req, sizeof req, "%s HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: vumo-demo\r\n\r\n",
               c->cur->request);
  c->status = 0, c->complete = 0, c->body_bad = 0, c->body_len = 0;
  c->sent_us = vumo_tick_us();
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
  uint64_t us = vumo_tick_us() - c->sent_us;
  if (c->nlat == c->caplat) {
    size_t cap = c->caplat ? c->caplat * 2 : 4096;
    uint32_t* l = vumo_realloc(c->lat, cap * sizeof *l);
    if (l) c->lat = l, c->caplat = cap;
  }
  if (c->nlat < c->caplat) c->lat[c->nlat++] = us > 0xFFFFFFFFu ? 0xFFFFFFFFu : (uint32_t)us;
  c->bytes_in += len;
  int parsed = vumo_http_parser_execute(c->parser, data, len);
  vumo_http_parser_reset(c->parser);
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

static int start_clients(void) {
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
    if (!c->parser || c->fd == -1 ||
        vumo_mpq_connect_on_q(c->q->qid, c->fd, (const struct sockaddr*)&a, vumo_sk_addr_len(&a),
                              5000, CLIENT_MAX_MSG, frame_response, client_data, client_event, 1,
                              VUMO_W(c)) != 0) {
      fprintf(stderr, "demo: connection %d could not be made (errno %d)\n", i, errno);
      c->finished = 1;
      vumo_atomic_inc(&failed_checks);
      if (vumo_atomic_dec_and_test(&clients_left)) vumo_event_set(clients_done);
    }
  }
  return 0;
}

/* ---- probes: single exchanges over blocking sockets ------------------------------------ */

static int probes_run, probes_failed;

/* Sends req on a new connection and reads until the server closes it or timeout_ms of
 * silence; the bytes in out. Returns the byte count, or -1; *closed says whether the server
 * closed the connection. */
static int exchange(const char* req, char* out, int size, int timeout_ms, int* closed,
                    SOCKET* keep) {
  SOCKET s = keep && *keep != INVALID_SOCKET ? *keep : socket(AF_INET, SOCK_STREAM, 0);
  if (s == INVALID_SOCKET) return -1;
  DWORD t = (DWORD)timeout_ms;
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, (const char*)&t, sizeof t);
  if (!keep || *keep == INVALID_SOCKET) {
    struct sockaddr_in a = {0};
    a.sin_family = AF_INET, a.sin_port = htons((unsigned short)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, (struct sockaddr*)&a, sizeof a) != 0) return closesocket(s), -1;
  }
  int len = (int)strlen(req), got = 0;
  if (len && send(s, req, len, 0) != len) return closesocket(s), -1;
  *closed = 0;
  while (got < size - 1) {
    int n = recv(s, out + got, size - 1 - got, 0);
    if (n == 0) *closed = 1;
    if (n <= 0) break;
    got += n;
    /* with a kept connection, one whole response is enough */
    if (keep && head_end(out, (size_t)got)) {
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

static int count_of(const char* s, const char* what) {
  int n = 0;
  for (const char* p = s; (p = strstr(p, what)); p += strlen(what)) n++;
  return n;
}

static void run_probes(void) {
  char out[16384];
  int closed;
  printf("probes:\n");
  SOCKET k = INVALID_SOCKET;
  exchange("GET /about.txt HTTP/1.1\r\nHost: x\r\n\r\n", out, sizeof out, 2000, &closed, &k);
  int first = strncmp(out, "HTTP/1.1 200 ", 13) == 0 && k != INVALID_SOCKET;
  exchange("GET /style.css HTTP/1.1\r\nHost: x\r\n\r\n", out, sizeof out, 2000, &closed, &k);
  probe("keep-alive: two requests on one connection",
        first && strncmp(out, "HTTP/1.1 200 ", 13) == 0);
  if (k != INVALID_SOCKET) closesocket(k);

  exchange(
      "GET /about.txt HTTP/1.1\r\nHost: x\r\n\r\nGET /missing HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
      out, sizeof out, 3000, &closed, NULL);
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

  vumo_ts_t t0 = vumo_tick_now();
  exchange("", out, sizeof out, opt.idle_ms + 3000, &closed, NULL);
  vumo_ts_t waited = vumo_tick_now() - t0;
  char what[80];
  snprintf(what, sizeof what, "idle connection closed by its timer (after %u ms)",
           (unsigned)waited);
  probe(what, closed && out[0] == 0 && waited + 50 >= (vumo_ts_t)opt.idle_ms);
}

/* ---- figures ---------------------------------------------------------------------------- */

static int cmp_u32(const void* a, const void* b) {
  uint32_t x = *(const uint32_t*)a, y = *(const uint32_t*)b;
  return x < y ? -1 : x > y;
}

static const char* si_bytes(uint64_t n, char* buf, size_t size) {
  if (n >= 10u << 20)
    snprintf(buf, size, "%.1f MiB", n / 1048576.0);
  else if (n >= 10u << 10)
    snprintf(buf, size, "%.1f KiB", n / 1024.0);
  else
    snprintf(buf, size, "%u B", (unsigned)n);
  return buf;
}

static void queue_table(int with_gen) {
  printf("\n%-10s %8s %9s %10s %10s %6s %8s %10s\n", "queue", "conns", "requests", "busy ms",
         "wait ms", "busy%", "calls", "max delay");
  int n = 1 + opt.io_queues;
  for (int i = 0; i < (int)(sizeof slots / sizeof slots[0]); ++i) {
    struct qslot* s = &slots[i];
    if ((i >= n && i < 1 + MAX_IO_QUEUES) || (!with_gen && i >= 1 + MAX_IO_QUEUES)) continue;
    uint64_t all = s->busy_us + s->wait_us;
    printf("%-10s %8llu %9llu %10.1f %10.1f %5.1f%% %8llu %8.2fms\n", s->name,
           (unsigned long long)s->conns, (unsigned long long)s->requests, s->busy_us / 1000.0,
           s->wait_us / 1000.0, all ? 100.0 * s->busy_us / all : 0.0, (unsigned long long)s->calls,
           s->max_delay_us / 1000.0);
  }
}

static void server_summary(void) {
  uint64_t conns = 0, reqs = 0, bytes = 0, st[6] = {0};
  for (int i = 0; i < opt.io_queues; ++i) {
    conns += io_slot[i].conns, reqs += io_slot[i].requests, bytes += io_slot[i].bytes_out;
    for (int k = 0; k < 6; ++k) st[k] += io_slot[i].by_status[k];
  }
  char b[32];
  printf(
      "server: %llu connections, %llu requests (200: %llu, 400: %llu, 404: %llu, 405: %llu,"
      " 500: %llu), %s sent\n",
      (unsigned long long)conns, (unsigned long long)reqs, (unsigned long long)st[0],
      (unsigned long long)st[1], (unsigned long long)st[2], (unsigned long long)st[3],
      (unsigned long long)st[4], si_bytes(bytes, b, sizeof b));
}

/* ---- the main queue's progress line ----------------------------------------------------- */

static int on_terminal;
static vumo_ts_t load_start, load_end;

static void __cdecl progress(vumo_timer_t timer, const vumo_ts_t* now, uintptr_t argc,
                             uintptr_t argv[]) {
  (void)timer, (void)argc, (void)argv;
  static vumo_ts_t last_print;
  static int32_t last_answered;
  if (*now >= load_end) vumo_atomic_set(&stopping, 1);
  if (!on_terminal && *now - last_print < 1000 && *now < load_end) return;
  int32_t a = vumo_atomic_read(&answered);
  double secs = (*now - load_start) / 1000.0;
  double rate = last_print ? (a - last_answered) * 1000.0 / (double)(*now - last_print) : 0;
  last_print = *now, last_answered = a;
  int32_t busy_sum = 0, busy_max = 0, delay_max = 0;
  for (int i = 0; i < opt.io_queues; ++i) {
    int32_t b = vumo_atomic_read(&io_slot[i].busy_permille);
    int32_t d = vumo_atomic_read(&io_slot[i].delay_us);
    busy_sum += b, busy_max = b > busy_max ? b : busy_max,
                   delay_max = d > delay_max ? d : delay_max;
  }
  printf(
      "%s%5.1f s %8ld answered %7.0f req/s %ld failed  io busy %3ld%% (max %3ld%%) delay "
      "%5.2f ms%s",
      on_terminal ? "\r" : "", secs, (long)a, rate, (long)vumo_atomic_read(&failed_checks),
      (long)(busy_sum / opt.io_queues / 10), (long)(busy_max / 10), delay_max / 1000.0,
      on_terminal ? " " : "\n");
  fflush(stdout);
}

/* ---- start and end ---------------------------------------------------------------------- */

static int __cdecl main_init(void* arg) {
  vumo_mpq_set_q_arg(arg);
  return queue_init(arg);
}

/* Ctrl-C and SIGTERM: serve ends; the self-test stops its load early. */
static const char* volatile stop_reason = "";

static void stop(const char* why) {
  stop_reason = why;
  vumo_atomic_set(&stopping, 1);
  vumo_event_set(stop_event);
}

static void on_signal(int sig) {
  signal(sig, on_signal);
  stop(sig == SIGINT ? "SIGINT" : "SIGTERM");
}

/* Ctrl-C, Ctrl-Break and the console's closing; a log-off or shutdown notice is not ours to
 * act on (the system ends the process if it must). */
static BOOL WINAPI on_console(DWORD type) {
  if (type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT) return FALSE;
  stop(type == CTRL_C_EVENT ? "Ctrl-C" : type == CTRL_BREAK_EVENT ? "Ctrl-Break" : "close");
  return TRUE;
}

static char dump_dir[MAX_PATH];
static volatile vumo_atomic_t dumps_written;

static int __cdecl on_dump(const vumo_xdump_info_t* info) {
  vumo_atomic_inc(&dumps_written);
  fprintf(stderr, "\ndemo: %s dump written: %s\n", info->kind ? "stall" : "crash", info->path);
  return 0;
}

/* Crash dumps go to "dumps" beside demo.exe (the build folder). */
static void attach_dumps(void) {
  DWORD n = GetModuleFileNameA(NULL, dump_dir, sizeof dump_dir - 8);
  char* sep = n ? strrchr(dump_dir, '\\') : NULL;
  snprintf(sep ? sep : dump_dir, sizeof dump_dir - (sep ? (size_t)(sep - dump_dir) : 0), "%sdumps",
           sep ? "\\" : "");
  CreateDirectoryA(dump_dir, NULL); /* there already: fine */
  int r = vumo_xdump_attach(dump_dir, on_dump);
  if (r != 0) {
    fprintf(stderr, "demo: crash dumps not attached (%d)\n", r);
    dump_dir[0] = 0;
  }
}

static void dumps_summary(void) {
  if (dump_dir[0])
    printf("%-14s %ld written, to %s\n", "crash dumps", (long)vumo_atomic_read(&dumps_written),
           dump_dir);
  else
    printf("%-14s not attached\n", "crash dumps");
}

static void usage(FILE* to) {
  fprintf(to,
          "usage: demo [options]          self-test: serve, drive, check, summarise\n"
          "       demo serve [options]    serve until Ctrl-C or SIGTERM\n"
          "options:\n"
          "  --port N          serve: the port on 127.0.0.1 and ::1 (default 8080; 0 takes\n"
          "                    any free one)\n"
          "  --root DIR        the folder served (default: the sample site beside demo.exe)\n"
          "  --io-queues N     I/O queues the connections are spread over (1-%d, default 4)\n"
          "  --idle MS         idle connections are closed after MS ms (default: serve 15000,\n"
          "                    self-test 1500)\n"
          "  --no-task         answer on the I/O queue, files read there too, instead of through\n"
          "                    a task per connection (do phases on GENP, answers in order)\n"
          "  --connections N   self-test: connections the generator drives (1-%d, default 16)\n"
          "  --duration S      self-test: seconds of load (1-600, default 5)\n"
          "  --help            this text\n",
          MAX_IO_QUEUES, MAX_CONNECTIONS);
}

static int bad_option(const char* fmt, const char* what) {
  fprintf(stderr, "demo: ");
  fprintf(stderr, fmt, what);
  fprintf(stderr, "\n(demo --help lists the options)\n");
  return 2;
}

static int int_arg(const char* text, int lo, int hi, int* out) {
  char* end;
  long v = strtol(text, &end, 10);
  if (!*text || *end || v < lo || v > hi) return -1;
  *out = (int)v;
  return 0;
}

static int parse_options(int argc, char** argv) {
  int i = 1;
  if (argc > 1 && strcmp(argv[1], "serve") == 0) opt.serve = 1, i = 2;
  for (; i < argc; ++i) {
    const char *a = argv[i], *v = i + 1 < argc ? argv[i + 1] : NULL;
    static const struct {
      const char* name;
      int *out, lo, hi, serve_ok, test_ok;
    } ints[] = {{"--port", &opt.port, 0, 65535, 1, 0},
                {"--io-queues", &opt.io_queues, 1, MAX_IO_QUEUES, 1, 1},
                {"--idle", &opt.idle_ms, 100, 3600000, 1, 1},
                {"--connections", &opt.connections, 1, MAX_CONNECTIONS, 0, 1},
                {"--duration", &opt.duration_s, 1, 600, 0, 1}};
    if (strcmp(a, "--help") == 0 || strcmp(a, "-h") == 0) {
      usage(stdout);
      return 1;
    }
    if (strcmp(a, "--no-task") == 0) {
      opt.no_task = 1;
      continue;
    }
    if (strcmp(a, "--root") == 0) {
      if (!v) return bad_option("%s needs a folder", a);
      opt.root = v, ++i;
      continue;
    }
    size_t k = 0;
    while (k < sizeof ints / sizeof ints[0] && strcmp(a, ints[k].name) != 0) ++k;
    if (k == sizeof ints / sizeof ints[0]) return bad_option("unknown option or word '%s'", a);
    if (!(opt.serve ? ints[k].serve_ok : ints[k].test_ok))
      return bad_option(
          opt.serve ? "%s is an option of the self-test, not of serve" : "%s is an option of serve",
          a);
    if (!v || int_arg(v, ints[k].lo, ints[k].hi, ints[k].out) != 0) {
      fprintf(stderr, "demo: %s needs a number from %d to %d\n", a, ints[k].lo, ints[k].hi);
      return 2;
    }
    ++i;
  }
  return 0;
}

/* The folder served, without a trailing separator: --root, or "site" beside demo.exe. */
static int find_root(void) {
  if (opt.root) {
    snprintf(root_dir, sizeof root_dir, "%s", opt.root);
  } else {
    char exe[MAX_PATH];
    DWORD n = GetModuleFileNameA(NULL, exe, sizeof exe);
    char* sep = n ? strrchr(exe, '\\') : NULL;
    if (sep) *sep = 0;
    snprintf(root_dir, sizeof root_dir, "%s\\site", sep ? exe : ".");
  }
  size_t n = strlen(root_dir);
  while (n > 1 && (root_dir[n - 1] == '/' || root_dir[n - 1] == '\\')) root_dir[--n] = 0;
  DWORD attr = GetFileAttributesA(root_dir);
  if (attr == INVALID_FILE_ATTRIBUTES || !(attr & FILE_ATTRIBUTE_DIRECTORY)) {
    fprintf(stderr, "demo: %s is not a folder\n", root_dir);
    return 2;
  }
  return 0;
}

static int start_server(void) {
  if (vumo_main_start(VUMO_THRD_PRI_NORMAL, main_init, NULL, main_slot) != 0) {
    fprintf(stderr, "demo: the main queue did not start (errno %d)\n", errno);
    return -1;
  }
  snprintf(main_slot->name, sizeof main_slot->name, "vumo_main");
  for (int i = 0; i < opt.io_queues; ++i)
    if (make_queue(&io_slot[i], "io.%d", i) == -1) {
      fprintf(stderr, "demo: I/O queue %d did not start (errno %d)\n", i, errno);
      return -1;
    }
  return start_listening(opt.port);
}

static void stop_server(void) {
  stop_listening();
  for (int i = 0; i < opt.io_queues; ++i) {
    vumo_mpq_call(io_slot[i].qid, -1, "close_all", close_all, 0);
    vumo_mpq_destroy_wait(io_slot[i].qid);
  }
}

static int serve_main(void) {
  if (opt.port < 0) opt.port = 8080;
  if (opt.idle_ms < 0) opt.idle_ms = 15000;
  if (start_server() != 0) return 1;
  printf("serving %s on http://127.0.0.1:%d/ with %d I/O queues; Ctrl-C ends\n", root_dir, port,
         opt.io_queues);
  if (listeners[1] != -1) printf("also on http://[::1]:%d/\n", port);
  fflush(stdout);
  vumo_ts_t t0 = vumo_tick_now();
  vumo_event_wait(stop_event);
  printf("\nstopping on %s after %.1f s\n", stop_reason, (vumo_tick_now() - t0) / 1000.0);
  stop_server();
  vumo_main_exit_wait();
  server_summary();
  queue_table(0);
  printf("%-14s %ld\n", "stalls seen", (long)vumo_atomic_read(&stalls_seen));
  dumps_summary();
  return 0;
}

static int selftest_main(void) {
  if (opt.idle_ms < 0) opt.idle_ms = 1500;
  if (load_checks() != 0) return 1;
  clients_done = vumo_event_create();
  if (start_server() != 0) return 1;
  for (int i = 0; i < GEN_QUEUES; ++i)
    if (make_queue(&gen_slot[i], "gen.%d", i) == -1) return 1;
  printf("vumo %s: serving %s on 127.0.0.1:%d%s with %d I/O queues\n", vumo_get_git_commit(),
         root_dir, port, listeners[1] != -1 ? " and [::1]" : "", opt.io_queues);
  run_probes();

  printf("load: %d connections for %d s, one request at a time each\n", opt.connections,
         opt.duration_s);
  on_terminal = _isatty(_fileno(stdout));
  load_start = vumo_tick_now();
  load_end = load_start + (vumo_ts_t)opt.duration_s * 1000;
  vumo_timer_t ticker = vumo_mpq_set_timer_on_q(vumo_mpq_main(), 250, progress, NULL, 0);
  start_clients();
  int finished = vumo_event_timedwait(clients_done, opt.duration_s * 1000 + 15000);
  vumo_ts_t elapsed = vumo_tick_now() - load_start;
  vumo_mpq_kill_timer(ticker);
  if (on_terminal) printf("\n");
  if (!finished) {
    fprintf(stderr, "demo: %ld connections did not finish\n",
            (long)vumo_atomic_read(&clients_left));
    vumo_atomic_inc(&failed_checks);
  }
  for (int i = 0; i < GEN_QUEUES; ++i) vumo_mpq_destroy_wait(gen_slot[i].qid);
  stop_server();
  vumo_main_exit_wait();

  /* Figures: every queue has ended, so its slot is settled. */
  size_t total = 0;
  uint64_t ok = 0, bad = 0, bytes = 0;
  for (int i = 0; i < opt.connections; ++i) {
    total += clients[i].nlat, ok += clients[i].ok, bad += clients[i].bad;
    bytes += clients[i].bytes_in;
    gen_slot[i % GEN_QUEUES].requests += clients[i].ok + clients[i].bad;
    gen_slot[i % GEN_QUEUES].conns++;
  }
  uint32_t* lat = vumo_malloc((total ? total : 1) * sizeof *lat);
  size_t at = 0;
  for (int i = 0; lat && i < opt.connections; ++i) {
    memcpy(lat + at, clients[i].lat, clients[i].nlat * sizeof *lat);
    at += clients[i].nlat;
  }
  if (lat) qsort(lat, at, sizeof *lat, cmp_u32);
  double secs = elapsed / 1000.0;
  char b[32];
  printf("\n%-14s %llu in %.2f s: %.0f requests/s over %d connections\n", "requests",
         (unsigned long long)(ok + bad), secs, (ok + bad) / secs, opt.connections);
  if (lat && at)
    printf("%-14s p50 %.3f ms   p99 %.3f ms   max %.3f ms\n", "latency", lat[at / 2] / 1000.0,
           lat[at * 99 / 100] / 1000.0, lat[at - 1] / 1000.0);
  printf("%-14s %s received (%.1f MiB/s)\n", "bytes", si_bytes(bytes, b, sizeof b),
         bytes / 1048576.0 / secs);
  long failed = vumo_atomic_read(&failed_checks);
  printf("%-14s %ld failed checks, %llu responses checked ok\n", "errors", failed,
         (unsigned long long)ok);
  printf("%-14s %d of %d passed\n", "probes", probes_run - probes_failed, probes_run);
  printf("%-14s %ld\n", "stalls seen", (long)vumo_atomic_read(&stalls_seen));
  dumps_summary();
  server_summary();
  queue_table(1);
  int good = failed == 0 && probes_failed == 0 && ok > 0;
  printf("\n%s\n", good ? "self-test passed" : "SELF-TEST FAILED");
  return good ? 0 : 1;
}

int main(int argc, char** argv) {
  setvbuf(stdout, NULL, _IOLBF, 0);
  int r = parse_options(argc, argv);
  if (r) return r == 1 ? 0 : r;
  if (find_root() != 0) return 2;
  vumo_set_vlog_func(log_sink);
  /* Before any queue thread exists, as the hook must be. */
  if (vumo_perf_set_callback(perf_hook) != 0)
    fprintf(stderr, "demo: no performance hook (errno %d): calls and delays not counted\n", errno);
  /* The handlers first: the crash-dump layer keeps them as the ones to run after it. */
  stop_event = vumo_event_create();
  signal(SIGINT, on_signal);
  signal(SIGTERM, on_signal);
  SetConsoleCtrlHandler(on_console, TRUE);
  attach_dumps();
  WSADATA wsa; /* for the probes' plain sockets */
  WSAStartup(MAKEWORD(2, 2), &wsa);
  return opt.serve ? serve_main() : selftest_main();
}
