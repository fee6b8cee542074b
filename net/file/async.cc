// Asynchronous files: read, write and seek run as the blocking system call on a queue of
// the long-task pool, serialised per handle through one serial task and reported through
// the caller's completion function on the queue that task borrows from GENP.
//
// Records. A handle's first asynchronous operation puts a file record (kind 0) into the
// descriptor table, with the handle's task; the record and the task stay until
// vumo_file_close. Creation races are settled by the table's insertion: the loser discards
// its record and its task and uses the winner's. The task's argument is its record, of which
// it holds a reference that its destructor gives back: a do or done phase reaches the record
// through the task it runs for, without a table lookup.
//
// Operations. Each is one task operation whose words are the handle, two words of its own,
// the completion function, then the caller's words; the do phase stores its result into one
// of its own words for the done phase. What the operation owns (a read's buffer, a write's
// copy) is freed by the run that ends it, done or cancelled, so that a cancellation after the
// do phase leaks nothing.
//
// Closing takes the record out of the table and marks it closed before the handle is closed,
// so that every operation still to run finds it so: its do phase never touches the handle,
// which by then may name another file, and its done phase reports it cancelled. The task
// itself is ended by one more operation, asked for behind all the others, whose done phase
// has the task destroyed from GENP (it holds the task's read lock, which the destruction
// waits for).
// Destroying the task at the close instead would cancel the waiting operations at once,
// while the one in flight reports later, out of its turn; this way the cancelled ones come
// through the task in the order they were asked for, as completions always do. An operation
// asked for while the close ran (its thread found the record just before it went) lands
// behind the end: the end waits for it by asking for itself once more.
#include <limits.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <new>

#include "base/err.h"
#include "kernel/mpq/call.h"
#include "kernel/mpqp/mpqp.h"
#include "kernel/refobj/refobj.h"
#include "kernel/task/task.h"
#include "net/fd/fd.h"
#include "net/file/file.h"
#include "os/ntoskrnl/kernel/mem/mem.h"

struct file_rec {
  fd_head h;                     // kind kFdKindFile
  std::atomic<vumo_ref_t> task;  // the handle's task, -1 once destroyed
  std::atomic<bool> closed;      // set by the close once the record has left the table
  // The buffers of the handle's last read and of its last write's copy, kept for the next
  // ones (blocks, below), or null.
  std::atomic<void*> read_spare;
  std::atomic<void*> write_spare;
};

