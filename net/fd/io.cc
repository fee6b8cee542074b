// The I/O of descriptor records, on their owning queue: completions, the input cycle with
// framing and compaction, the output step with write chaining, and the write body.
//
// Every callback may close or delete its own descriptor (the forwarded call runs in
// place); the code after each one re-reads the record through fd_gone and stops.
#include <string.h>

#include "base/err.h"
#include "kernel/mpq/mpq.h"
#include "lib/rbtree/rbtree.h"
#include "net/fd/fd.h"
#include "os/ntoskrnl/kernel/mem/mem.h"

namespace vumo {
namespace {

// Operations that finish at once on a descriptor skipping the port (FD_SKIP_PORT) leave no
// packet; this layer completes them itself, through the same step a packet goes through, and
// never inside the start that finished: a read or write started from within a callback (a
// vumo_write from data_f or from the drained event) must not have its completion, with its
// data, drained and flow events, run inside that vumo_write, where the old order had it
// come later from the port. So such a completion is kept on a short list of the thread and
// run once the completion being handled is done, in the order they finished.
//
// One that finishes outside a packet's handling (in a call, an addition, a resume, a
// forwarded write) is held for the queue's next wait instead, which runs it after the calls
// and timers of this turn, where its packet would have been taken: the same place in the
// order without a packet posted and taken again, two trips to the system. And each packet
// may keep at most kInlinePerPacket of them, across every descriptor: beyond that they are
// held too, so that one socket that always has data, or a writer that refills from its
// drained event, cannot keep its queue from its calls and timers. A wait takes at most 64
// packets, so one turn of the loop runs at most 64 times this many inline completions
// before the calls and timers come round again.
inline constexpr uint32_t kInlinePerPacket = 16;
// Completions held for the next wait; past this many they are posted to the port by hand.
inline constexpr uint32_t kHeldMax = 64;

struct AtOnce {
  fd_rec* r;
  OVERLAPPED* ov;
  uint32_t bytes;
};

// On the queue's own thread: every descriptor touched here belongs to the queue it runs.
struct InlineTurn {
  bool active;     // a packet of this thread's port is being handled
  uint32_t count;  // completions kept for the packet being handled
  AtOnce kept[kInlinePerPacket];
  // Held for the next wait, oldest first from held_first; the queue's io.held counts them.
  uint32_t held_first;
  AtOnce held[kHeldMax];
};
constinit thread_local InlineTurn t_turn{};

// Whether the system honours the skip (the start-up probe); written before any queue runs.
constinit bool g_skip_honoured = false;

// Unconsumed bytes are moved to the buffer's start when the room behind them runs below
// this, or when so much was consumed that fewer than this many remain.
inline constexpr size_t kCompactRoom = 1024;
// A remainder this small is moved once half the buffer has been consumed.
inline constexpr size_t kCompactSmall = 96;

uint32_t capacity(const fd_rec* r) { return r->chk_msg ? 2 * r->buf_size : r->buf_size; }

// What fd_input's delivery loop answers when the next read is to be posted.
inline constexpr int kPostRead = 1;

uint32_t request_bytes(const fd_wreq* w) {
  return static_cast<uint32_t>(w->data_end - w->data_start);
}

fd_wreq* inflight_take(fd_rec* r, void* ov) {
  auto* w = reinterpret_cast<fd_wreq*>(rb_remove(&r->inflight, nullptr, ov));
  if (w) owner_sub(r->inflight_bytes, request_bytes(w));
  return w;
}

void outq_push_head(fd_rec* r, fd_wreq* w) {
  w->next = r->outq_head;
  r->outq_head = w;
  if (!r->outq_tail) r->outq_tail = w;
  ++r->outq_count;
  owner_add(r->outq_bytes, request_bytes(w));
}

void outq_push_tail(fd_rec* r, fd_wreq* w) {
  w->next = nullptr;
  if (r->outq_tail)
    r->outq_tail->next = w;
  else
    r->outq_head = w;
  r->outq_tail = w;
  ++r->outq_count;
  owner_add(r->outq_bytes, request_bytes(w));
}

fd_wreq* outq_pop_head(fd_rec* r) {
  fd_wreq* w = r->outq_head;
  r->outq_head = w->next;
  if (!r->outq_head) r->outq_tail = nullptr;
  --r->outq_count;
  owner_sub(r->outq_bytes, request_bytes(w));
  return w;
}

// Moves the unconsumed bytes to the buffer's start when that is worth it: always without
// framing (every byte was delivered), else when the room behind runs short or the remainder
// is small against what was consumed. Large remainders stay put: the buffer's second half
// lets a message complete behind them.
void compact(fd_rec* r) {
  const size_t left = r->data_end - r->data_start;
  const size_t consumed = r->data_start - r->buf_start;
  const size_t room = r->buf_start + capacity(r) - r->data_end;
  if (!consumed) return;
  if (!r->chk_msg || room < kCompactRoom || (consumed > r->buf_size && left < kCompactRoom) ||
      (left <= kCompactSmall && consumed >= r->buf_size / 2)) {
    memmove(r->buf_start, r->data_start, left);
    r->data_start = r->buf_start;
    r->data_end = r->buf_start + left;
  }
}

// Posts the next read into the room behind the received bytes.
int post_read(mpq* q, fd_rec* r) {
  char* end = r->buf_start + capacity(r);
  if (r->data_end == end) {
    // Full and still no whole message: it is larger than the buffer. A read of no bytes
    // would complete with none and pass for the end of input.
    fd_fail(q, r, -EMSGSIZE);
    return -EMSGSIZE;
  }
  fd_hold(r);
  int rc = r->read_f(r->h.fd, r->data_end, end - r->data_end, r->extra_size, &r->read_ov, r->argc,
                     r->argv);
  if (rc < 0 && rc != kIoPending) {
    fd_fail(q, r, rc);
    fd_put(r);
    return rc;
  }
  r->flags |= FD_READ_POSTED;
  mpq_io_started(q);
  // Also an immediate result is handled when its completion arrives; under the skip that
  // is when this layer completes it, which keeps FD_READ_POSTED until then.
  if (rc >= 0 && (r->flags & FD_SKIP_PORT))
    fd_finished_at_once(q, r, &r->read_ov, static_cast<uint32_t>(rc));
  return 0;
}

// fd_input's delivery loop: kPostRead when the next read is to be posted, else fd_input's
// result (0, or the error the descriptor failed with).
int deliver(mpq* q, fd_rec* r) {
  void* extra = r->extra_size ? r->buf_start + capacity(r) : nullptr;
  mpq_progress(q);  // a read completed; every delivery stamps again as it returns
  for (;;) {
    // Paused, also by the callback just run: the rest stays buffered for the resumption.
    if (r->read_pause.load(std::memory_order_relaxed)) return 0;
    const intptr_t len = r->data_end - r->data_start;
    intptr_t m = len;
    if (r->chk_msg && len > 0) {
      m = r->chk_msg(r->data_start, len, r->argc, r->argv);
      if (fd_gone(r)) return 0;
      if (m < 0 || m > r->data_end - r->data_start) {
        int err = m < 0 ? static_cast<int>(m) : -EINVAL;
        fd_fail(q, r, err);
        return err;
      }
    }
    if (m <= 0 && !(r->flags & FD_EOF)) return kPostRead;
    intptr_t out = m;
    if (r->transform) {
      out = r->transform(r->data_start, m, r->argc, r->argv);
      if (fd_gone(r)) return 0;
    }
    if (out >= 0) {  // a negative rewrite drops the message
      r->data_f(r->data_start, out, r->argc, r->argv, extra);
      fd_frame_end(q);
      if (fd_gone(r)) return 0;
    }
    r->data_start += m;
    if (r->flags & FD_EOF) {
      if (r->chk_msg) {  // framed input ends for good
        r->flags |= FD_INPUT_ENDED;
        return 0;
      }
      r->flags &= ~FD_EOF;
      return kPostRead;
    }
  }
}

// For a socket the same write is made with WSASend: wine stalls a socket that has two
// overlapped WriteFile calls outstanding (one finished at once, its completion not yet
// taken, and one in progress), which is how writes to a busy socket look here.
int direct_write_file(const fd_rec* r, fd_wreq* w, const void*) {
  DWORD n = 0;
  const DWORD len = static_cast<DWORD>(w->data_end - w->data_start);
  if (r->flags & FD_SOCKET) {
    WSABUF b{len, w->data_start};
    if (WSASend(static_cast<SOCKET>(r->h.fd), &b, 1, &n, 0, &w->ov, nullptr) == 0)
      return static_cast<int>(n);
    return last_wsa_error();
  }
  if (WriteFile(reinterpret_cast<HANDLE>(r->h.fd), w->data_start, len, &n, &w->ov))
    return static_cast<int>(n);
  return last_sys_error();
}

}  // namespace

fd_wreq* fd_wreq_alloc(size_t len, uint32_t extra_size) {
  const size_t data = (len + 3) & ~size_t{3};
  auto* w = static_cast<fd_wreq*>(mem_alloc(sizeof(fd_wreq) + data + extra_size));
  if (!w) return nullptr;
  memset(w, 0, sizeof *w);
  w->data_start = reinterpret_cast<char*>(w + 1);
  w->data_end = w->data_start + len;
  w->extra_size = extra_size;
  return w;
}

void fd_inflight_add(fd_rec* r, fd_wreq* w) {
  rb_insert_node(&r->inflight, &w->node);
  owner_add(r->inflight_bytes, request_bytes(w));
  mpq_io_started(mpq_this());  // on the owning queue, where every request is posted
}

namespace {

// One completion, from the port or finished at once.
void complete_one(mpq* q, uintptr_t key, void* overlapped, uint32_t bytes, uint32_t ntstatus) {
  auto* h = reinterpret_cast<fd_head*>(key);
  // A file record is never a completion key: its handle is never associated with a port,
  // its operations being blocking calls on pool queues.
  if (h->kind != kFdKindDesc) return;
  auto* r = reinterpret_cast<fd_rec*>(h);
  const bool failed = static_cast<int32_t>(ntstatus) < 0;
  const bool read = overlapped == &r->read_ov;
  fd_wreq* w = nullptr;
  if (!read) {
    w = inflight_take(r, overlapped);
    if (!w) return;  // not ours to count
  }
  mpq_io_ended(q);
  if (read) r->flags &= ~FD_READ_POSTED;
  if (w) {
    if (w == r->writing) r->writing = nullptr;
    if (!failed && w->data_start) {
      if (r->stall_ms) r->out_stamp = fd_flow_now();
      w->data_start += bytes;
      if (w->data_start < w->data_end) {
        // Written in part: the rest goes first when output resumes.
        outq_push_head(r, w);
        w = nullptr;
      }
    }
  }
  const int err = failed ? status_error(ntstatus) : 0;
  const bool dropped = read && r->read_end && r->read_end(r, err) == kFdReadDropped;
  // A record that was closed or deleted meanwhile calls no callback: the completion only
  // gives back its request and its reference.
  if (!fd_gone(r)) {
    if (dropped) {
      fd_input(q, r);  // nothing new is buffered: this posts the next read
    } else if (failed) {
      fd_fail(q, r, err);
    } else if (read) {
      uint32_t n = bytes + ((r->flags & FD_LISTENING) ? kFdListenReadSize : 0);
      if (n == 0) r->flags |= FD_EOF;
      r->data_end += n;
      fd_input(q, r);
    } else {
      // A write still in progress starts the next one from its own completion.
      if (!r->writing) fd_output(q, r);
      if (!fd_gone(r)) fd_flow_fell(q, r);
    }
  }
  mem_free(w);
  fd_put(r);
}

}  // namespace

void fd_complete(mpq* q, uintptr_t key, void* overlapped, uint32_t bytes, uint32_t ntstatus) {
  InlineTurn& t = t_turn;
  if (t.active) {  // within a callback that ran a loop of its own: the outer one runs the kept
    complete_one(q, key, overlapped, bytes, ntstatus);
    return;
  }
  t.active = true;
  t.count = 0;
  complete_one(q, key, overlapped, bytes, ntstatus);
  // Those kept while this ran, and those they keep in turn, oldest first. A record kept
  // here is still held by its operation's reference, also when it was closed meanwhile,
  // and its completion then only gives back what it holds, as a late packet would.
  for (uint32_t i = 0; i < t.count; ++i) {
    complete_one(q, reinterpret_cast<uintptr_t>(t.kept[i].r), t.kept[i].ov, t.kept[i].bytes, 0);
    ++q->backend.iocp.io_completions;  // counted as the port's are, one per completion
  }
  t.active = false;
}

void fd_run_held(mpq* q) {
  InlineTurn& t = t_turn;
  mpq_iocp& io = q->backend.iocp;
  // Only those held when the wait began: what these hold in turn waits for the next wait,
  // after the calls and timers. A callback that runs a loop of its own may take some first.
  for (uint32_t n = io.held; n && io.held; --n) {
    const AtOnce a = t.held[t.held_first];
    t.held_first = (t.held_first + 1) % kHeldMax;
    --io.held;
    fd_complete(q, reinterpret_cast<uintptr_t>(a.r), a.ov, a.bytes, 0);
    ++io.io_completions;
  }
}

void fd_skip_probe(vumo_fd_t probe_socket) {
  g_skip_honoured = SetFileCompletionNotificationModes(
                        reinterpret_cast<HANDLE>(static_cast<intptr_t>(probe_socket)),
                        FILE_SKIP_COMPLETION_PORT_ON_SUCCESS) != FALSE;
}

void fd_skip_port_on(fd_rec* r) {
  if (!g_skip_honoured || !(r->flags & FD_INLINE_OK) || (r->flags & FD_SKIP_PORT)) return;
  // A socket of a layered provider whose sockets are not the system's own handles may end
  // its operations by other means than the handle's, the setting notwithstanding: only the
  // system's own providers' sockets skip.
  WSAPROTOCOL_INFOA info;
  if (fd_protocol_info(r->h.fd, &info) || !(info.dwServiceFlags1 & XP1_IFS_HANDLES)) return;
  // A handle that refuses keeps the packets, and this record the old path.
  if (SetFileCompletionNotificationModes(reinterpret_cast<HANDLE>(static_cast<intptr_t>(r->h.fd)),
                                         FILE_SKIP_COMPLETION_PORT_ON_SUCCESS))
    r->flags |= FD_SKIP_PORT;
}

void fd_finished_at_once(mpq* q, fd_rec* r, OVERLAPPED* ov, uint32_t bytes) {
  // What the port's packet would carry: the success status in the block, the byte count.
  ov->Internal = 0;
  ov->InternalHigh = bytes;
  InlineTurn& t = t_turn;
  if (t.active && t.count < kInlinePerPacket) {
    t.kept[t.count++] = {r, ov, bytes};
    return;
  }
  mpq_iocp& io = q->backend.iocp;
  if (io.held < kHeldMax) {
    t.held[(t.held_first + io.held++) % kHeldMax] = {r, ov, bytes};
    return;
  }
  // Past what the thread holds: the packet the system left out, posted by hand, arrives at a
  // later wait. Losing it would lose the operation's reference and pending count for good.
  if (!PostQueuedCompletionStatus(static_cast<HANDLE>(q->backend.iocp.port), bytes,
                                  reinterpret_cast<ULONG_PTR>(r), ov))
    fatal_system_error("PostQueuedCompletionStatus", GetLastError());
}

int fd_input(mpq* q, fd_rec* r) {
  r->flags |= FD_DELIVERING;
  int rc = deliver(q, r);
  r->flags &= ~FD_DELIVERING;
  if (rc != kPostRead) return rc;
  compact(r);
  if (r->read_pause.load(std::memory_order_relaxed) || (r->flags & FD_READ_POSTED)) return 0;
  return post_read(q, r);
}

void fd_input_resume(mpq* q, fd_rec* r) {
  if (fd_gone(r) || r->read_pause.load(std::memory_order_relaxed)) return;
  // Within a delivery of its own the running loop sees the pause gone; a connect's
  // completion posts the first read; ended input reads no more.
  if (r->flags & (FD_DELIVERING | FD_CONNECTING | FD_INPUT_ENDED)) return;
  fd_input(q, r);
}

int fd_output(mpq* q, fd_rec* r) {
  if (r->flags & FD_CONNECTING) {
    if (r->flags & FD_SOCKET)
      setsockopt(static_cast<SOCKET>(r->h.fd), SOL_SOCKET, SO_UPDATE_CONNECT_CONTEXT, nullptr, 0);
    // Only now: a connect that finished at once under the skip would leave no packet, and
    // nothing else of the record is with the system yet.
    fd_skip_port_on(r);
    fd_input(q, r);
    r->flags &= ~FD_CONNECTING;
    fd_timer_clear(r);
    if (fd_gone(r)) return 0;
  }
  while (fd_wreq* w = r->outq_head) {
    mpq_progress(q);
    fd_hold(r);
    int rc = r->write_f(r->h.fd, w->data_start, w->data_end - w->data_start, w->extra_size, &w->ov,
                        r->argc, r->argv);
    if (rc < 0 && rc != kIoPending) {
      fd_fail(q, r, rc);  // the request stays at the head; the record frees it
      fd_put(r);
      return rc;
    }
    fd_inflight_add(r, outq_pop_head(r));
    if (rc == kIoPending) {
      r->writing = w;
      return 0;  // the next one starts from its completion
    }
    // Finished at once: its completion, kept or posted, runs after this step, as its packet
    // would have.
    if (r->flags & FD_SKIP_PORT) fd_finished_at_once(q, r, &w->ov, static_cast<uint32_t>(rc));
  }
  // A write that finished at once still has its completion to come, and that completion
  // reports the drained output: reporting it here as well would say it twice.
  if (r->event_f && !r->inflight.node) {
    r->event_f(r->h.fd, VUMO_FD_DRAINED, r->argc, r->argv);
    fd_frame_end(q);
  }
  return 0;
}

int fd_write(mpq* q, fd_rec* r, const void* data, size_t len, const fd_direct& direct) {
  if (fd_gone(r)) return -EBADF;
  if (len > r->out_budget) return -EMSGSIZE;
  const uint32_t out = fd_out_bytes(r);
  const size_t room = out >= r->out_budget ? 0 : r->out_budget - out;
  if (len > room) return -EAGAIN;
  fd_wreq* w = fd_wreq_alloc(len, direct.extra_size);
  if (!w) return -ENOMEM;
  if (len) memcpy(w->data_start, data, len);
  if (direct.extra_size) memcpy(fd_wreq_extra(w), direct.extra, direct.extra_size);
  if (r->outq_head || r->writing || (r->flags & FD_CONNECTING)) {
    outq_push_tail(r, w);  // fd_output starts it in turn
  } else {
    fd_hold(r);
    int rc = direct.start(r, w, direct.ctx);
    if (rc < 0 && rc != kIoPending) {
      mem_free(w);
      fd_put(r);
      return rc;
    }
    if (rc == kIoPending) r->writing = w;
    fd_inflight_add(r, w);
    // The drained and flow events of a write that finished at once come from its
    // completion, never from inside this write: the caller may be a callback.
    if (rc >= 0 && (r->flags & FD_SKIP_PORT))
      fd_finished_at_once(q, r, &w->ov, static_cast<uint32_t>(rc));
  }
  fd_flow_rose(q, r, out == 0);
  return static_cast<int>(len);
}

const fd_direct kWriteFileDirect = {0, nullptr, direct_write_file, nullptr};

}  // namespace vumo
