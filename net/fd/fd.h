// Descriptors on I/O queues: the process-wide descriptor table, the descriptor record with
// its receive buffer, write requests, and the input and output steps that run completions.
//
// Ownership: a descriptor record belongs to the queue that added it, its owning queue.
// After fd_add returns, every field but `refs` is read and written on that queue's thread
// only; the argument words and `qid` never change, so any thread may read them. Other
// threads forward their requests (write, delete, close) to the owning queue as calls they
// wait for.
//
// Lifetime: the table holds one reference, every lookup and every operation handed to the
// system one more. The last fd_put runs the record's destructor and frees it, on whichever
// thread lets go. A record outlives its descriptor: once closed its `fd` is -1 and the
// completions still to come only give back what they hold.
//
// Lock order: the table lock is taken alone, never around a callback or a queue's lock.
#pragma once

#include <atomic>
#include <stddef.h>
#include <stdint.h>

#include "base/list.h"
#include "base/ref.h"
#include "kernel/mpq/mpq.h"
#include "os/ntoskrnl/kernel/err/sys.h"
#include "os/ntoskrnl/win.h"
#include "vumo.h"

namespace vumo {

inline constexpr vumo_fd_t kNoFd = -1;

// Record kinds sharing the table and its header.
inline constexpr uint32_t kFdKindFile = 0;
inline constexpr uint32_t kFdKindDesc = 1;

// Descriptor flags.
inline constexpr uint32_t FD_CONNECTING = 1;       // a connect is in progress: writes only queue
inline constexpr uint32_t FD_LISTENING = 2;        // reads are accepts
inline constexpr uint32_t FD_EOF = 4;              // a read completed with zero bytes
inline constexpr uint32_t FD_SOCKET = 0x100;       // the descriptor is a socket (found at addition)
inline constexpr uint32_t FD_READ_POSTED = 0x200;  // a read is with the system
inline constexpr uint32_t FD_INPUT_ENDED = 0x400;  // framed input ended: no read any more
inline constexpr uint32_t FD_DELIVERING = 0x800;   // fd_input runs: it re-reads the pause
inline constexpr uint32_t FD_STALL_ARMED = 0x1000;  // the write-stall timer is scheduled
// The start functions are the layer's own socket functions, whose immediate results it can
// finish itself (asked for by the socket kinds; a caller's own functions are promised a
// completion through the port); FD_SKIP_PORT: the system was told to queue no completion
// for an operation that finished at once, so this layer finishes it.
inline constexpr uint32_t FD_INLINE_OK = 0x2000;
inline constexpr uint32_t FD_SKIP_PORT = 0x4000;

// Why reading is paused (fd_rec::read_pause): the values the flow query reports.
inline constexpr uint32_t FD_PAUSE_CALLER = VUMO_FD_PAUSED_BY_CALLER;
inline constexpr uint32_t FD_PAUSE_MARK = VUMO_FD_PAUSED_BY_MARK;

// A start function's answer while the operation runs on: the negated ERROR_IO_PENDING.
inline constexpr int kIoPending = sys_error(ERROR_IO_PENDING);

inline constexpr size_t kFdMaxMsgSize = 0x400000;
inline constexpr size_t kFdMinFramedMsgSize = 1024;
inline constexpr size_t kFdMaxReadExtra = 4095;
inline constexpr size_t kFdMaxWrite = 0x8000000;    // one write, and an output queue's bytes
inline constexpr uint32_t kFdForwardWords = 8;      // what an _on_q addition adds to argc
inline constexpr uint32_t kFdListenReadSize = 260;  // what an accept "reads"
inline constexpr int kFdReadDropped = 1;            // a read_end verdict: drop this read

}  // namespace vumo

// The header every table record starts with.
struct fd_head {
  vumo_rb_node_t node;        // in the descriptor table
  vumo_fd_t fd;               // -1 once closed
  std::atomic<int32_t> refs;  // the table's + one per lookup and per operation in progress
  uint32_t kind;              // kFdKindDesc or kFdKindFile
  uint32_t serial;            // install serial number
  void (*dtor)(fd_head* h);   // frees what the record holds; run by the last fd_put
};

