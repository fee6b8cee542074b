/*
 * The demo's figures: each queue's busy and wait time from vumo_mpq_last_costs, calls and
 * queued delays from the performance hook, stalls counted from the library's log messages,
 * the self-test's progress line, the summaries, and the crash dumps attached to "dumps"
 * beside demo.exe.
 */
#include <string.h>

#include "demo.h"

/* One array with fixed places: the main queue, then room for MAX_IO_QUEUES I/O queues even if
   fewer run, then the generator's. Plain fields belong to the queue's own thread; those that
   progress reads from the main queue are atomics. */
struct qslot slots[1 + MAX_IO_QUEUES + GEN_QUEUES];
struct qslot *const main_slot = &slots[0], *const io_slot = &slots[1],
                    *const gen_slot = &slots[1 + MAX_IO_QUEUES];
volatile vumo_atomic_t stalls_seen;

/* Finds the slot through the argument the queue was created with. The range check gives NULL for a
   queue whose argument is something else, and callers then count nothing. */
struct qslot* my_slot(void) {
  struct qslot* s = vumo_mpq_get_q_arg();
  return s >= slots && s < slots + sizeof slots / sizeof slots[0] ? s : NULL;
}

/* Adds the loop turn vumo_mpq_last_costs reports, when it is a new one. Turns in which none
 * of the demo's code ran are not seen: the sums are a lower bound. */
void sample_costs(struct qslot* s) {
  uint64_t busy, wait;
  if (!s || vumo_mpq_last_costs(&busy, &wait) != 0) return;
  /* Several callbacks can run in one loop turn and see the same pair; adding it each time would
     inflate the sums. Two turns in a row with equal figures therefore count as one. */
  if (busy == s->last_busy && wait == s->last_wait) return;
  s->last_busy = busy, s->last_wait = wait;
  s->busy_us += busy, s->wait_us += wait;
}

void __cdecl perf_hook(const char* name, int flag, int queued_delay_us, int cost_us) {
  (void)name, (void)flag, (void)cost_us;
  struct qslot* s = my_slot();
  if (!s) return;
  s->calls++;
  /* Tested as signed before the cast, since a negative delay would turn into a huge unsigned one.
     max_delay_us covers the whole run, window_delay_us the time since the last sample_tick. */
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
  /* Works on what was added since the previous tick: 300 us busy and 700 us waiting give all =
     1000 and 300 permille. */
  uint64_t busy = s->busy_us - s->window_busy, all = busy + (s->wait_us - s->window_wait);
  s->window_busy = s->busy_us, s->window_wait = s->wait_us;
  /* With nothing new to measure the last share stays, which also avoids dividing by zero. */
  if (all) vumo_atomic_set(&s->busy_permille, (int32_t)(busy * 1000 / all));
  vumo_atomic_set(&s->delay_us,
                  (int32_t)(s->window_delay_us < 0x7FFFFFFF ? s->window_delay_us : 0x7FFFFFFF));
  /* Cleared after it is published, so the next tick reports the largest delay of its own window. */
  s->window_delay_us = 0;
}

/* Runs on the new queue, so vumo_mpq_this gives that queue's handle and the sampling timer is set
   on it. */
int __cdecl queue_init(void* arg) {
  struct qslot* s = arg;
  s->qid = vumo_mpq_this();
  return vumo_mpq_set_timer(100, sample_tick, NULL, 0) == -1 ? -1 : 0;
}

/* The library's messages: stalls are counted, warnings and worse shown. */
int __cdecl log_sink(int level, const char* format, va_list args) {
  if (!format) return 0;
  /* Looks in the format string, before arguments are filled in, so the phrase must be part of the
     library's literal text. */
  if (strstr(format, "stalling detected")) vumo_atomic_inc(&stalls_seen);
  if (level <= 3) {
    fputs("\n", stderr);
    vfprintf(stderr, format, args);
  }
  return 0;
}

