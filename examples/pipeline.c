/* A task pipeline: the work of each step runs in parallel, the steps finish in order.
 *
 * A task runs a stream of operations for one logical object. Each operation's function is
 * called twice: with TASK_OP_DO on a queue of the pool the task's type names (here CPUP, one
 * queue per processor), where several run at once, then with TASK_OP_DONE one at a time and
 * in the order the operations were accepted. So a slow step does not hold up the work of
 * the others, and what comes out keeps the order of what went in. Here each step counts the
 * primes in a block of numbers; the done phases print a running total. */
#include <stdio.h>

#include "vumo.h"

#define STEPS 12
#define BLOCK 20000

struct step {
  unsigned from;   /* set before the exec */
  unsigned primes; /* written by the do phase, read by the done phase */
};

static struct step steps[STEPS];
static unsigned next_done, total, out_of_order;
static vumo_event_t finished;

static unsigned count_primes(unsigned from, unsigned to) {
  unsigned n, d, count = 0;
  for (n = from < 2 ? 2 : from; n < to; ++n) {
    for (d = 2; d * d <= n && n % d; ++d) {
    }
    count += d * d > n;
  }
  return count;
}

/* argv[0]: the step's index, argv[1]: its record. seq numbers operations from 1. */
static void __cdecl step_f(vumo_refobj_t task, int status, uintptr_t seq, uintptr_t argc,
                           uintptr_t argv[]) {
  struct step* s = (struct step*)argv[1];
  unsigned index = (unsigned)argv[0];
  (void)task, (void)seq, (void)argc;
  switch (status) {
    case TASK_OP_DO: /* in parallel with other steps' do phases */
      s->primes = count_primes(s->from, s->from + BLOCK);
      break;
    case TASK_OP_DONE: /* one at a time, in exec order */
      if (index != next_done) out_of_order = 1;
      total += s->primes;
      printf("pipeline: step %2u: %4u primes in [%u, %u), %5u so far\n", index, s->primes, s->from,
             s->from + BLOCK, total);
      if (++next_done == STEPS) vumo_event_set(finished);
      break;
    case TASK_OP_CANCELLED: /* the task went first: only release what the words own */
      break;
  }
}

int main(void) {
  vumo_task_t task;
  unsigned i;
  int ok;
  setvbuf(stdout, NULL, _IONBF, 0);
  finished = vumo_event_create();
  /* No arg or destructor, type CPU, not serial (steps overlap), no own queue (the done phases
   * borrow a GENP queue), not chained, no wait function. */
  task = vumo_task_create(NULL, NULL, VUMO_TASK_CPU, 0, -1, 0, NULL);
  if (!finished || task == -1) return 1;
  for (i = 0; i < STEPS; ++i) {
    /* Earlier steps get larger numbers: their do phases take longer and end after those of
     * later steps, which the done phases do not show. */
    steps[i].from = (STEPS - i) * BLOCK * 5;
    if (vumo_task_exec(task, "count primes", step_f, 2, (uintptr_t)i, (uintptr_t)&steps[i])) {
      fprintf(stderr, "pipeline: exec refused\n");
      return 1;
    }
  }
  ok = vumo_event_timedwait(finished, 30000);
  vumo_ref_destroy(task, 1); /* ends the task; nothing is left in it here */
  vumo_event_destroy(finished);
  printf("pipeline: %u steps, %u primes%s\n", next_done, total,
         out_of_order ? ", OUT OF ORDER" : "");
  return !ok || out_of_order || next_done != STEPS;
}