// One write (or connect) request: this header, the copied data, then the write extra area
// at the next multiple of four behind the data. A connect request has no data: both data
// pointers null, extra size 0.
struct fd_wreq {
  vumo_rb_node_t node;  // in the record's in-flight set, keyed by &ov
  OVERLAPPED ov;
  fd_wreq* next;     // in the output queue
  char* data_start;  // first byte not yet written
  char* data_end;
  uint32_t extra_size;
};

// The rewrite step of listening sockets: the length to deliver, or negative to drop it.
typedef int (*fd_transform_f)(void* data, size_t len, uintptr_t argc, uintptr_t argv[]);

struct fd_rec;
// What a socket kind makes of the end of a read before the layer handles it: err is 0 for
// a success, else the completion's error. It runs for every read completion, also of a
// record closed or deleted meanwhile (fd_gone), so that what the read left with the record
// (an accepted socket) can be given back. Returns err to let the layer go on as usual, or
// kFdReadDropped to drop the read (nothing is delivered or failed; a live record posts the
// next read).
typedef int (*fd_read_end_f)(fd_rec* r, int err);

// One allocation: these fields, argc argument words, the receive buffer (buf_size, doubled
// with a framing callback) and the read extra area.
struct fd_rec {
  fd_head h;
  list_link link;           // in the owning queue's list; next is null while off it
  uint32_t flags;           // FD_CONNECTING, FD_LISTENING, FD_EOF, FD_SOCKET
  vumo_mpq_t qid;           // the owning queue
  OVERLAPPED read_ov;       // the only block reads use
  vumo_timer_t timer;       // connect timeout, -1 when none
  uint32_t buf_size;        // the maximum message size rounded up to a multiple of 4
  char* buf_start;          // buf_start <= data_start <= data_end <= buf_start + capacity
  char* data_start;         // first byte not yet delivered
  char* data_end;           // end of the received bytes
  uint32_t extra_size;      // of the read extra area, at buf_start + capacity
  vumo_rb_root_t inflight;  // requests handed to the system
  // The one write the system reported in progress, or null: only its completion ends it,
  // as writes that finished at once still have their completions to come.
  fd_wreq* writing;
  fd_wreq* outq_head;  // requests not yet handed to the system, oldest first
  fd_wreq* outq_tail;
  uint32_t outq_count;
  // Data bytes of the output queue, and of the writes handed to the system and not yet
  // completed. Written by the owning queue only; the resource counts read them elsewhere.
  std::atomic<uint32_t> outq_bytes;
  std::atomic<uint32_t> inflight_bytes;
  // Flow control, on the owning queue: the bytes queued and in flight a write may bring the
  // descriptor to; the marks on those bytes that pause and resume reading (high 0: none);
  // how long output may go without a completed write (0: for ever), the tick of its last
  // progress and the timer that watches it (-1 until first needed).
  uint32_t out_budget;
  uint32_t high_mark, low_mark;
  uint32_t stall_ms;
  uint32_t out_stamp;
  vumo_timer_t stall_timer;
  std::atomic<uint32_t> read_pause;  // FD_PAUSE_CALLER | FD_PAUSE_MARK; others read it too
  vumo_fd_read_f read_f;
  vumo_fd_write_f write_f;
  vumo_fd_chk_msg_f chk_msg;  // may be null
  fd_transform_f transform;   // may be null
  vumo_fd_data_f data_f;
  vumo_fd_event_f event_f;  // may be null
  fd_read_end_f read_end;   // may be null
  uint32_t argc;
  uintptr_t argv[];
};

