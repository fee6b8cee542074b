/*
 * vumo demo: a pipeline of threads handing work to each other through vumo's locks and
 * conditions, with the library's log sink, system information and a unique id.
 *
 * Three producer threads each push numbered jobs onto a bounded ring; two consumer threads
 * take them off, checksum them and count them. The main thread waits for all jobs to be
 * consumed and checks that every job arrived exactly once.
 */
#include <windows.h>

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <vumo.h>

#define PRODUCERS 3
#define CONSUMERS 2
#define JOBS_PER_PRODUCER 20000
#define RING 64

static struct {
  vumo_lock_t lock;
  vumo_cond_t not_empty, not_full;
  unsigned ring[RING];
  int head, count, produced_done;
  unsigned long long sum;
  int consumed;
} q;

static int __cdecl sink(int level, const char *format, va_list args) {
  if (!format) return 0;
  printf("[%d] ", level);
  vprintf(format, args);
  return 0;
}

static DWORD WINAPI producer(void *arg) {
  unsigned base = (unsigned)(uintptr_t)arg * JOBS_PER_PRODUCER;
  for (unsigned i = 0; i < JOBS_PER_PRODUCER; ++i) {
    vumo_lock_lock(q.lock);
    while (q.count == RING) vumo_cond_wait(q.not_full, q.lock);
    q.ring[(q.head + q.count++) % RING] = base + i + 1;
    vumo_lock_unlock(q.lock);
    vumo_cond_signal(q.not_empty);
  }
  vumo_lock_lock(q.lock);
  q.produced_done++;
  vumo_lock_unlock(q.lock);
  vumo_cond_broadcast(q.not_empty);
  return 0;
}

static DWORD WINAPI consumer(void *arg) {
  int mine = 0;
  for (;;) {
    vumo_lock_lock(q.lock);
    while (q.count == 0 && q.produced_done < PRODUCERS) vumo_cond_wait(q.not_empty, q.lock);
    if (q.count == 0) {
      vumo_lock_unlock(q.lock);
      break;
    }
    unsigned job = q.ring[q.head];
    q.head = (q.head + 1) % RING;
    q.count--;
    q.sum += job;
    q.consumed++;
    mine++;
    vumo_lock_unlock(q.lock);
    vumo_cond_signal(q.not_full);
  }
  vumo_log(6, "consumer %d (thread %u) took %d jobs\n", (int)(uintptr_t)arg,
           vumo_thread_self_id(), mine);
  return 0;
}

int main(void) {
  vumo_set_vlog_func(sink);
  vumo_set_log_level(7);

  char os[64], uuid[33], enc[64];
  vumo_os_version(os, sizeof os);
  vumo_get_uuid(uuid, sizeof uuid);
  vumo_uri_encode(enc, "jobs done/all ok", sizeof enc);
  vumo_log(6, "vumo %s (%s) on %s, %d processors, page %u bytes\n", vumo_get_git_branch(),
           vumo_get_git_commit(), os, vumo_processors_count(), vumo_page_size());
  vumo_log(6, "run id %s, tag %s\n", uuid, enc);

  q.lock = vumo_lock_create(0);
  q.not_empty = vumo_cond_create();
  q.not_full = vumo_cond_create();
  if (!q.lock || !q.not_empty || !q.not_full) return 1;

  HANDLE threads[PRODUCERS + CONSUMERS];
  for (int i = 0; i < CONSUMERS; ++i) {
    threads[i] = CreateThread(NULL, 0, consumer, (void *)(uintptr_t)i, 0, NULL);
    SetThreadPriority(threads[i], THREAD_PRIORITY_ABOVE_NORMAL);
  }
  for (int i = 0; i < PRODUCERS; ++i)
    threads[CONSUMERS + i] = CreateThread(NULL, 0, producer, (void *)(uintptr_t)i, 0, NULL);
  WaitForMultipleObjects(PRODUCERS + CONSUMERS, threads, TRUE, INFINITE);

  const unsigned long long n = (unsigned long long)PRODUCERS * JOBS_PER_PRODUCER;
  int ok = q.consumed == (int)n && q.sum == n * (n + 1) / 2;
  vumo_log(ok ? 6 : 3, "%d jobs consumed, checksum %llu: %s\n", q.consumed, q.sum,
           ok ? "every job arrived exactly once" : "JOBS LOST OR DUPLICATED");
  return ok ? 0 : 1;
}
