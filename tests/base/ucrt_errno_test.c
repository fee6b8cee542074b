/* A caller built against the universal C runtime: its errno is not the library's, so it reads
 * the library's errors through vumo_errno. Linked without mingw's start-up code, which belongs
 * to the other runtime; the exit code names the first check that failed (0: all passed). */
#include <errno.h>
#include <windows.h>

#include "vumo.h"

static int first_failure;

static void check(int ok, int code) {
  if (!ok && !first_failure) first_failure = code;
}

static DWORD WINAPI read_on_other_thread(void* out) {
  *(int*)out = vumo_errno();
  return 0;
}

void __cdecl ucrt_main(void) {
  errno = 0;
  check(vumo_mpq_destroy(0x7FFF) == -1, 1); /* an id that never resolves */
  check(errno == 0, 2);                     /* this runtime's errno: out of the library's reach */
  check(vumo_errno() == EINVAL, 3);
  check(vumo_mpq_timer_active(0x7FFF, NULL) == -1, 4);
  check(vumo_errno() == ENOENT, 5);

  vumo_tls_key_t key;
  check(vumo_tls_key_create(&key) == 0, 6);
  check(vumo_errno() == ENOENT, 7); /* a success leaves it */
  vumo_tls_key_delete(key);

  int other = -1;
  HANDLE t = CreateThread(NULL, 0, read_on_other_thread, &other, 0, NULL);
  check(t != NULL && WaitForSingleObject(t, 30000) == WAIT_OBJECT_0, 8);
  check(other == 0, 9); /* per thread: nothing failed there */
  if (t) CloseHandle(t);
  ExitProcess((UINT)first_failure);
}