namespace vumo {

// What an addition asks for (the parameters of fd_add).
struct fd_spec {
  vumo_fd_t fd;
  int32_t connect_timeout_ms;  // negative: none; used with FD_CONNECTING
  size_t max_msg_size;
  size_t read_extra;
  uint32_t flags;           // FD_CONNECTING, FD_LISTENING and FD_INLINE_OK
  vumo_fd_read_f read_f;    // VUMO_FD_BUILTIN_READ: ReadFile
  vumo_fd_write_f write_f;  // VUMO_FD_BUILTIN_WRITE: WriteFile; may be null for listeners
  vumo_fd_chk_msg_f chk_msg;
  fd_transform_f transform;
  vumo_fd_data_f data_f;
  vumo_fd_event_f event_f;
  uint32_t argc;  // at most 64: the callers check
  const uintptr_t* argv;
  fd_read_end_f read_end;  // may be null
};

// The library constructor's step: the table's lock, the queue layer's completion hook and
// the teardown step that closes an ending queue's descriptors. fd_tree_init is its part
// that sets up the table itself.
void fd_table_init();
void fd_tree_init();

// The table. fd_lookup takes a reference on the record of fd (any kind), or returns null
// (also for -1); fd_put drops one. fd_table_insert stamps the serial: 0, -EBADF for -1,
// -EBUSY when the value is present. fd_table_remove removes the entry only when it is this
// record: 0 or -ENOENT.
fd_head* fd_lookup(vumo_fd_t fd);
void fd_put(fd_head* h);
uint32_t fd_table_count();  // records of every kind in the table
void fd_report_live();      // a log line for each, at the process's end
int fd_table_insert(fd_head* h);
int fd_table_remove(fd_head* h);

inline void fd_put(fd_rec* r) { fd_put(&r->h); }
inline void fd_hold(fd_rec* r) { r->h.refs.fetch_add(1); }

// The descriptor record of fd with a reference, or null when fd has none (or a file record).
fd_rec* fd_lookup_desc(vumo_fd_t fd);
inline void fd_rec_put(fd_rec* r) { fd_put(&r->h); }
using FdRef = HeldRef<fd_rec, fd_rec_put>;

// The protocol information of socket fd: 0, or the system's error (fd is no socket).
int fd_protocol_info(vumo_fd_t fd, WSAPROTOCOL_INFOA* info);
// True when fd is a socket (the protocol information can be read).
bool fd_is_socket(vumo_fd_t fd);
// Closes a socket with closesocket, anything else with CloseHandle: 0 or a system error.
int os_close(vumo_fd_t fd);

// On the owning queue q (its thread). fd_add: 0 or -EINVAL / -EBADF / -EEXIST / -EBUSY /
// -ENOMEM / a system error. fd_del: takes the record off the table and off q, without
// closing or callbacks: 0, -EPERM (another queue's record), or the table's error.
// fd_fail reports err once to the event callback and deletes the record. fd_input runs the
// deliveries and posts the next read; fd_output completes a connect, starts queued writes
// and reports a drained queue. Callers of all but fd_add hold a reference on r.
int fd_add(mpq* q, const fd_spec& s);
int fd_del(mpq* q, fd_rec* r);
void fd_fail(mpq* q, fd_rec* r, int err);
int fd_input(mpq* q, fd_rec* r);
int fd_output(mpq* q, fd_rec* r);

// A count that the owning queue alone writes and other threads read: with one writer a
// plain load and store, without a locked instruction, are enough.
inline void owner_add(std::atomic<uint32_t>& n, uint32_t d) {
  n.store(n.load(std::memory_order_relaxed) + d, std::memory_order_relaxed);
}
inline void owner_sub(std::atomic<uint32_t>& n, uint32_t d) {
  n.store(n.load(std::memory_order_relaxed) - d, std::memory_order_relaxed);
}

// Output bytes of r: queued and in flight. On the owning queue.
inline uint32_t fd_out_bytes(const fd_rec* r) {
  return r->outq_bytes.load(std::memory_order_relaxed) +
         r->inflight_bytes.load(std::memory_order_relaxed);
}

// Flow control on the owning queue q. fd_set_flow: 0 or -EINVAL (a budget of 0 or above
// kFdMaxWrite, a low mark above the high one, a high mark not below the budget, a stall time
// beyond INT32_MAX). fd_pause_read / fd_resume_read set and clear the caller's pause;
// fd_flow_state reads the output bytes and the pause. All give -EBADF for a record that is
// closed or deleted.
int fd_set_flow(mpq* q, fd_rec* r, const vumo_fd_flow_t& f);
int fd_pause_read(mpq* q, fd_rec* r);
int fd_resume_read(mpq* q, fd_rec* r);
int fd_flow_state(mpq* q, fd_rec* r, vumo_fd_flow_state_t* out);

// The totals over every descriptor in the table, for the resource counts: output bytes
// queued and in flight, and descriptors whose reading is paused. Any thread.
struct fd_flow_totals {
  uint32_t queued, inflight, paused;
};
fd_flow_totals fd_table_flow_totals();

// After every callback into the caller: a unit of work done, and the frame end.
inline void fd_frame_end(mpq* q) {
  mpq_progress(q);
  mpq_frame_end(q->cur_frame);
}

// Reading again after a pause ended: delivers what is buffered and posts the next read,
// unless reading is still paused, a delivery of r is running (it goes on by itself), a
// connect is in progress or framed input has ended.
void fd_input_resume(mpq* q, fd_rec* r);

// The flow steps of the output path. fd_flow_rose after a write was accepted (was_empty:
// there was no output before it): starts the write-stall watch and pauses reading above the
// high mark. fd_flow_fell after a write completed: below the low mark, the event and reading
// again. fd_stall_clear kills the write-stall timer (fd_del). fd_flow_now is the tick output
// progress is stamped with.
void fd_flow_rose(mpq* q, fd_rec* r, bool was_empty);
void fd_flow_fell(mpq* q, fd_rec* r);
void fd_stall_clear(fd_rec* r);
inline uint32_t fd_flow_now() { return static_cast<uint32_t>(tick_ms_coarse()); }

// Closed or deleted: no callback runs for r any more, and no operation starts.
inline bool fd_gone(const fd_rec* r) { return r->h.fd == kNoFd || r->link.next == nullptr; }

// Deletes r and closes its descriptor, on its owning queue: 0, or the error of either.
int fd_close_here(mpq* q, fd_rec* r);

// Kills r's connect timer, if it has one.
void fd_timer_clear(fd_rec* r);

// The queue teardown step: every descriptor of an ending queue closed, without callbacks.
void fd_queue_teardown(mpq* q);

// Write requests. fd_wreq_alloc makes one for len data bytes and extra_size extra bytes
// (null when memory runs out); fd_wreq_extra is its extra area. fd_inflight_add records a
// request handed to the system.
fd_wreq* fd_wreq_alloc(size_t len, uint32_t extra_size);
inline void* fd_wreq_extra(fd_wreq* w) {
  return reinterpret_cast<void*>((reinterpret_cast<uintptr_t>(w->data_end) + 3) & ~uintptr_t{3});
}
void fd_inflight_add(fd_rec* r, fd_wreq* w);

// How a write starts at once on an idle descriptor: the request's extra area is filled
// from `extra`, and start(record, request, ctx) returns the byte count, kIoPending or a
// negated system error.
struct fd_direct {
  uint32_t extra_size;
  const void* extra;
  int (*start)(const fd_rec* r, fd_wreq* w, const void* ctx);
  const void* ctx;
};

// The direct start of vumo_write: WriteFile of the request's data (WSASend for a socket).
extern const fd_direct kWriteFileDirect;

// The body of a write on the owning queue: len, or -EBADF (closed or deleted), -EMSGSIZE,
// -EAGAIN, -ENOMEM, or the error of the direct start (the descriptor stays on its queue).
int fd_write(mpq* q, fd_rec* r, const void* data, size_t len, const fd_direct& direct);

// Runs body on r's owning queue with words {result slot, r, words[2]...} and waits for it:
// the result the body stored, no_queue when the owner no longer exists, or the error of
// the call. words[0] (the result slot, see request_result) and words[1] are filled here.
int fd_forward(fd_rec* r, int no_queue, const char* name, vumo_argv_f body, uintptr_t nwords,
               uintptr_t* words);

// Completion handling, as the queue layer's io_complete hook; fd_run_held, its io_run_held
// hook, runs the completions of operations that finished at once and were held for q's wait.
void fd_complete(mpq* q, uintptr_t key, void* overlapped, uint32_t bytes, uint32_t ntstatus);
void fd_run_held(mpq* q);

// Whether the system honours skipping the completion port for operations that finish at
// once: found by the socket layer's start-up with a socket of its own (fd_skip_probe), read
// by every addition afterwards.
void fd_skip_probe(vumo_fd_t probe_socket);
// Asks the system to skip the port for r's operations that finish at once, when r's start
// functions allow it (FD_INLINE_OK), the probe found it honoured and the handle takes it;
// then sets FD_SKIP_PORT. No operation of r may be with the system: one started before
// might still leave its packet. On the owning queue.
void fd_skip_port_on(fd_rec* r);
// An operation of r on its owning queue q, started with ov, that the system finished at once
// with bytes and, under FD_SKIP_PORT, will queue no completion for: it is completed as if its
// packet had come (after the packet being handled, or at q's next wait), keeping the
// reference and the pending count its start took until then.
void fd_finished_at_once(mpq* q, fd_rec* r, OVERLAPPED* ov, uint32_t bytes);

}  // namespace vumo
