/*
 * The service. The listening sockets live on the main queue "vumo_main", whose data callback
 * receives each accepted connection and hands it round-robin to one of the I/O queues
 * "io.<n>". There the connection's input is read into a small buffer, cut into requests
 * (head, then a Content-Length body) and parsed; each becomes an operation of the
 * connection's task, whose do phase finds the answer on a GENP queue (files.c) and whose
 * done phase puts it in line on the I/O queue, in request order (--no-task runs both phases
 * in place); the socket reads the next request once those taken are answered. A one-shot
 * timer per connection closes it when it stays idle; output that makes no progress for the
 * stall time fails the socket (the descriptor's write-stall timeout), which ends the
 * connection.
 *
 * Memory per connection stays bounded whatever the peer does: at most MAX_WRITES_OUT writes
 * are queued on the socket, a file larger than one chunk is read a chunk at a time with the
 * library's asynchronous file reads, the next chunk only once the socket has taken the
 * previous ones, and a connection takes at most MAX_PIPELINE requests ahead of its answers:
 * reading then pauses until the answers have caught up. The socket's output has a budget,
 * and high and low marks that pause reading while the peer does not take its answers.
 *
 * An idle connection costs little: the socket reads into READ_BUF bytes, and a request is
 * served from there when a read holds it whole. Only the bytes of a request not yet whole,
 * or of requests behind a pause, are kept in a buffer of the connection's own, grown as
 * they need (up to a request's limits) and freed once they have been served.
 */
#include <errno.h>
#include <string.h>

#include "demo.h"

enum {
  MAX_WRITES_OUT = 2, /* writes queued on a socket before its drained event */
  MAX_PIPELINE = 16,  /* requests taken ahead of their answers */
  READ_BUF = 4 << 10, /* a socket's receive buffer: a browser's request fits */
  /* A connection's own input at most: a request short of its end, and one read behind it. */
  MAX_KEPT = MAX_MSG + READ_BUF,
};

/* Two chunks and their heads fit below the high mark: the marks only act on a connection
 * whose answers the peer does not take. */
enum { OUT_BUDGET = 512 << 10, OUT_HIGH = 256 << 10, OUT_LOW = 64 << 10 };

static const char continue_line[] = "HTTP/1.1 100 Continue\r\n\r\n";
static volatile vumo_atomic_t open_conns;
FILE* access_log;

/* A connection lives on its I/O queue and is touched only there. */
struct conn {
  struct conn *next, **pprev; /* on its queue's list */
  vumo_fd_t fd;
  struct qslot* q;
  vumo_task_t task;
  vumo_timer_t idle;
  vumo_ts_t last_active; /* the last request */
  int in_flight;         /* operations taken and not done */
  int writes_out;        /* writes queued since the last drained event */
  int no_more;           /* take no further requests */
  int closing;           /* close once the output has drained */
  int continue_sent;     /* "100 Continue" went out for the head being received */
  int paused;            /* no requests taken: MAX_PIPELINE are ahead of their answers */
  int read_paused;       /* the socket's reading is paused, for the above or the end of input */
  int eof;               /* the peer has finished sending */
  int taking;            /* take_input runs: a nested call leaves the input to it */
  char* in;              /* input kept for later (see above), or NULL */
  size_t in_len, in_cap;
  struct reply *ready, **ready_tail; /* answers in line behind the one being sent */
  int nready;
  struct reply* streaming; /* the answer whose file is being sent */
  char peer[64];           /* for the access log */
};

static void reply_free(struct reply* r) {
  if (r->file != -1) vumo_file_close(r->file);
  vumo_free(r->held);
  vumo_free(r->buf);
  vumo_free(r->req.target);
  vumo_free(r);
}

/* Closing is done from the connection's timer, so that no callback of the task or the
 * descriptor destroys what it runs under. */
static void close_soon(struct conn* c) {
  c->closing = 1;
  if (!c->writes_out) vumo_mpq_resched_oneshot_timer(c->idle, vumo_tick_now());
}

