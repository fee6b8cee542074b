// Files: the synchronous operations on Windows file handles. They touch only the handle
// they are given and keep no state, so any thread may call them on any handle; ordering
// calls on one handle is the caller's affair. The asynchronous operations (async.cc) run
// them on pool queues, in order per handle, through a task kept in the handle's file record.
//
// Results follow the library's rule: a count, a position or a handle, or a negated Windows
// system error code (the C runtime's numbers only where the library itself refuses an
// argument: -EINVAL, -EOVERFLOW).
#pragma once

#include <stddef.h>

#include "vumo.h"

namespace vumo {

// The handle, or the negated system error code; -EINVAL for access mode 3 or a null path.
vumo_fd_t file_open(const char* path, int flags);
int file_close(vumo_fd_t file);
// At most 0x7FFFFFFF bytes move per call, so that every count is a non-negative int.
int file_read(vumo_fd_t file, void* buf, size_t len);
int file_write(vumo_fd_t file, const void* buf, size_t len);
// The new position; -EOVERFLOW when it does not fit a long (the position has moved).
long file_lseek(vumo_fd_t file, long offset, int whence);

// The first step of a close: takes the handle's file record out of the descriptor table and
// asks its task for its end, so that the operations it still holds complete as cancelled,
// in their turn, and the task goes after them. Nothing for a handle that never had an
// asynchronous operation, or that is a descriptor on a queue.
void file_async_end(vumo_fd_t file);

}  // namespace vumo
