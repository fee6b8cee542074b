/* Crash dumps and stall reports, attached at start-up.
 *
 * vumo_xdump_attach makes the library write a minidump into a folder when code of the
 * library's family faults (any fault on a queue thread counts), and when a queue stops making
 * progress for 9 to 17 seconds: a stall, found by the library's watchdog, which also logs
 * "System stalling detected" for it. The callback hears of each dump. A real program
 * attaches once in main and sends the dumps home at its next start.
 *
 * This one shows both: a queued call that blocks its queue until the stall's dump is written
 * (a dozen seconds), then a queued call that writes through a null pointer. The process ends
 * with that fault, after its dump. */
#include <stdio.h>

#include "vumo.h"

static vumo_event_t stall_dumped;

/* Called on the thread that faulted, or for a stall on the watchdog's; the process may be
 * about to end, so print and flush at once and do nothing that could wait. */
static int __cdecl dump_written(const vumo_xdump_info_t* info) {
  printf("crashdump: wrote %s for a %s at %p\n", info->path, info->kind ? "stall" : "fault",
         info->fault_addr);
  fflush(stdout);
  if (info->kind == 1) vumo_event_set(stall_dumped);
  return 0;
}

/* The library's own messages (level 2, "vumo: ...") go to a sink; the default one is silent. */
static int __cdecl to_stderr(int level, const char* format, va_list args) {
  (void)level;
  if (format) vfprintf(stderr, format, args);
  return 0;
}

/* Holds its queue without letting it run anything else, as a call stuck on a lock would. */
static void __cdecl block_queue(const vumo_ts_t* queued, vumo_refobj_t robj, uintptr_t argc,
                                uintptr_t argv[]) {
  (void)queued, (void)robj, (void)argc, (void)argv;
  printf("crashdump: blocking the worker queue\n");
  if (!vumo_event_timedwait(stall_dumped, 40000)) printf("crashdump: no stall dump\n");
}

static void __cdecl fault(const vumo_ts_t* queued, vumo_refobj_t robj, uintptr_t argc,
                          uintptr_t argv[]) {
  volatile int* nowhere = (volatile int*)argv[0];
  (void)queued, (void)robj, (void)argc;
  printf("crashdump: writing through a null pointer\n");
  *nowhere = 1;
}

/* The dumps go to the folder named on the command line, else to "dumps". */
int main(int argc, char** argv) {
  const char* folder = argc > 1 ? argv[1] : "dumps";
  vumo_mpq_t worker;
  setvbuf(stdout, NULL, _IONBF, 0);
  vumo_set_vlog_func(to_stderr);
  stall_dumped = vumo_event_create();
  vumo_os_mkdir(folder); /* fails harmlessly when it exists */
  /* 0: attached (the status itself, not errno). */
  if (!stall_dumped || vumo_xdump_attach(folder, dump_written) != 0) return 1;
  worker = vumo_mpq_create(VUMO_THRD_PRI_NORMAL, 100, "worker", NULL, NULL, NULL);
  if (worker == -1) return 1;
  /* vumo_mpq_call waits until the call has run: here, until the stall was reported. */
  vumo_mpq_call(worker, -1, "block", block_queue, 0);
  vumo_mpq_call(worker, -1, "fault", fault, 1, (uintptr_t)0);
  printf("crashdump: still running after the fault?\n");
  vumo_xdump_detach();
  return 1;
}
