#include "net/file/file.h"

#include <limits.h>

#include <algorithm>

#include "base/err.h"
#include "os/ntoskrnl/kernel/err/sys.h"
#include "os/ntoskrnl/win.h"

namespace vumo {
namespace {

// The access mode is flags & 3; mode 3 has no meaning.
inline constexpr int kAccessMask = 3;
inline constexpr int kAccessModes = 3;
constinit const DWORD kAccess[kAccessModes] = {
    GENERIC_READ,                  // 0: read
    GENERIC_WRITE,                 // 1: write
    GENERIC_READ | GENERIC_WRITE,  // 2: both
};

// The disposition from the C runtime's _O_CREAT (0x100), _O_TRUNC (0x200) and _O_EXCL
// (0x400) bits, indexed by (flags >> 8) & 7. Exclusive means something only with create.
inline constexpr int kDispositionShift = 8;
inline constexpr int kDispositionMask = 7;
constinit const DWORD kDisposition[kDispositionMask + 1] = {
    OPEN_EXISTING,      // none
    OPEN_ALWAYS,        // create
    TRUNCATE_EXISTING,  // truncate
    CREATE_ALWAYS,      // create | truncate
    OPEN_EXISTING,      // exclusive
    CREATE_NEW,         // create | exclusive
    TRUNCATE_EXISTING,  // truncate | exclusive
    CREATE_NEW,         // create | truncate | exclusive
};

constinit const DWORD kSeekMethod[] = {FILE_BEGIN, FILE_CURRENT, FILE_END};

inline constexpr size_t kMaxTransfer = INT_MAX;

// Negative values are never handles the caller opened: -1 is the "no handle" value of the
// library, and the system reads -1, -2 ... as the current process, thread and the like, on
// which a read would fail and a close would succeed without closing anything.
bool handle_of(vumo_fd_t file, HANDLE* h) {
  if (file < 0) return false;
  *h = reinterpret_cast<HANDLE>(static_cast<intptr_t>(file));
  return true;
}

inline constexpr int kBadHandle = sys_error(ERROR_INVALID_HANDLE);

// One transfer at the handle's position; Io is ReadFile or WriteFile.
template <class Buf, class Io>
int file_transfer(vumo_fd_t file, Buf buf, size_t len, Io io) {
  HANDLE h;
  if (!handle_of(file, &h)) return kBadHandle;
  if (!buf && len) return -EINVAL;
  DWORD n;
  if (!io(h, buf, static_cast<DWORD>(std::min(len, kMaxTransfer)), &n, nullptr))
    return last_sys_error();
  return static_cast<int>(n);
}

}  // namespace

vumo_fd_t file_open(const char* path, int flags) {
  int mode = flags & kAccessMask;
  if (mode >= kAccessModes || !path) return -EINVAL;
  HANDLE h =
      CreateFileA(path, kAccess[mode], FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, kDisposition[(flags >> kDispositionShift) & kDispositionMask],
                  FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return last_sys_error();
  return static_cast<vumo_fd_t>(reinterpret_cast<intptr_t>(h));
}

int file_close(vumo_fd_t file) {
  file_async_end(file);
  HANDLE h;
  if (!handle_of(file, &h)) return kBadHandle;
  return CloseHandle(h) ? 0 : last_sys_error();
}

int file_read(vumo_fd_t file, void* buf, size_t len) {
  return file_transfer(file, buf, len, ReadFile);
}

int file_write(vumo_fd_t file, const void* buf, size_t len) {
  return file_transfer(file, buf, len, WriteFile);
}

long file_lseek(vumo_fd_t file, long offset, int whence) {
  HANDLE h;
  if (!handle_of(file, &h)) return kBadHandle;
  if (whence < 0 || whence > 2) return -EINVAL;
  // The 64-bit form: its position cannot be mistaken for its failure value, and a position
  // beyond what a long holds is reported instead of coming back negative.
  LARGE_INTEGER distance, pos;
  distance.QuadPart = offset;
  if (!SetFilePointerEx(h, distance, &pos, kSeekMethod[whence])) return last_sys_error();
  if (pos.QuadPart > LONG_MAX) return -EOVERFLOW;
  return static_cast<long>(pos.QuadPart);
}

}  // namespace vumo

using namespace vumo;

extern "C" {

// Returns its result as it is: handles, and system codes negated, with errno untouched.
VUMO_API vumo_fd_t __cdecl vumo_file_open(const char* path, int flags) {
  return file_open(path, flags);
}

VUMO_API int __cdecl vumo_file_close(vumo_fd_t file) { return errno_result(file_close(file)); }

VUMO_API int __cdecl vumo_file_read(vumo_fd_t file, void* buf, size_t len) {
  return errno_result(file_read(file, buf, len));
}

VUMO_API int __cdecl vumo_file_write(vumo_fd_t file, const void* buf, size_t len) {
  return errno_result(file_write(file, buf, len));
}

VUMO_API long __cdecl vumo_file_lseek(vumo_fd_t file, long offset, int whence) {
  return errno_result(static_cast<int>(file_lseek(file, offset, whence)));
}

// -1 with errno untouched when the system cannot tell the size; EOVERFLOW (errno set) when
// it does not fit a long.
VUMO_API long __cdecl vumo_file_size(vumo_fd_t file) {
  HANDLE h;
  LARGE_INTEGER size;
  if (!handle_of(file, &h) || !GetFileSizeEx(h, &size)) return -1;
  if (size.QuadPart > LONG_MAX) return errno_result(-EOVERFLOW);
  return static_cast<long>(size.QuadPart);
}

}  // extern "C"
