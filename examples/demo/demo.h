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
#define MAX_MSG 65536              /* a server connection's largest request */
#define CLIENT_MAX_MSG (128 << 10) /* a generator connection's largest response */
#define MAX_HEAD 8192              /* a request head longer than this is refused */
#define MAX_FILE (8 << 20)         /* larger files are refused with 500 */
#define URL_MAX 2048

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
};
extern struct options opt;
extern char root_dir[MAX_PATH];
extern volatile vumo_atomic_t stopping; /* the generator's end: no new requests */

/* ---- report.c: queues' figures, the library's messages, crash dumps, the summary -------- */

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

/* ---- http.c: framing and the pieces of HTTP both sides use ---------------------------- */

int ieq_prefix(const char* s, const char* prefix);
size_t head_end(const char* p, size_t len);
long content_length(const char* p, size_t head);
int frame_message(const void* data, size_t len, size_t max, int lenient);
int error_body(char* buf, size_t size, int status);

/* ---- files.c: request targets to files ------------------------------------------------ */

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

int map_path(const char* url, char* out, size_t size);
const char* content_type(const char* path);
int load_file(struct reply* r);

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