static void conn_end(struct conn* c) {
  if (c->task >= 0) vumo_ref_destroy(c->task, 1); /* cancels what is still in flight */
  vumo_close(c->fd);
  vumo_mpq_kill_timer(c->idle);
  while (c->ready) {
    struct reply* r = c->ready;
    c->ready = r->next;
    reply_free(r);
  }
  if (c->streaming) {
    if (c->streaming->reading)
      c->streaming->conn = NULL; /* the chunk's arrival frees it */
    else
      reply_free(c->streaming);
  }
  if ((*c->pprev = c->next)) c->next->pprev = c->pprev;
  vumo_atomic_dec(&open_conns);
  vumo_free(c->in);
  vumo_free(c);
}

/* ---- output ----------------------------------------------------------------------------- */

static int conn_write(struct conn* c, const void* data, size_t len) {
  if (vumo_write(c->fd, data, len) != (int)len) {
    close_soon(c);
    return -1;
  }
  c->writes_out++;
  c->q->bytes_out += len;
  return 0;
}

static void log_request(struct conn* c, const struct reply* r, uint64_t bytes) {
  char when[32], size[24] = "-";
  log_date(now_seconds(), when);
  if (bytes) snprintf(size, sizeof size, "%llu", (unsigned long long)bytes);
  fprintf(access_log, "%s - - [%s] \"%s %s HTTP/%d.%d\" %d %s\n", c->peer, when,
          r->req.method[0] ? r->req.method : "-", r->req.target ? r->req.target : "-",
          r->req.major < 0 ? 1 : r->req.major, r->req.minor < 0 ? 0 : r->req.minor, r->status,
          size);
  fflush(access_log); /* whole lines, at once, for a reader that follows the file */
}

static void __cdecl chunk_arrived(const vumo_ts_t* queued, vumo_refobj_t robj, uintptr_t argc,
                                  uintptr_t argv[]);

/* Asks for the next chunk of a streamed file. Its completion comes on a GENP queue, which
 * hands a copy to the connection's queue. */
static void __cdecl chunk_read(int cancelled, vumo_fd_t file, ssize_t result, void* data,
                               uintptr_t argc, uintptr_t argv[]) {
  (void)file, (void)argc;
  struct reply* r = (struct reply*)argv[0];
  char* copy = !cancelled && result > 0 ? vumo_malloc((size_t)result) : NULL;
  if (copy) memcpy(copy, data, (size_t)result);
  if (vumo_mpq_run(r->qid, -1, "chunk_arrived", chunk_arrived, 3, (uintptr_t)r, (uintptr_t)copy,
                   (uintptr_t)(copy ? result : -1)) != 0)
    vumo_free(copy); /* the queue has ended: so has the process's service */
}

static int stream_next(struct reply* r) {
  size_t n = r->left < CHUNK ? (size_t)r->left : CHUNK;
  r->reading = 1;
  if (vumo_file_aread(r->file, n, chunk_read, 1, (uintptr_t)r) == 0) return 0;
  r->reading = 0;
  return -1;
}

static void pump(struct conn* c);
static void take_input(struct conn* c, const char* data, size_t len);

/* The socket reads on once the requests taken have been answered, not while their answers
 * are being made: a read posted then waits for the peer, who sends nothing before its
 * answer, and a read that has to wait costs the system several trips (under wine a signal
 * to the queue's thread, the wait that takes it, a completion packet posted and taken),
 * where one posted behind the answer mostly finds the next request there already. */
static void read_on(struct conn* c) {
  if (c->eof || c->closing) return;
  int hold = c->paused || c->in_flight;
  if (hold && !c->read_paused) {
    c->read_paused = vumo_fd_pause_read(c->fd) == 0;
  } else if (!hold && c->read_paused) {
    c->read_paused = 0;
    vumo_fd_resume_read(c->fd); /* delivers what the socket read meanwhile */
  }
}

