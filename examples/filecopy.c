/* Asynchronous file copy: reads and writes run on the library's threads, the caller does not
 * block on the disk.
 *
 * Each operation runs as the blocking system call on a queue of the LTWP pool (threads for
 * long blocking work), then its completion is called on a GENP queue. The operations of one
 * handle run one at a time, in the order they were asked for, and complete in that order:
 * so a read issued after the previous read's completion reads the next chunk, and an empty
 * write queued after the data writes completes once they all have. */
#include <stdio.h>
#include <string.h>

#include "vumo.h"

#define CHUNK 65536
#define SOURCE "filecopy_source.tmp"
#define TARGET "filecopy_target.tmp"
#define O_WRITE_CREATE_TRUNC 0x301 /* write access | _O_CREAT | _O_TRUNC */

static vumo_fd_t src = -1, dst = -1;
static long copied;
static int failed;
static vumo_event_t finished;

static void __cdecl read_done(int cancelled, vumo_fd_t file, ssize_t result, void* data,
                              uintptr_t argc, uintptr_t argv[]);

/* The empty write after the data: every write before it has completed. */
static void __cdecl all_written(int cancelled, vumo_fd_t file, ssize_t result, uintptr_t argc,
                                uintptr_t argv[]) {
  (void)file, (void)argc, (void)argv;
  if (cancelled || result < 0) failed = 1;
  vumo_event_set(finished);
}

static void __cdecl chunk_written(int cancelled, vumo_fd_t file, ssize_t result, uintptr_t argc,
                                  uintptr_t argv[]) {
  (void)file, (void)argc, (void)argv;
  if (cancelled || result < 0)
    failed = 1;
  else
    copied += (long)result;
}

static void finish(void) {
  if (vumo_file_awrite(dst, NULL, 0, all_written, 0) != 0) {
    failed = 1;
    vumo_event_set(finished);
  }
}

/* A chunk read: hand it to the writer (the data is copied before awrite returns, and freed
 * by the library when this function returns), then ask for the next one. */
static void __cdecl read_done(int cancelled, vumo_fd_t file, ssize_t result, void* data,
                              uintptr_t argc, uintptr_t argv[]) {
  (void)argc, (void)argv;
  if (cancelled || result < 0) {
    failed = 1;
    finish();
  } else if (result == 0) {
    finish(); /* the end of the source */
  } else if (vumo_file_awrite(dst, data, (size_t)result, chunk_written, 0) != 0 ||
             vumo_file_aread(file, CHUNK, read_done, 0) != 0) {
    failed = 1;
    finish();
  }
}

/* A source of a few hundred kilobytes, not a multiple of the chunk size. */
static int make_source(long size) {
  FILE* f = fopen(SOURCE, "wb");
  long i;
  if (!f) return -1;
  for (i = 0; i < size; ++i) fputc((int)(i * 7 % 251), f);
  return fclose(f);
}

static int same_files(void) {
  FILE *a = fopen(SOURCE, "rb"), *b = fopen(TARGET, "rb");
  int ca = 0, cb = 0;
  while (a && b && (ca = fgetc(a)) == (cb = fgetc(b)) && ca != EOF) {
  }
  if (a) fclose(a);
  if (b) fclose(b);
  return a && b && ca == EOF && cb == EOF;
}

int main(void) {
  const long size = 5 * CHUNK + 1234;
  int ok;
  setvbuf(stdout, NULL, _IONBF, 0);
  finished = vumo_event_create();
  if (!finished || make_source(size) != 0) return 1;
  src = vumo_file_open(SOURCE, 0);
  dst = vumo_file_open(TARGET, O_WRITE_CREATE_TRUNC);
  if (src < 0 || dst < 0) {
    fprintf(stderr, "filecopy: open failed (system error %d)\n", -(src < 0 ? src : dst));
    return 1;
  }
  if (vumo_file_aread(src, CHUNK, read_done, 0) != 0) return 1;
  /* The caller is free meanwhile; here it just waits for the end. */
  ok = vumo_event_timedwait(finished, 30000);
  vumo_file_close(src);
  vumo_file_close(dst);
  vumo_event_destroy(finished);
  ok = ok && !failed && copied == size && same_files();
  printf("filecopy: %ld of %ld bytes copied, %s\n", copied, size,
         ok ? "the copy is the same" : "FAILED");
  remove(SOURCE);
  remove(TARGET);
  return !ok;
}
