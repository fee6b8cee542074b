/* Timers and a periodic job on a queue of one's own.
 *
 * A queue is a thread with a mailbox: calls and timers queued to it run there one at a time,
 * so the state they share needs no lock. Here a "sampler" queue runs a periodic job every
 * 20 ms, a one-shot timer doubles the job's pace after 100 ms, and the job ends itself after
 * its tenth run. The main thread only starts things and waits for the end. */
#include <stdio.h>

#include "vumo.h"

#define RUNS 10

/* Touched only on the sampler queue's thread. */
static struct {
  int runs;
  vumo_ts_t first, last;
  vumo_timer_t job;
} sampler = {0, 0, 0, -1};

static vumo_event_t finished;

/* The periodic job. now is the tick at which the queue began firing its due timers; argv
 * holds the words given at creation, here a label. */
static void __cdecl job(vumo_timer_t timer, const vumo_ts_t* now, uintptr_t argc,
                        uintptr_t argv[]) {
  (void)argc;
  if (sampler.runs++ == 0) sampler.first = *now;
  sampler.last = *now;
  printf("timers: %s run %d at +%u ms\n", (const char*)argv[0], sampler.runs,
         (unsigned)(*now - sampler.first));
  if (sampler.runs == RUNS) {
    vumo_mpq_kill_timer(timer); /* a timer function may kill its own timer */
    vumo_event_set(finished);
  }
}

/* Runs once when the job's record goes: the place to free what its words own. */
static void __cdecl job_gone(uintptr_t argc, uintptr_t argv[]) {
  (void)argc, (void)argv;
  printf("timers: the job's record is freed\n");
}

/* One-shot: the job's interval becomes 10 ms from now on. */
static void __cdecl speed_up(vumo_timer_t timer, const vumo_ts_t* now, uintptr_t argc,
                             uintptr_t argv[]) {
  (void)timer, (void)now, (void)argc, (void)argv;
  printf("timers: faster after run %d\n", sampler.runs);
  vumo_mpq_resched_timer(sampler.job, 10);
}

/* Queued to the sampler: makes both timers on its own queue, so they fire there. */
static void __cdecl setup(const vumo_ts_t* queued, vumo_refobj_t robj, uintptr_t argc,
                          uintptr_t argv[]) {
  (void)queued, (void)robj, (void)argc, (void)argv;
  sampler.job = vumo_mpq_set_timer(20, job, job_gone, 1, (uintptr_t) "sample");
  if (sampler.job == -1 ||
      vumo_mpq_set_oneshot_timer(vumo_tick_now() + 100, speed_up, NULL, 0) == -1) {
    fprintf(stderr, "timers: no timer\n");
    vumo_event_set(finished);
  }
}

int main(void) {
  vumo_mpq_t q;
  int ok;
  setvbuf(stdout, NULL, _IONBF, 0);
  finished = vumo_event_create();
  /* priority level, most calls waiting, name; no init or fini callbacks */
  q = vumo_mpq_create(VUMO_THRD_PRI_NORMAL, 100, "sampler", NULL, NULL, NULL);
  if (!finished || q == -1) return 1;
  /* vumo_mpq_call waits until setup has run on the sampler queue. */
  if (vumo_mpq_call(q, -1, "setup", setup, 0) != 0) return 1;
  ok = vumo_event_timedwait(finished, 10000);
  vumo_mpq_destroy_wait(q); /* runs what was queued, then the queue's thread ends */
  vumo_event_destroy(finished);
  printf("timers: %d runs over %u ms\n", sampler.runs, (unsigned)(sampler.last - sampler.first));
  return !ok || sampler.runs != RUNS;
}
