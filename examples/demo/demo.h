/*
 * The demo's own header: what its parts (main, server, HTTP, files, load generator, report)
 * share. Everything here runs on the queues the demo makes; each record says which thread
 * writes it.
 */
#ifndef VUMO_DEMO_H
#define VUMO_DEMO_H

/* The system headers in the order they need. */
/* clang-format off */
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
/* clang-format on */

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <vumo.h>

#define MAX_IO_QUEUES 16
#define GEN_QUEUES 2
#define MAX_CONNECTIONS 512
#define MAX_HEAD (64 << 10)  /* a longer request head gets 431 */
#define MAX_FIELD (8 << 10)  /* a longer header line (name and value) gets 431 */
#define MAX_TARGET (8 << 10) /* a longer request target gets 414 */
#define MAX_BODY (4 << 10)   /* a request body that the server reads and drops; 413 beyond */
#define MAX_MSG (MAX_HEAD + MAX_BODY) /* the largest request a server connection keeps */
#define CLIENT_MAX_MSG (128 << 10)    /* a generator connection's largest response */
#define CHUNK (64 << 10)              /* files larger than this are sent in chunks of it */

/* ---- main.c: options and shared state ------------------------------------------------- */

struct options {
  int serve;
  int port;
  const char* root;
  int io_queues;
  int idle_ms;
  int connections;
  int duration_s;
  int no_task; /* answer on the I/O queue itself, without the connection's task */
  int list;    /* folders without index.html are listed */
  int limit;   /* connections served at once; more get 503 */
  int stall_ms;
  const char* bind; /* the one address to listen on, else 127.0.0.1 and ::1 */
  const char* log;  /* the access log's file, "-" for standard output */
};
extern struct options opt;
extern char root_dir[MAX_PATH];
extern volatile vumo_atomic_t stopping; /* the generator's end: no new requests */

/* The answers the service gives, as the summary counts them. */
#define NSTATUS 16
extern const int status_codes[NSTATUS];
struct qslot;
void count_status(struct qslot* q, int status);

/* ---- report.c: queues' figures, the library's messages, crash dumps, the summary -------- */

/* One per queue the demo made. Written only on that queue's thread; read by others only
 * after the queue ended, except the progress line's plain counters. */
struct qslot {
  char name[16];
  vumo_mpq_t qid;
  uint64_t busy_us, wait_us, last_busy, last_wait; /* sums of the loop turns sampled */
  uint64_t calls, max_delay_us;                    /* from the performance hook */
  uint64_t conns, requests, bytes_out, stalled;
  uint64_t by_status[NSTATUS + 1]; /* as status_codes, then any other */
  struct conn* open;               /* the queue's open connections */
  struct request_parser* parser;   /* the I/O queue's, for every connection of it */
  int64_t date_s;                  /* the second of date, the answers' Date header */
  char date[32];
  /* For the progress line: the last 100 ms window's busy share and longest queued delay,
   * published whole by the queue's own sampling timer. */
  uint64_t window_busy, window_wait, window_delay_us;
  volatile vumo_atomic_t busy_permille, delay_us;
};
extern struct qslot slots[1 + MAX_IO_QUEUES + GEN_QUEUES];
extern struct qslot *const main_slot, *const io_slot, *const gen_slot;
extern volatile vumo_atomic_t stalls_seen;

struct qslot* my_slot(void);
void sample_costs(struct qslot* s);
void __cdecl perf_hook(const char* name, int flag, int queued_delay_us, int cost_us);
int __cdecl queue_init(void* arg);
int __cdecl log_sink(int level, const char* format, va_list args);
vumo_mpq_t make_queue(struct qslot* s, const char* fmt, int n);
const char* si_bytes(uint64_t n, char* buf, size_t size);
void queue_table(int with_gen);
void server_summary(void);
void __cdecl progress(vumo_timer_t timer, const vumo_ts_t* now, uintptr_t argc, uintptr_t argv[]);
extern int on_terminal;
extern vumo_ts_t load_start, load_end;
void attach_dumps(void);
void dumps_summary(void);