namespace vumo {
namespace {

constexpr char kReadName[] = "file_async_read";
constexpr char kWriteName[] = "file_async_write";
constexpr char kSeekName[] = "file_async_lseek";
constexpr char kCloseName[] = "file_async_close";
constexpr char kDestroyName[] = "afile_task_destroy";

// Words of an operation ahead of the caller's, and what is left of a task operation's words.
inline constexpr uintptr_t kOpWords = 4;
inline constexpr uintptr_t kMaxCallerWords = kSyncMaxWords - kOpWords;

// The result of a do phase that finds its handle closed (its done phase then cancels): what
// the system says of a closed handle.
inline constexpr int kClosed = sys_error(ERROR_INVALID_HANDLE);

// One read moves at most what an int counts, as the synchronous read does.
inline constexpr size_t kMaxRead = INT_MAX;

// Buffers. A read's buffer and a write's copy live in blocks that hold their size ahead of
// the bytes, and a handle keeps the last of each kind for the next operation of that kind,
// up to kMaxSpare bytes. Made anew for each operation, a buffer costs an allocation and a
// free on two threads, and above some hundred KiB the system maps fresh pages for it and
// unmaps them every time, which costs more than the transfer. The spare is taken and given
// back by exchange: a write's copy is made by the thread that asks, while an earlier write
// may be giving its copy back.
inline constexpr size_t kMaxSpare = 1u << 20;
// Ahead of the bytes, so that they keep the allocator's alignment.
inline constexpr size_t kBlockHead = alignof(std::max_align_t);
static_assert(kBlockHead >= sizeof(size_t));

size_t& block_size(void* bytes) {
  return *reinterpret_cast<size_t*>(static_cast<char*>(bytes) - kBlockHead);
}

void block_free(void* bytes) {
  if (bytes) mem_free(static_cast<char*>(bytes) - kBlockHead);
}

// A buffer of at least len bytes (> 0): the spare when it is large enough, else a new one;
// null when none can be had. Acquire: the last user of the spare is done with its bytes.
void* block_take(std::atomic<void*>& spare, size_t len) {
  void* bytes = spare.exchange(nullptr, std::memory_order_acquire);
  if (bytes && block_size(bytes) >= len) return bytes;
  block_free(bytes);
  if (len > SIZE_MAX - kBlockHead) return nullptr;
  auto* block = static_cast<char*>(mem_alloc(kBlockHead + len));
  if (!block) return nullptr;
  bytes = block + kBlockHead;
  block_size(bytes) = len;
  return bytes;
}

// A buffer whose operation has ended: the spare from now on (the one it replaces is freed),
// or freed when it is too large or there is no record to keep it. Release: done with the
// bytes before the next user has them.
void block_give(std::atomic<void*>* spare, void* bytes) {
  if (!bytes) return;
  if (!spare || block_size(bytes) > kMaxSpare) {
    block_free(bytes);
    return;
  }
  block_free(spare->exchange(bytes, std::memory_order_acq_rel));
}

file_rec* rec_of(fd_head* h) { return reinterpret_cast<file_rec*>(h); }

// The record owns its spare buffers; the task is ended by the close, never by the last
// reference.
void rec_dtor(fd_head* h) {
  block_free(rec_of(h)->read_spare.load(std::memory_order_acquire));
  block_free(rec_of(h)->write_spare.load(std::memory_order_acquire));
}

// An operation's words: the handle, word 1, word 2, the completion function, the caller's.
struct OpWords {
  uintptr_t* w;
  uintptr_t argc;
  vumo_fd_t fd() const { return static_cast<vumo_fd_t>(w[0]); }
  uintptr_t caller_argc() const { return argc - kOpWords; }
  uintptr_t* caller_argv() const { return w + kOpWords; }
};

void rec_put(file_rec* r) { fd_put(&r->h); }
using FileRef = HeldRef<file_rec, rec_put>;

// In a do or done phase (robj is the task): the handle's record while the handle is open,
// else null. The task's argument is its record, of which it holds a reference until its
// destructor, and the phase's binding holds the task: the record outlives the phase without
// a lookup or a reference of its own. A close marks the record before it closes the handle.
file_rec* open_rec(vumo_refobj_t robj) {
  auto* r = static_cast<file_rec*>(reinterpret_cast<vumo_refobj*>(robj)->arg);
  return r->closed.load(std::memory_order_acquire) ? nullptr : r;
}

// In a done or cancelled run: the record when the operation completes, null when it is
// cancelled. A done phase that finds the handle closed cancels too, so that a close cancels
// everything not yet reported also while the task's end is still on its way.
file_rec* completed(vumo_refobj_t robj, int status) {
  return status == TASK_OP_DONE ? open_rec(robj) : nullptr;
}

void __cdecl read_op(vumo_refobj_t robj, int status, uintptr_t, uintptr_t argc, uintptr_t argv[]) {
  const OpWords op{argv, argc};
  if (status == TASK_OP_DO) {
    file_rec* r = open_rec(robj);
    if (!r) {
      argv[2] = static_cast<uintptr_t>(kClosed);
      return;
    }
    const size_t len = std::min<size_t>(argv[2], kMaxRead);
    void* buf = len ? block_take(r->read_spare, len) : nullptr;
    if (len && !buf) {
      argv[2] = static_cast<uintptr_t>(-ENOMEM);
      return;
    }
    argv[1] = reinterpret_cast<uintptr_t>(buf);
    argv[2] = static_cast<uintptr_t>(file_read(op.fd(), buf, len));
    return;
  }
  void* buf = reinterpret_cast<void*>(argv[1]);
  file_rec* r = completed(robj, status);
  const bool cancelled = !r;
  const ssize_t result = cancelled ? 0 : static_cast<ssize_t>(argv[2]);
  // The buffer only with bytes in it: an empty or failed read hands over NULL.
  reinterpret_cast<vumo_file_aread_f>(argv[3])(
      cancelled, op.fd(), result, result > 0 ? buf : nullptr, op.caller_argc(), op.caller_argv());
  block_give(r ? &r->read_spare : nullptr, buf);
}

// The done or cancelled run of a write or a seek: the caller's function, when set.
void report(vumo_refobj_t robj, const OpWords& op, int status, uintptr_t result) {
  auto f = reinterpret_cast<vumo_file_aop_f>(op.w[3]);
  if (!f) return;
  const bool cancelled = !completed(robj, status);
  f(cancelled, op.fd(), cancelled ? 0 : static_cast<ssize_t>(result), op.caller_argc(),
    op.caller_argv());
}

void __cdecl write_op(vumo_refobj_t robj, int status, uintptr_t, uintptr_t argc, uintptr_t argv[]) {
  const OpWords op{argv, argc};
  void* copy = reinterpret_cast<void*>(argv[1]);
  if (status == TASK_OP_DO) {
    file_rec* r = open_rec(robj);
    argv[2] = static_cast<uintptr_t>(r ? file_write(op.fd(), copy, argv[2]) : kClosed);
    block_give(r ? &r->write_spare : nullptr, copy);
    argv[1] = 0;
    return;
  }
  block_free(copy);  // still held when cancelled before its do phase
  report(robj, op, status, argv[2]);
}

void __cdecl seek_op(vumo_refobj_t robj, int status, uintptr_t, uintptr_t argc, uintptr_t argv[]) {
  const OpWords op{argv, argc};
  if (status == TASK_OP_DO) {
    // An unknown whence comes back as -EINVAL before anything moves.
    argv[1] = static_cast<uintptr_t>(
        open_rec(robj) ? file_lseek(op.fd(), static_cast<long>(argv[1]), static_cast<int>(argv[2]))
                       : kClosed);
    return;
  }
  report(robj, op, status, argv[1]);
}

// The task's reference to its record, given back when the task's last reference goes.
void __cdecl task_gone(void* rec) { rec_put(static_cast<file_rec*>(rec)); }

// A new record of fd holding a new task, with three references: the table's, the caller's
// and the task's, all counted before the insertion, after which a close may drop the table's
// at any time. 0 with *out set; -EBUSY when another thread's record came first; the task's
// or the table's error.
int rec_create(vumo_fd_t fd, file_rec** out) {
  auto* r = static_cast<file_rec*>(mem_alloc(sizeof(file_rec)));
  if (!r) return -ENOMEM;
  memset(&r->h.node, 0, sizeof r->h.node);
  r->h.fd = fd;
  new (&r->h.refs) std::atomic<int32_t>(3);
  r->h.kind = kFdKindFile;
  r->h.serial = 0;
  r->h.dtor = rec_dtor;
  new (&r->closed) std::atomic<bool>(false);
  new (&r->read_spare) std::atomic<void*>(nullptr);
  new (&r->write_spare) std::atomic<void*>(nullptr);
  const vumo_task_t t = vumo_task_create(r, task_gone, VUMO_TASK_LTW, 1, kNoQueue, 0, nullptr);
  if (t < 0) {  // a task never made runs no destructor
    mem_free(r);
    return errno ? -errno : -EINVAL;
  }
  new (&r->task) std::atomic<vumo_ref_t>(t);
  if (int err = fd_table_insert(&r->h)) {
    // The task's reference goes with it, the other two here, whichever comes last.
    refobj_destroy(t, 1);
    rec_put(r);
    rec_put(r);
    return err;
  }
  *out = r;
  return 0;
}

// The file record of fd with a reference, made with its task when fd has none: 0 with *out
// set, or -EINVAL (fd is a descriptor on a queue), -ENOMEM, or the task's error.
int rec_get(vumo_fd_t fd, file_rec** out) {
  for (;;) {
    if (fd_head* h = fd_lookup(fd)) {
      if (h->kind != kFdKindFile) {
        fd_put(h);
        return -EINVAL;
      }
      *out = rec_of(h);
      return 0;
    }
    int err = rec_create(fd, out);
    if (err != -EBUSY) return err;
  }
}

// The record an operation on fd goes to, with a reference: 0 with *out set, or -E2BIG (too
// many caller words), -EBADF, or rec_get's error.
int op_rec(vumo_fd_t fd, uintptr_t argc, file_rec** out) {
  if (argc > kMaxCallerWords) return -E2BIG;
  // Negative values name no handle a caller opened (-1 is "none", the others the system's
  // pseudo-handles): no record is made for them.
  if (fd < 0) return -EBADF;
  return rec_get(fd, out);
}

// Hands one operation to the handle's task. word1 is the operation's own first word; name is
// one of the constants above, which the task keeps without a copy.
int submit(file_rec* r, const char* name, vumo_task_op_f op, uintptr_t word1, uintptr_t word2,
           void* f, uintptr_t argc, const uintptr_t* argv) {
  uintptr_t w[kSyncMaxWords] = {static_cast<uintptr_t>(r->h.fd), word1, word2,
                                reinterpret_cast<uintptr_t>(f)};
  if (argc) memcpy(w + kOpWords, argv, argc * sizeof(uintptr_t));
  return task_exec(r->task.load(), name, op, argc + kOpWords, w, true);
}

int file_aread(vumo_fd_t fd, size_t len, vumo_file_aread_f f, uintptr_t argc,
               const uintptr_t* argv) {
  if (!f) return -EINVAL;
  file_rec* found = nullptr;
  if (int err = op_rec(fd, argc, &found)) return err;
  FileRef r(found);
  return submit(r.get(), kReadName, read_op, 0, len, reinterpret_cast<void*>(f), argc, argv);
}

int file_awrite(vumo_fd_t fd, const void* data, size_t len, vumo_file_aop_f f, uintptr_t argc,
                const uintptr_t* argv) {
  if (!data && len) return -EINVAL;
  file_rec* found = nullptr;
  if (int err = op_rec(fd, argc, &found)) return err;
  FileRef r(found);
  void* copy = nullptr;
  if (len) {
    if (!(copy = block_take(r->write_spare, len))) return -ENOMEM;
    memcpy(copy, data, len);
  }
  int err = submit(r.get(), kWriteName, write_op, reinterpret_cast<uintptr_t>(copy), len,
                   reinterpret_cast<void*>(f), argc, argv);
  if (err < 0) block_give(&r->write_spare, copy);
  return err;
}

int file_alseek(vumo_fd_t fd, long offset, int whence, vumo_file_aop_f f, uintptr_t argc,
                const uintptr_t* argv) {
  file_rec* found = nullptr;
  if (int err = op_rec(fd, argc, &found)) return err;
  FileRef r(found);
  return submit(r.get(), kSeekName, seek_op, static_cast<uintptr_t>(offset),
                static_cast<uintptr_t>(whence), reinterpret_cast<void*>(f), argc, argv);
}

void __cdecl destroy_call(const vumo_ts_t*, vumo_refobj_t, uintptr_t, uintptr_t argv[]) {
  refobj_destroy(static_cast<vumo_ref_t>(argv[0]), 1);
}

// Destroys the task, which cancels what it still holds. The destruction waits for the
// task's read lock; a thread holding it (inside a completion) leaves it to GENP. Forced: a
// refused call would leave the task running for good.
void task_end(vumo_task_t t) {
  if (!vumo_ref_locked(t)) {
    refobj_destroy(t, 1);
    return;
  }
  const uintptr_t word = static_cast<uintptr_t>(t);
  // Only a pool without a member and unable to make one refuses; inside a completion the
  // pool has the member running it. Should it happen, the task stays, and its operations
  // find the record closed and leave the handle alone.
  mpqp_submit(mpqp_genp(), Submit::kForced,
              {kNoQueue, kNoRef, kDestroyName, destroy_call, argv_desc(1), &word});
}

// The end of a closed handle's task, an operation of that task: word 0 the record, which
// has left the table and whose table reference the end holds. Its done phase comes after
// every operation asked for before it. When nothing else can be asked for any more (no
// thread holds the record: nobody can find it now) and nothing waits, the task goes;
// otherwise the end asks for itself again, behind what came in meanwhile.
void __cdecl close_op(vumo_refobj_t robj, int status, uintptr_t, uintptr_t, uintptr_t argv[]);

int ask_close(file_rec* r) {
  const uintptr_t word = reinterpret_cast<uintptr_t>(r);
  return task_exec(r->task.load(std::memory_order_relaxed), kCloseName, close_op, 1, &word, true);
}

// The task ends, and with it, once its last reference goes, its reference to the record;
// the end's goes now.
void rec_end(file_rec* r) {
  task_end(r->task.exchange(kNoRef));
  rec_put(r);
}

void __cdecl close_op(vumo_refobj_t robj, int status, uintptr_t, uintptr_t, uintptr_t argv[]) {
  if (status == TASK_OP_DO) return;
  auto* r = reinterpret_cast<file_rec*>(argv[0]);
  if (robj == VUMO_INVALID_REFOBJ) {  // cancelled by the task's end: it is gone already
    r->task.store(kNoRef, std::memory_order_relaxed);
    rec_put(r);
    return;
  }
  if (status == TASK_OP_CANCELLED) {  // no pool queue took the do phase
    rec_end(r);
    return;
  }
  // Acquire: an asker's operation is in the waiting list before it lets go of the record.
  // Relaxed for the count, which is written under the task lock: what the asker did before
  // its release is visible after the acquire.
  // The references left when nobody holds the record: the end's and the task's.
  const bool settled =
      r->h.refs.load(std::memory_order_acquire) == 2 &&
      reinterpret_cast<task*>(robj)->waiting_count.load(std::memory_order_relaxed) == 0;
  if (settled || ask_close(r) < 0) rec_end(r);
}

// The variadic and va_list forms: the words copied, then the array form.
template <class Op, class... A>
int with_words(Op op, uintptr_t argc, va_list args, A... a) {
  CopiedWords w(argc, args, kMaxCallerWords);
  if (w.error()) return w.error();
  return op(a..., argc, w.words());
}

}  // namespace

void file_async_end(vumo_fd_t fd) {
  fd_head* h = fd_lookup(fd);
  if (!h) return;
  // The table's reference goes to the end, or with the task when the end cannot be asked
  // for (no pool queue takes it): the operations then cancel out of turn, but they cancel.
  if (h->kind == kFdKindFile && fd_table_remove(h) == 0) {
    file_rec* r = rec_of(h);
    r->closed.store(true, std::memory_order_release);  // before the handle is closed
    if (ask_close(r) < 0) rec_end(r);
  }
  fd_put(h);
}

}  // namespace vumo

