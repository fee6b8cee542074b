/* A user's program: logs through vumo, has a queue of its own add two numbers, and checks
 * that the header, the package it was built with and the DLL it runs with are one release.
 * Its exit code is the verdict. */
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <vumo.h>
#ifndef VUMO_STATIC
#include <windows.h>
#endif

#define STR2(x) #x
#define STR(x) STR2(x)
#define HEADER_VERSION \
  STR(VUMO_VERSION_MAJOR) "." STR(VUMO_VERSION_MINOR) "." STR(VUMO_VERSION_PATCH)

static int __cdecl to_stdout(int level, const char* format, va_list args) {
  (void)level;
  return vprintf(format, args);
}

/* Runs on the worker queue's thread: argv holds the two numbers and where the sum goes. */
static void __cdecl add(const vumo_ts_t* queued_ts, vumo_refobj_t robj, uintptr_t argc,
                        uintptr_t argv[]) {
  (void)queued_ts;
  (void)robj;
  if (argc == 3) *(uintptr_t*)argv[2] = argv[0] + argv[1];
}

#ifndef VUMO_STATIC
/* The file version in vumo.dll's version resource, as "major.minor.patch". */
static int dll_version(char* out, size_t size) {
  char path[MAX_PATH];
  HMODULE dll = GetModuleHandleA("vumo.dll");
  if (!dll || !GetModuleFileNameA(dll, path, sizeof path)) return -1;
  static char data[4096];
  DWORD len = GetFileVersionInfoSizeA(path, NULL);
  if (len == 0 || len > sizeof data || !GetFileVersionInfoA(path, 0, len, data)) return -1;
  VS_FIXEDFILEINFO* info;
  UINT info_len;
  if (!VerQueryValueA(data, "\\", (void**)&info, &info_len)) return -1;
  snprintf(out, size, "%lu.%lu.%lu", (unsigned long)HIWORD(info->dwFileVersionMS),
           (unsigned long)LOWORD(info->dwFileVersionMS),
           (unsigned long)HIWORD(info->dwFileVersionLS));
  return 0;
}
#endif

int main(void) {
  vumo_set_vlog_func(to_stdout);
  vumo_log(3, "vumo %s (%s) on %d processors\n", vumo_get_git_branch(), vumo_get_git_commit(),
           vumo_processors_count());
  int status = 0;

  uintptr_t sum = 0;
  vumo_mpq_t worker = vumo_mpq_create(0, 16, "worker", NULL, NULL, NULL);
  if (worker == -1 ||
      vumo_mpq_call(worker, -1, "add", add, 3, VUMO_W(40), VUMO_W(2), VUMO_W(&sum)) != 0 ||
      vumo_mpq_destroy_wait(worker) != 0) {
    status = 1;
  }
  printf("worker queue: 40 + 2 = %lu\n", (unsigned long)sum);
  if (sum != 42) status = 1;

  printf("header %s", HEADER_VERSION);
#ifdef VUMO_PACKAGE_VERSION
  printf(", package %s", VUMO_PACKAGE_VERSION);
  if (strcmp(VUMO_PACKAGE_VERSION, HEADER_VERSION) != 0) status = 1;
#endif
#ifndef VUMO_STATIC
  char dll[32] = "none";
  if (dll_version(dll, sizeof dll) != 0 || strcmp(dll, HEADER_VERSION) != 0) status = 1;
  printf(", dll %s", dll);
#endif
  printf(status ? ": mismatch\n" : ": agree\n");
  return status;
}