static void __cdecl chunk_arrived(const vumo_ts_t* queued, vumo_refobj_t robj, uintptr_t argc,
                                  uintptr_t argv[]) {
  (void)queued, (void)robj, (void)argc;
  struct reply* r = (struct reply*)argv[0];
  char* copy = (char*)argv[1];
  intptr_t n = (intptr_t)argv[2];
  r->reading = 0;
  if (!r->conn) {
    vumo_free(copy);
    reply_free(r);
    return;
  }
  if (n <= 0 || !copy) { /* a body cut short cannot be mended: the client sees the close */
    vumo_free(copy);
    close_soon(r->conn);
    return;
  }
  r->held = copy, r->held_len = (size_t)n;
  pump(r->conn);
}

/* The streamed answer's chunk in hand goes out when the socket has room, and the next is
 * asked for at once, so that reading the file and sending overlap. */
static void stream_flush(struct conn* c) {
  struct reply* r = c->streaming;
  if (!r->held || c->writes_out >= MAX_WRITES_OUT) return;
  int failed = conn_write(c, r->held, r->held_len);
  r->left -= r->held_len;
  vumo_free(r->held), r->held = NULL;
  if (failed) return;
  if (!r->left) {
    c->streaming = NULL;
    reply_free(r);
  } else if (stream_next(r) != 0) {
    close_soon(c);
  }
}

/* Writes an answer's head and, when it was made whole, its body. */
static void start_reply(struct conn* c, struct reply* r) {
  int made = r->status >= 300 && r->status != 304; /* an error text is the body */
  if (made && !r->buf) {
    char text[128];
    int n = error_body(text, sizeof text, r->status);
    if ((r->buf = vumo_malloc(HEAD_ROOM + (size_t)n))) memcpy(r->buf + HEAD_ROOM, text, (size_t)n);
    r->body_len = r->buf ? (size_t)n : 0;
    r->type = "text/plain; charset=utf-8";
    r->offset = 0, r->length = r->body_len;
  }
  if (r->status == 304) r->type = NULL, r->length = 0;
  char head[HEAD_ROOM + 512], type[80] = "", length[48] = "";
  int64_t now = now_seconds();
  if (now != c->q->date_s) http_date(now, c->q->date), c->q->date_s = now;
  if (r->type) snprintf(type, sizeof type, "Content-Type: %s\r\n", r->type);
  if (r->status != 304)
    snprintf(length, sizeof length, "Content-Length: %llu\r\n", (unsigned long long)r->length);
  int h =
      snprintf(head, sizeof head, "HTTP/1.1 %d %s\r\nServer: vumo-demo\r\nDate: %s\r\n%s%s%s%s\r\n",
               r->status, vumo_http_parser_status_str(r->status), c->q->date, type, length,
               !r->keep    ? "Connection: close\r\n"
               : r->http10 ? "Connection: keep-alive\r\n"
                           : "",
               r->extra);
  if (h < 0 || h >= (int)sizeof head) h = 0, r->keep = 0;
  uint64_t body = r->head_only || r->status == 304 ? 0 : r->length;
  count_status(c->q, r->status);
  if (access_log) log_request(c, r, body);
  int failed;
  if (r->buf && h <= HEAD_ROOM) {
    char* start = r->buf + HEAD_ROOM - h;
    memcpy(start, head, (size_t)h);
    failed = conn_write(c, start, (size_t)h + (r->head_only ? 0 : r->body_len));
  } else {
    failed = conn_write(c, head, (size_t)h);
    if (!failed && r->buf && !r->head_only) failed = conn_write(c, r->buf + HEAD_ROOM, r->body_len);
  }
  if (!r->keep) c->no_more = 1;
  if (!failed && r->file != -1 && body) {
    r->left = body;
    c->streaming = r;
    if (stream_next(r) != 0) close_soon(c);
    return;
  }
  reply_free(r);
}

