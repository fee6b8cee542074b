/*
 * vumo demo: a loopback HTTP/1.1 file service and its own load generator, in one program.
 *
 *   demo serve [--port N] [--bind ADDRESS] [--root DIR] [--list] [--log FILE] [--io-queues N]
 *              [--idle MS] [--stall MS] [--limit N] [--no-task]
 *       serves DIR on 127.0.0.1 and ::1 (or ADDRESS) until Ctrl-C or SIGTERM, then prints a
 *       summary.
 *   demo [--connections N] [--duration S] [--io-queues N] [--root DIR] [--idle MS] [--no-task]
 *       the self-test: serves on a free port, probes the service's rules (keep-alive, idle
 *       timeout, 400/404/405, paths outside the folder, 301, 304, 206), drives N connections
 *       for S seconds checking every response, and prints a summary; non-zero exit when any
 *       check failed.
 *
 * How it is built: the listening sockets live on the main queue "vumo_main", whose data
 * callback receives each accepted connection and hands it round-robin to one of the I/O
 * queues "io.<n>". There the connection's requests are framed (head, then a Content-Length
 * body) and parsed with a vumo HTTP parser handle; each becomes an operation of the
 * connection's task, whose do phase finds the answer on a GENP queue and whose done phase
 * writes it on the I/O queue, in request order (--no-task runs both phases in place); large
 * files are streamed in chunks read with the library's asynchronous file reads, smaller ones
 * stay open between requests in a table the GENP threads share (files.c). A one-shot
 * timer per connection closes it when it stays idle; the socket's write-stall timeout, when
 * its peer stops reading. The generator's connections live on their own I/O queues
 * "gen.<n>" and run one request at a time each. Per-queue
 * figures come from the performance hook and vumo_mpq_last_costs; stalls are counted from
 * the library's log messages; crash dumps go to "dumps" beside demo.exe. The probes use
 * plain blocking sockets, a client independent of the library.
 */
#include <errno.h>
#include <io.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>

#include "demo.h"

struct options opt = {.port = -1,
                      .io_queues = 4,
                      .idle_ms = -1,
                      .connections = 16,
                      .duration_s = 5,
                      .limit = 10000,
                      .stall_ms = 30000};

char root_dir[MAX_PATH];
static vumo_event_t stop_event;
volatile vumo_atomic_t stopping;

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

static void usage(FILE* to) {
  fprintf(to,
          "usage: demo [options]          self-test: serve, drive, check, summarise\n"
          "       demo serve [options]    serve until Ctrl-C or SIGTERM\n"
          "options:\n"
          "  --port N          serve: the port (default 8080; 0 takes any free one)\n"
          "  --bind ADDRESS    serve: listen on this IPv4 or IPv6 address only (default\n"
          "                    127.0.0.1 and ::1)\n"
          "  --log FILE        serve: an access log line per request, in the common log\n"
          "                    format, appended to FILE (- for standard output)\n"
          "  --root DIR        the folder served (default: examples/site of the source tree)\n"
          "  --list            folders without index.html are answered with a listing\n"
          "  --stall MS        a connection whose writes make no progress for MS ms is closed\n"
          "                    (default 30000)\n"
          "  --limit N         connections served at once; more get 503 (default 10000)\n"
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
                {"--stall", &opt.stall_ms, 100, 3600000, 1, 1},
                {"--limit", &opt.limit, 1, 1000000, 1, 1},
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
    if (strcmp(a, "--list") == 0) {
      opt.list = 1;
      continue;
    }
    static const struct {
      const char *name, *needs;
      const char** out;
      int serve_only;
    } texts[] = {{"--root", "%s needs a folder", &opt.root, 0},
                 {"--bind", "%s needs an address", &opt.bind, 1},
                 {"--log", "%s needs a file or -", &opt.log, 1}};
    size_t t = 0;
    while (t < sizeof texts / sizeof texts[0] && strcmp(a, texts[t].name) != 0) ++t;
    if (t < sizeof texts / sizeof texts[0]) {
      if (!v) return bad_option(texts[t].needs, a);
      if (texts[t].serve_only && !opt.serve) return bad_option("%s is an option of serve", a);
      *texts[t].out = v, ++i;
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

/* The folder served, without a trailing separator: --root, or examples/site of the source
 * tree the demo was built from (under wine the Unix root is drive Z:), or "site" beside
 * demo.exe. Also in UTF-16, as a full path, for the names below it. */
static int find_root(void) {
  if (opt.root) {
    snprintf(root_dir, sizeof root_dir, "%s", opt.root);
  } else {
    snprintf(root_dir, sizeof root_dir, "%s%s", DEMO_SOURCE_SITE[0] == '/' ? "Z:" : "",
             DEMO_SOURCE_SITE);
    DWORD attr = GetFileAttributesA(root_dir);
    if (attr == INVALID_FILE_ATTRIBUTES || !(attr & FILE_ATTRIBUTE_DIRECTORY)) {
      char exe[MAX_PATH];
      DWORD n = GetModuleFileNameA(NULL, exe, sizeof exe);
      char* sep = n ? strrchr(exe, '\\') : NULL;
      if (sep) *sep = 0;
      snprintf(root_dir, sizeof root_dir, "%s\\site", sep ? exe : ".");
    }
  }
  size_t n = strlen(root_dir);
  while (n > 1 && (root_dir[n - 1] == '/' || root_dir[n - 1] == '\\')) root_dir[--n] = 0;
  DWORD attr = GetFileAttributesA(root_dir);
  wchar_t w[MAX_PATH];
  if (attr == INVALID_FILE_ATTRIBUTES || !(attr & FILE_ATTRIBUTE_DIRECTORY) ||
      !MultiByteToWideChar(CP_ACP, 0, root_dir, -1, w, MAX_PATH) ||
      !GetFullPathNameW(w, MAX_PATH, root_w, NULL)) {
    fprintf(stderr, "demo: %s is not a folder\n", root_dir);
    return 2;
  }
  size_t wn = wcslen(root_w);
  while (wn > 3 && (root_w[wn - 1] == L'\\' || root_w[wn - 1] == L'/')) root_w[--wn] = 0;
  return 0;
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
  if (opt.port < 0) opt.port = 0;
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
  uint64_t ok, bad, bytes;
  uint32_t* lat;
  size_t at;
  load_figures(&ok, &bad, &bytes, &lat, &at);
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