/* s must be an element of slots: it becomes the queue's argument, which queue_init fills in and
   my_slot looks up. fmt takes one int. */
vumo_mpq_t make_queue(struct qslot* s, const char* fmt, int n) {
  snprintf(s->name, sizeof s->name, fmt, n);
  return vumo_mpq_create_flags(VUMO_MPQ_F_IO, VUMO_THRD_PRI_NORMAL, 100000, s->name, queue_init,
                               NULL, s);
}
const char* si_bytes(uint64_t n, char* buf, size_t size) {
  /* Units change at ten, not one: 10239 prints as bytes, 10240 as 10.0 KiB, and 5 MiB still as
     5120.0 KiB. */
  if (n >= 10u << 20)
    snprintf(buf, size, "%.1f MiB", n / 1048576.0);
  else if (n >= 10u << 10)
    snprintf(buf, size, "%.1f KiB", n / 1024.0);
  else
    snprintf(buf, size, "%u B", (unsigned)n);
  return buf;
}

void queue_table(int with_gen) {
  printf("\n%-10s %8s %9s %10s %10s %6s %8s %10s\n", "queue", "conns", "requests", "busy ms",
         "wait ms", "busy%", "calls", "max delay");
  int n = 1 + opt.io_queues;
  for (int i = 0; i < (int)(sizeof slots / sizeof slots[0]); ++i) {
    struct qslot* s = &slots[i];
    /* Leaves out the places of I/O queues that were not asked for, and the generator's when
       serving. */
    if ((i >= n && i < 1 + MAX_IO_QUEUES) || (!with_gen && i >= 1 + MAX_IO_QUEUES)) continue;
    uint64_t all = s->busy_us + s->wait_us;
    printf("%-10s %8llu %9llu %10.1f %10.1f %5.1f%% %8llu %8.2fms\n", s->name,
           (unsigned long long)s->conns, (unsigned long long)s->requests, s->busy_us / 1000.0,
           s->wait_us / 1000.0, all ? 100.0 * s->busy_us / all : 0.0, (unsigned long long)s->calls,
           s->max_delay_us / 1000.0);
  }
}

const int status_codes[NSTATUS] = {200, 206, 301, 304, 400, 403, 404, 405,
                                   413, 414, 416, 431, 500, 503, 505, 100};

void count_status(struct qslot* q, int status) {
  int i = 0;
  while (i < NSTATUS && status_codes[i] != status) ++i;
  /* A status not in the list ends the search at i == NSTATUS, so by_status needs one element more
     than status_codes. The increments are plain: q must be the slot of the calling queue. */
  q->by_status[i]++;
  q->requests++;
}

/* One line: connections, requests by answer (those given), bytes, connections ended for
 * not reading. The 503s of connections over the limit are the main queue's. */
void server_summary(void) {
  uint64_t conns = 0, reqs = 0, bytes = 0, stalled = 0, st[NSTATUS + 1] = {0};
  /* Starts at -1 to take in the main queue's slot. The slots are read without a lock, so the
     queues must have ended. */
  for (int i = -1; i < opt.io_queues; ++i) {
    const struct qslot* s = i < 0 ? main_slot : &io_slot[i];
    conns += s->conns, reqs += s->requests, bytes += s->bytes_out, stalled += s->stalled;
    for (int k = 0; k <= NSTATUS; ++k) st[k] += s->by_status[k];
  }
  char b[32], list[512] = "";
  size_t at = 0;
  /* snprintf returns the length it wanted, so at can pass the end of list; the loop test then
     stops before sizeof list - at would wrap. */
  for (int k = 0; k <= NSTATUS && at < sizeof list; ++k)
    if (st[k])
      at += (size_t)snprintf(list + at, sizeof list - at, "%s%s%d: %llu", at ? ", " : "",
                             k < NSTATUS ? "" : "other", k < NSTATUS ? status_codes[k] : 0,
                             (unsigned long long)st[k]);
  printf("server: %llu connections, %llu requests (%s), %s sent, %llu stalled\n",
         (unsigned long long)conns, (unsigned long long)reqs, list, si_bytes(bytes, b, sizeof b),
         (unsigned long long)stalled);
}