/* Sends what is in line, as far as the socket has room. */
static void pump(struct conn* c) {
  while (!c->closing) {
    if (c->streaming) stream_flush(c);
    if (c->streaming || !c->ready || c->writes_out >= MAX_WRITES_OUT) break;
    struct reply* r = c->ready;
    if (!(c->ready = r->next)) c->ready_tail = &c->ready;
    c->nready--;
    start_reply(c, r);
  }
  /* Cleared first: the requests kept, and resuming the socket's reading, may pause again. */
  if (c->paused && c->in_flight + c->nready < MAX_PIPELINE / 2 && !c->closing) {
    c->paused = 0;
    if (!c->taking) take_input(c, NULL, 0);
  }
  if (c->no_more && !c->in_flight && !c->ready && !c->streaming && !c->closing) close_soon(c);
  if (!c->taking) read_on(c);
}

/* ---- requests --------------------------------------------------------------------------- */

/* argv: the connection, the reply. The do phase runs on a GENP queue and touches only the
 * reply; the done phase runs on the connection's queue. */
static void __cdecl request_op(vumo_refobj_t robj, int status, uintptr_t seq, uintptr_t argc,
                               uintptr_t argv[]) {
  (void)robj, (void)seq, (void)argc;
  struct conn* c = (struct conn*)argv[0];
  struct reply* r = (struct reply*)argv[1];
  if (status == TASK_OP_DO) {
    if (!r->status) r->status = resolve(r);
    return;
  }
  if (status != TASK_OP_DONE) {
    reply_free(r);
    return;
  }
  c->in_flight--;
  r->next = NULL;
  *c->ready_tail = r, c->ready_tail = &r->next;
  c->nready++;
  pump(c);
}

/* One framed request: parse it, then hand it to the connection's task. */
static void serve_request(struct conn* c, const char* data, size_t len) {
  struct reply* r = vumo_calloc(1, sizeof *r);
  if (!r || request_parse(c->q->parser, data, len, &r->req) != 0) {
    if (r) vumo_free(r);
    c->no_more = 1;
    pump(c);
    return;
  }
  const struct request* q = &r->req;
  r->file = -1, r->conn = c, r->qid = c->q->qid;
  r->keep = q->major == 1 && (q->minor >= 1 ? !q->conn_close : q->conn_keep_alive);
  r->http10 = q->major == 1 && q->minor == 0;
  r->head_only = q->head;
  if (q->refuse) {
    r->status = q->refuse, r->keep = 0, r->head_only = 0;
  } else if (!q->get && !q->head) {
    r->status = 405;
    snprintf(r->extra, sizeof r->extra, "Allow: GET, HEAD\r\n");
  }
  if (c->in_flight + c->nready + 1 >= MAX_PIPELINE) {
    c->paused = c->read_paused || vumo_fd_pause_read(c->fd) == 0;
    c->read_paused = c->paused;
    if (!c->paused) r->keep = 0; /* then the last one taken */
  }
  if (!r->keep) c->no_more = 1;
  c->in_flight++;
  if (opt.no_task) { /* the same operation, both phases in place */
    uintptr_t words[2] = {(uintptr_t)c, (uintptr_t)r};
    request_op(NULL, TASK_OP_DO, 0, 2, words);
    request_op(NULL, TASK_OP_DONE, 0, 2, words);
    return;
  }
  if (vumo_task_exec(c->task, "request", request_op, 2, (uintptr_t)c, (uintptr_t)r) != 0) {
    c->in_flight--;
    reply_free(r);
    c->no_more = 1;
    pump(c);
  }
}

/* The length of the first request at p, 0 while it is not whole. A head whose body is still
 * on its way, with "Expect: 100-continue", gets the interim answer at once when nothing is
 * ahead of it; behind other answers it would come out of order, and the client sends the
 * body after its own short wait anyway. */
static int frame_request(struct conn* c, const char* p, size_t len) {
  int n = frame_request_bytes(p, len);
  if (n == 0 && !c->continue_sent && !c->in_flight && !c->ready && !c->streaming) {
    size_t head = head_end(p, len);
    if (head && expects_continue(p, head)) {
      c->continue_sent = 1;
      conn_write(c, continue_line, sizeof continue_line - 1);
    }
  }
  return n;
}