/* ---- http.c: framing, requests, answers' heads, dates -------------------------------- */

int ieq_prefix(const char* s, const char* prefix);
size_t head_end(const char* p, size_t len);
long content_length(const char* p, size_t head);
int expects_continue(const char* p, size_t head);
int frame_message(const void* data, size_t len, size_t max, int lenient);
int frame_request_bytes(const char* p, size_t len);
int error_body(char* buf, size_t size, int status);

/* A request head as the server acts on it. */
struct request {
  char method[16];
  int get, head;    /* the methods served */
  int major, minor; /* -1 when the head did not get that far */
  int complete;     /* the message was whole */
  int refuse;       /* 0, or the status that refuses it: 400 413 414 431 505 */
  int hosts;        /* Host fields seen */
  int conn_close, conn_keep_alive;
  char* target;            /* origin form (an absolute form's path); vumo_strdup'd */
  char if_none_match[512]; /* the header values answered to; empty when absent */
  char if_modified_since[64];
  char range[128];
  char if_range[128];
};
struct request_parser;
struct request_parser* request_parser_create(void);
void request_parser_destroy(struct request_parser* rp);
/* Parses one framed request into *r: 0, or -ENOMEM. */
int request_parse(struct request_parser* rp, const char* data, size_t len, struct request* r);

int64_t filetime_seconds(const FILETIME* ft);
int64_t now_seconds(void);
void http_date(int64_t s, char out[32]);
void log_date(int64_t s, char out[32]);
int64_t parse_http_date(const char* v);

/* ---- files.c: request targets to answers ---------------------------------------------- */

/* One answer, made by a request's do phase and written by its done phase. A body made in
 * the do phase has the head's room before it, so that one write sends both; a larger file
 * stays open and is streamed by the server. */
enum { HEAD_ROOM = 1024 };
struct reply {
  struct reply* next; /* on its connection's list of answers waiting their turn */
  struct conn* conn;  /* NULL once the connection ended while a chunk was being read */
  vumo_mpq_t qid;     /* the connection's queue */
  struct request req;
  int status, keep, http10, head_only;
  const char* type;
  char etag[48];
  char extra[768]; /* headers beyond the common ones, each ending in CRLF */
  char* buf;       /* HEAD_ROOM bytes, then body_len bytes of body, or NULL */
  size_t body_len;
  uint64_t offset, length; /* the part of the file answered */
  vumo_fd_t file;          /* open for streaming, else -1 */
  uint64_t left;           /* bytes still to read from it */
  int reading;             /* a chunk is being read */
  char* held;              /* a chunk read and not yet written */
  size_t held_len;
};

extern wchar_t root_w[MAX_PATH];
int map_path(const char* target, wchar_t** out, int* folder);
const char* content_type(const wchar_t* path);
int resolve(struct reply* r);
/* The table of open files: made with the service (its sweeping timer on the main queue),
 * closed at its end. */
int files_start(void);
void files_stop(void);

/* ---- server.c: listening, connections, requests --------------------------------------- */

extern vumo_fd_t listeners[2];
extern int port;
int __cdecl main_init(void* arg);
int start_server(void);
void stop_server(void);

/* ---- load.c: the self-test's generator and probes ------------------------------------- */

extern volatile vumo_atomic_t answered, failed_checks, clients_left;
extern vumo_event_t clients_done;
extern int probes_run, probes_failed;
int load_checks(void);
int start_clients(void);
void run_probes(void);
/* The generator's figures, added into the generator queues' slots; the latencies of every
 * answered request, sorted, in *lat (vumo_free it). */
void load_figures(uint64_t* ok, uint64_t* bad, uint64_t* bytes, uint32_t** lat, size_t* nlat);

#endif
