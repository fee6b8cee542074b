/*
 * The service. The listening sockets live on the main queue "vumo_main", whose data callback
 * receives each accepted connection and hands it round-robin to one of the I/O queues
 * "io.<n>". There the connection's requests are framed (head, then a Content-Length body)
 * and parsed with a vumo HTTP parser handle; each becomes an operation of the connection's
 * task, whose do phase reads the file on a GENP queue and whose done phase writes the answer
 * on the I/O queue, in request order (--no-task runs both phases in place). A one-shot timer
 * per connection closes it when it stays idle.
 */
#include <errno.h>
#include <string.h>

#include "demo.h"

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
  if (vumo_task_exec(c->task, "request", request_op, 2, (uintptr_t)c, (uintptr_t)r) != 0) {
    reply_free(r);
    c->no_more = 1;
    if (!c->in_flight && !c->writing) c->closing = 1, conn_end(c);
    return;
  }
  c->in_flight++;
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
                                       (uintptr_t)c);
  if ((c->next = q->open)) q->open->pprev = &c->next;
  c->pprev = &q->open, q->open = c;
  q->conns++;
  if (vumo_mpq_add_stream_socket(fd, MAX_MSG, frame_request, conn_data, conn_event, 1,
                                 (uintptr_t)c) != 0)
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
  if (vumo_mpq_run(q->qid, -1, "adopt_conn", adopt_conn, 1, (uintptr_t)fd) != 0) vumo_close(fd);
}

static void __cdecl on_listen_event(vumo_fd_t fd, int event, uintptr_t argc, uintptr_t argv[]) {
  (void)argc, (void)argv;
  if (event < 0 && !vumo_atomic_read(&stopping))
    fprintf(stderr, "\ndemo: listening socket %d failed (%d)\n", (int)fd, event);
}

vumo_fd_t listeners[2] = {-1, -1};
int port;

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

int __cdecl main_init(void* arg) {
  vumo_mpq_set_q_arg(arg);
  return queue_init(arg);
}

int start_server(void) {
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

void stop_server(void) {
  stop_listening();
  for (int i = 0; i < opt.io_queues; ++i) {
    vumo_mpq_call(io_slot[i].qid, -1, "close_all", close_all, 0);
    vumo_mpq_destroy_wait(io_slot[i].qid);
  }
}