/* Appends n bytes to the connection's own input: 0, or -1 when they do not fit or memory
 * ran out. */
static int keep_input(struct conn* c, const char* p, size_t n) {
  if (c->in_len + n > MAX_KEPT) return -1;
  if (c->in_len + n > c->in_cap) {
    size_t cap = c->in_cap ? c->in_cap : READ_BUF;
    while (cap < c->in_len + n) cap *= 2;
    if (cap > MAX_KEPT) cap = MAX_KEPT;
    char* in = vumo_realloc(c->in, cap);
    if (!in) return -1;
    c->in = in, c->in_cap = cap;
  }
  memcpy(c->in + c->in_len, p, n);
  c->in_len += n;
  return 0;
}

static void drop_input(struct conn* c) {
  vumo_free(c->in);
  c->in = NULL, c->in_len = c->in_cap = 0;
}

/* Serves the whole requests of the connection's input: what it kept, then the len bytes
 * just read at data (the library's, valid during the call only), and keeps the rest: a
 * request not yet whole, or what follows a pause. Requests behind a closing one are
 * dropped. Then the socket reads on, unless a pause holds it. */
static void take_input(struct conn* c, const char* data, size_t len) {
  int overflow = 0;
  if (c->in_len && len) {
    overflow = keep_input(c, data, len) != 0;
    data = NULL, len = 0;
  }
  const char* p = c->in_len ? c->in : data;
  size_t n = c->in_len ? c->in_len : len, used = 0;
  c->taking = 1; /* pump, run by the requests served, may end a pause: this loop goes on */
  while (used < n && !overflow && !c->paused && !c->no_more && !c->closing) {
    int m = frame_request(c, p + used, n - used);
    if (m <= 0) break;
    c->continue_sent = 0;
    if (p[used] != '\r' && p[used] != '\n') serve_request(c, p + used, (size_t)m);
    used += (size_t)m; /* empty lines before a request are dropped */
  }
  c->taking = 0;
  if (overflow || c->no_more || c->closing) used = n;
  if (p == c->in) {
    memmove(c->in, c->in + used, n - used);
    if (!(c->in_len = n - used)) drop_input(c);
  } else if (used < n) {
    overflow = keep_input(c, p + used, n - used) != 0;
  }
  if (overflow) { /* memory ran out: the requests taken are answered, then the close */
    c->no_more = 1;
    pump(c);
  }
  read_on(c);
}

static void __cdecl conn_data(void* data, size_t len, uintptr_t argc, uintptr_t argv[],
                              void* extra) {
  (void)argc, (void)extra;
  struct conn* c = (struct conn*)argv[0];
  sample_costs(c->q);
  c->last_active = vumo_tick_now();
  if (len == 0) {
    /* The peer has finished sending: answer what it asked, then close. A request cut short
     * is not answered; reading stops, as a socket at its end would deliver the end again. */
    c->eof = 1;
    if (!c->read_paused) c->read_paused = vumo_fd_pause_read(c->fd) == 0;
    drop_input(c);
    c->no_more = 1;
    pump(c);
    return;
  }
  take_input(c, data, len);
}

static void __cdecl conn_event(vumo_fd_t fd, int event, uintptr_t argc, uintptr_t argv[]) {
  (void)fd, (void)argc;
  struct conn* c = (struct conn*)argv[0];
  if (event == VUMO_FD_DRAINED) {
    c->writes_out = 0;
    pump(c);
  }
  if (event == -ETIMEDOUT) c->q->stalled++; /* the descriptor's write-stall timeout */
  if (event < 0) { /* the socket has left its queue: no drained event comes */
    c->writes_out = 0;
    close_soon(c);
  } else if (c->closing && !c->writes_out) {
    conn_end(c);
  }
}