/* ---- the main queue's progress line ----------------------------------------------------- */

int on_terminal;
vumo_ts_t load_start, load_end;

void __cdecl progress(vumo_timer_t timer, const vumo_ts_t* now, uintptr_t argc, uintptr_t argv[]) {
  (void)timer, (void)argc, (void)argv;
  static vumo_ts_t last_print;
  static int32_t last_answered;
  /* This timer is also what ends the load on time: each client sees the flag when it is about to
     send its next request. */
  if (*now >= load_end) vumo_atomic_set(&stopping, 1);
  if (!on_terminal && *now - last_print < 1000 && *now < load_end) return;
  int32_t a = vumo_atomic_read(&answered);
  double secs = (*now - load_start) / 1000.0;
  /* The first line has no earlier one to compare with and shows 0. After that, 1200 more answers
     in 250 ms make 4800 per second. */
  double rate = last_print ? (a - last_answered) * 1000.0 / (double)(*now - last_print) : 0;
  last_print = *now, last_answered = a;
  int32_t busy_sum = 0, busy_max = 0, delay_max = 0;
  for (int i = 0; i < opt.io_queues; ++i) {
    int32_t b = vumo_atomic_read(&io_slot[i].busy_permille);
    int32_t d = vumo_atomic_read(&io_slot[i].delay_us);
    busy_sum += b, busy_max = b > busy_max ? b : busy_max,
                   delay_max = d > delay_max ? d : delay_max;
  }
  /* Permille become percent here: queues at 300, 500, 100 and 300 sum to 1200, shown as 30% with a
     maximum of 50%. */
  printf(
      "%s%5.1f s %8ld answered %7.0f req/s %ld failed  io busy %3ld%% (max %3ld%%) delay "
      "%5.2f ms%s",
      on_terminal ? "\r" : "", secs, (long)a, rate, (long)vumo_atomic_read(&failed_checks),
      (long)(busy_sum / opt.io_queues / 10), (long)(busy_max / 10), delay_max / 1000.0,
      on_terminal ? " " : "\n");
  fflush(stdout);
}

static char dump_dir[MAX_PATH];
static volatile vumo_atomic_t dumps_written;

static int __cdecl on_dump(const vumo_xdump_info_t* info) {
  vumo_atomic_inc(&dumps_written);
  fprintf(stderr, "\ndemo: %s dump written: %s\n", info->kind ? "stall" : "crash", info->path);
  return 0;
}

/* Crash dumps go to "dumps" beside demo.exe (the build folder). */
void attach_dumps(void) {
  /* The 8 bytes held back leave room for the separator, "dumps" and the terminator. */
  DWORD n = GetModuleFileNameA(NULL, dump_dir, sizeof dump_dir - 8);
  char* sep = n ? strrchr(dump_dir, '\\') : NULL;
  /* Overwrites from the last backslash on, so C:\demo\demo.exe becomes C:\demo\dumps. Without a
     backslash the name is relative to the current folder. */
  snprintf(sep ? sep : dump_dir, sizeof dump_dir - (sep ? (size_t)(sep - dump_dir) : 0), "%sdumps",
           sep ? "\\" : "");
  CreateDirectoryA(dump_dir, NULL); /* there already: fine */
  int r = vumo_xdump_attach(dump_dir, on_dump);
  if (r != 0) {
    fprintf(stderr, "demo: crash dumps not attached (%d)\n", r);
    /* An empty name is how dumps_summary knows that nothing was attached. */
    dump_dir[0] = 0;
  }
}

void dumps_summary(void) {
  if (dump_dir[0])
    printf("%-14s %ld written, to %s\n", "crash dumps", (long)vumo_atomic_read(&dumps_written),
           dump_dir);
  else
    printf("%-14s not attached\n", "crash dumps");
}
