// Thin wrappers of the C runtime's file functions: results and errno are the runtime's, and
// a failure's errno is the library's last error too.
#include <direct.h>
#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <stdio.h>
#include <sys/stat.h>

#include "base/err.h"
#include "vumo.h"

namespace {

int crt_result(int r) {
  if (r == -1) vumo::set_errno(errno);
  return r;
}

}  // namespace

extern "C" {

VUMO_API int __cdecl vumo_os_open(const char* path, int flags, int mode) {
  return crt_result(_sopen(path, flags, _SH_DENYNO, (flags & _O_CREAT) ? mode : 0));
}

VUMO_API int __cdecl vumo_os_fstat(int fd, struct _stat64i32* st) {
  return crt_result(_fstat64i32(fd, st));
}
VUMO_API int __cdecl vumo_os_stat(const char* path, struct _stat64i32* st) {
  return crt_result(_stat64i32(path, st));
}
VUMO_API int __cdecl vumo_os_mkdir(const char* path) { return crt_result(_mkdir(path)); }
VUMO_API int __cdecl vumo_os_rmdir(const char* path) { return crt_result(_rmdir(path)); }
VUMO_API int __cdecl vumo_os_rename(const char* from, const char* to) {
  return crt_result(rename(from, to));
}
VUMO_API int __cdecl vumo_os_unlink(const char* path) { return crt_result(remove(path)); }

}  // extern "C"