using namespace vumo;

extern "C" {

VUMO_API int __cdecl vumo_file_aread_argv(vumo_fd_t file, size_t len, vumo_file_aread_f f,
                                          uintptr_t argc, const uintptr_t* argv) {
  return errno_result(file_aread(file, len, f, argc, argv));
}

VUMO_API int __cdecl vumo_file_aread_args(vumo_fd_t file, size_t len, vumo_file_aread_f f,
                                          uintptr_t argc, va_list args) {
  return errno_result(with_words(file_aread, argc, args, file, len, f));
}

VUMO_API int __cdecl vumo_file_aread(vumo_fd_t file, size_t len, vumo_file_aread_f f,
                                     uintptr_t argc, ...) {
  va_list args;
  va_start(args, argc);
  int r = with_words(file_aread, argc, args, file, len, f);
  va_end(args);
  return errno_result(r);
}

VUMO_API int __cdecl vumo_file_awrite_argv(vumo_fd_t file, const void* data, size_t len,
                                           vumo_file_aop_f f, uintptr_t argc,
                                           const uintptr_t* argv) {
  return errno_result(file_awrite(file, data, len, f, argc, argv));
}

VUMO_API int __cdecl vumo_file_awrite_args(vumo_fd_t file, const void* data, size_t len,
                                           vumo_file_aop_f f, uintptr_t argc, va_list args) {
  return errno_result(with_words(file_awrite, argc, args, file, data, len, f));
}

VUMO_API int __cdecl vumo_file_awrite(vumo_fd_t file, const void* data, size_t len,
                                      vumo_file_aop_f f, uintptr_t argc, ...) {
  va_list args;
  va_start(args, argc);
  int r = with_words(file_awrite, argc, args, file, data, len, f);
  va_end(args);
  return errno_result(r);
}

VUMO_API int __cdecl vumo_file_alseek_argv(vumo_fd_t file, long offset, int whence,
                                           vumo_file_aop_f f, uintptr_t argc,
                                           const uintptr_t* argv) {
  return errno_result(file_alseek(file, offset, whence, f, argc, argv));
}

VUMO_API int __cdecl vumo_file_alseek_args(vumo_fd_t file, long offset, int whence,
                                           vumo_file_aop_f f, uintptr_t argc, va_list args) {
  return errno_result(with_words(file_alseek, argc, args, file, offset, whence, f));
}

VUMO_API int __cdecl vumo_file_alseek(vumo_fd_t file, long offset, int whence, vumo_file_aop_f f,
                                      uintptr_t argc, ...) {
  va_list args;
  va_start(args, argc);
  int r = with_words(file_alseek, argc, args, file, offset, whence, f);
  va_end(args);
  return errno_result(r);
}

}  // extern "C"