/* The idle timer fires at the last activity plus the idle time; busy or active since, it
 * is set again, so that requests need not move it. A connection with output on its socket
 * is not idle: its writes either complete, or make no progress for the stall time and the
 * socket fails with the write-stall timeout, so the timer is set again for at most that
 * long. It also ends a closing connection that has nothing left to write. */
static void __cdecl conn_idle(vumo_timer_t timer, const vumo_ts_t* now, uintptr_t argc,
                              uintptr_t argv[]) {
  (void)argc;
  struct conn* c = (struct conn*)argv[0];
  if (c->closing && !c->writes_out) {
    conn_end(c);
    return;
  }
  vumo_ts_t due = c->last_active + (vumo_ts_t)opt.idle_ms;
  if (c->writes_out || c->in_flight || c->streaming || c->ready)
    due = *now + (vumo_ts_t)opt.idle_ms;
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
  if (!q->parser) q->parser = request_parser_create();
  if (c) c->task = opt.no_task ? -2 : vumo_task_create(c, NULL, VUMO_TASK_GEN, 0, q->qid, 0, NULL);
  if (!c || c->task == -1 || !q->parser) {
    if (c && c->task >= 0) vumo_ref_destroy(c->task, 1);
    vumo_free(c);
    vumo_close(fd);
    vumo_atomic_dec(&open_conns);
    return;
  }
  c->fd = fd, c->q = q;
  c->ready_tail = &c->ready;
  snprintf(c->peer, sizeof c->peer, "-");
  if (access_log) {
    vumo_sk_addr_t a;
    int alen = sizeof a;
    if (vumo_getpeername(fd, (struct sockaddr*)&a, &alen) == 0)
      getnameinfo((struct sockaddr*)&a, (socklen_t)alen, c->peer, sizeof c->peer, NULL, 0,
                  NI_NUMERICHOST);
  }
  c->last_active = vumo_tick_now();
  c->idle = vumo_mpq_set_oneshot_timer(c->last_active + (vumo_ts_t)opt.idle_ms, conn_idle, NULL, 1,
                                       (uintptr_t)c);
  if ((c->next = q->open)) q->open->pprev = &c->next;
  c->pprev = &q->open, q->open = c;
  q->conns++;
  if (vumo_mpq_add_stream_socket(fd, READ_BUF, NULL, conn_data, conn_event, 1, (uintptr_t)c) != 0) {
    conn_end(c);
    return;
  }
  vumo_fd_flow_t flow = {.out_budget = OUT_BUDGET,
                         .high_mark = OUT_HIGH,
                         .low_mark = OUT_LOW,
                         .write_stall_ms = (uint32_t)opt.stall_ms};
  if (vumo_fd_set_flow(fd, &flow) != 0) conn_end(c);
}

/* On an I/O queue at the end: closes what is still open. */
static void __cdecl close_all(const vumo_ts_t* queued, vumo_refobj_t robj, uintptr_t argc,
                              uintptr_t argv[]) {
  (void)queued, (void)robj, (void)argc, (void)argv;
  struct qslot* q = my_slot();
  while (q->open) conn_end(q->open);
  request_parser_destroy(q->parser), q->parser = NULL;
  sample_costs(q);
}

/* A connection beyond the limit gets 503 on its socket, which is on no queue yet: a small
 * send to a new socket goes straight into the system's buffer. */
static void refuse_conn(vumo_fd_t fd) {
  char text[64], out[256];
  int n = error_body(text, sizeof text, 503);
  int h = snprintf(out, sizeof out,
                   "HTTP/1.1 503 %s\r\nServer: vumo-demo\r\nContent-Type: text/plain; "
                   "charset=utf-8\r\nContent-Length: %d\r\nConnection: close\r\nRetry-After: "
                   "1\r\n\r\n%s",
                   vumo_http_parser_status_str(503), n, text);
  send((SOCKET)(uintptr_t)fd, out, h, 0);
  shutdown((SOCKET)(uintptr_t)fd, SD_SEND);
  vumo_close(fd);
  count_status(main_slot, 503);
}

/* On the main queue: one accepted connection (the 144-byte accept record). */
static void __cdecl on_accept(void* data, size_t len, uintptr_t argc, uintptr_t argv[],
                              void* extra) {
  (void)argc, (void)argv, (void)extra;
  static unsigned next;
  if (len < 4) return;
  vumo_fd_t fd;
  memcpy(&fd, data, sizeof fd);
  if (vumo_atomic_add_return(1, &open_conns) > opt.limit) {
    vumo_atomic_dec(&open_conns);
    refuse_conn(fd);
    return;
  }
  struct qslot* q = &io_slot[next++ % (unsigned)opt.io_queues];
  if (vumo_mpq_run(q->qid, -1, "adopt_conn", adopt_conn, 1, (uintptr_t)fd) != 0) {
    vumo_atomic_dec(&open_conns);
    vumo_close(fd);
  }
}

static void __cdecl on_listen_event(vumo_fd_t fd, int event, uintptr_t argc, uintptr_t argv[]) {
  (void)argc, (void)argv;
  if (event < 0 && !vumo_atomic_read(&stopping))
    fprintf(stderr, "\ndemo: listening socket %d failed (%d)\n", (int)fd, event);
}

vumo_fd_t listeners[2] = {-1, -1};
int port;

/* Listens on one address; the socket or -1. The backlog is the system's largest, so that a
 * burst of thousands of connects waits in it while the one posted accept takes them. */
static vumo_fd_t listen_on(const char* text, int want_port, int quiet) {
  vumo_sk_addr_t a;
  int alen = vumo_ip_sk_addr_from_string(&a, text, (unsigned short)want_port);
  if (alen <= 0) {
    fprintf(stderr, "demo: %s is not an IP address\n", text);
    return -1;
  }
  vumo_fd_t s =
      vumo_socket(alen == (int)sizeof a.in4 ? AF_INET : AF_INET6, SOCK_STREAM, IPPROTO_TCP);
  if (s == -1 || vumo_bind(s, (const struct sockaddr*)&a, alen) != 0 ||
      vumo_getsockname(s, (struct sockaddr*)&a, &alen) != 0) {
    if (!quiet)
      fprintf(stderr, "demo: cannot listen on %s port %d (error %d)\n", text, want_port,
              WSAGetLastError());
    if (s != -1) vumo_close(s);
    return -1;
  }
  if (vumo_mpq_listen_on_q(vumo_mpq_main(), s, SOMAXCONN, on_accept, on_listen_event, 0) != 0) {
    if (!quiet) fprintf(stderr, "demo: listen failed (errno %d)\n", errno);
    vumo_close(s);
    return -1;
  }
  port = vumo_ip_sk_addr_port(&a);
  return s;
}

/* Listens on --bind's address or on 127.0.0.1:port and, when the system has IPv6, on [::1]
 * at the same port. */
static int start_listening(int want_port) {
  if (opt.bind) return (listeners[0] = listen_on(opt.bind, want_port, 0)) == -1 ? -1 : 0;
  if ((listeners[0] = listen_on("127.0.0.1", want_port, 0)) == -1) return -1;
  listeners[1] = listen_on("::1", port, 1);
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
  if (opt.log) {
    access_log = strcmp(opt.log, "-") == 0 ? stdout : fopen(opt.log, "ab");
    if (!access_log) {
      fprintf(stderr, "demo: cannot open the log %s\n", opt.log);
      return -1;
    }
    setvbuf(access_log, NULL, _IOLBF, 4096);
  }
  if (vumo_main_start(VUMO_THRD_PRI_NORMAL, main_init, NULL, main_slot) != 0) {
    fprintf(stderr, "demo: the main queue did not start (errno %d)\n", errno);
    return -1;
  }
  snprintf(main_slot->name, sizeof main_slot->name, "vumo_main");
  if (files_start() != 0) {
    fprintf(stderr, "demo: no table of open files (errno %d)\n", errno);
    return -1;
  }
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
  files_stop();
  if (access_log && access_log != stdout) fclose(access_log);
  access_log = NULL;
}
