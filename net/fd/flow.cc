// Flow control of descriptor records, on their owning queue: the output budget, the marks
// that pause and resume reading, the caller's own pause, and the watch on output that makes
// no progress.
//
// The watch is lazy: its one-shot timer is scheduled when output starts and, when it fires
// with output still there, again for the time left since the last completed write. Writes
// only stamp the tick, so a busy descriptor costs one timer firing per stall time.
#include <stdint.h>

#include "base/err.h"
#include "base/id.h"
#include "kernel/timer/timer.h"
#include "net/fd/fd.h"
#include "os/ntoskrnl/kernel/time/time.h"

namespace vumo {
namespace {

// What a descriptor whose output stalled reports, as a connect that ran out of time does.
inline constexpr int kWriteStalled = -ETIMEDOUT;

void pause_set(fd_rec* r, uint32_t why) {
  r->read_pause.store(r->read_pause.load(std::memory_order_relaxed) | why,
                      std::memory_order_relaxed);  // written by the owning queue alone
}

void pause_clear(fd_rec* r, uint32_t why) {
  r->read_pause.store(r->read_pause.load(std::memory_order_relaxed) & ~why,
                      std::memory_order_relaxed);
}

void __cdecl stall_check(vumo_timer_t, const vumo_ts_t*, uintptr_t, uintptr_t argv[]);

// Schedules the stall timer delay_ms from now, making it the first time. A timer that cannot
// be made leaves the output unwatched, as a connect whose timer could not be set.
void stall_schedule(fd_rec* r, uint32_t delay_ms) {
  vumo_ts_t expire = tick_ms() + delay_ms;
  if (id_slot(r->stall_timer) < 0) {
    uintptr_t word = reinterpret_cast<uintptr_t>(r);
    vumo_timer_t t = mpq_timer_make(true, kOneShot, &expire, stall_check, nullptr, 1, &word);
    if (is_err(t)) return;
    r->stall_timer = t;
  } else if (is_err(mpq_resched_oneshot_timer(r->stall_timer, expire))) {
    return;
  }
  r->flags |= FD_STALL_ARMED;
}

// Output that made no progress is given up: the socket is set to close with a reset, since a
// graceful close would leave the system holding the unsent bytes for a peer that does not
// take them, and the descriptor fails.
void stall_fail(fd_rec* r) {
  if (r->flags & FD_SOCKET) {
    const linger abortive = {1, 0};
    setsockopt(static_cast<SOCKET>(r->h.fd), SOL_SOCKET, SO_LINGER,
               reinterpret_cast<const char*>(&abortive), sizeof abortive);
  }
  fd_fail(mpq_this(), r, kWriteStalled);
}

// The stall timer's function, with the record as its word: fd_del kills the timer before
// the record can go.
void __cdecl stall_check(vumo_timer_t, const vumo_ts_t*, uintptr_t, uintptr_t argv[]) {
  auto* r = reinterpret_cast<fd_rec*>(argv[0]);
  fd_hold(r);
  r->flags &= ~FD_STALL_ARMED;
  if (!fd_gone(r) && r->stall_ms && fd_out_bytes(r)) {
    // Writes wait for a connect, whose own timeout watches it.
    if (r->flags & FD_CONNECTING) r->out_stamp = fd_flow_now();
    const uint32_t idle = fd_flow_now() - r->out_stamp;
    if (idle >= r->stall_ms)
      stall_fail(r);
    else
      stall_schedule(r, r->stall_ms - idle);
  }
  fd_put(r);
}

}  // namespace

void fd_flow_rose(mpq*, fd_rec* r, bool was_empty) {
  if (r->stall_ms) {
    if (was_empty) r->out_stamp = fd_flow_now();  // the clock runs while there is output
    if (!(r->flags & FD_STALL_ARMED) && fd_out_bytes(r)) stall_schedule(r, r->stall_ms);
  }
  if (r->high_mark && fd_out_bytes(r) > r->high_mark) pause_set(r, FD_PAUSE_MARK);
}

void fd_flow_fell(mpq* q, fd_rec* r) {
  if (!(r->read_pause.load(std::memory_order_relaxed) & FD_PAUSE_MARK) ||
      fd_out_bytes(r) > r->low_mark)
    return;
  pause_clear(r, FD_PAUSE_MARK);
  if (r->event_f) {
    r->event_f(r->h.fd, VUMO_FD_OUTPUT_LOW, r->argc, r->argv);
    fd_frame_end(q);
  }
  fd_input_resume(q, r);
}

void fd_stall_clear(fd_rec* r) {
  if (id_slot(r->stall_timer) >= 0) mpq_kill_timer(r->stall_timer);
  r->stall_timer = -1;
  r->flags &= ~FD_STALL_ARMED;
}

int fd_set_flow(mpq* q, fd_rec* r, const vumo_fd_flow_t& f) {
  if (fd_gone(r)) return -EBADF;
  if (!f.out_budget || f.out_budget > kFdMaxWrite || f.low_mark > f.high_mark ||
      (f.high_mark && f.high_mark >= f.out_budget) || f.write_stall_ms > INT32_MAX)
    return -EINVAL;
  r->out_budget = f.out_budget;
  r->high_mark = f.high_mark;
  r->low_mark = f.low_mark;
  if (f.write_stall_ms != r->stall_ms) {
    // A new stall time counts from now, and the timer is moved to it.
    r->stall_ms = f.write_stall_ms;
    r->out_stamp = fd_flow_now();
    r->flags &= ~FD_STALL_ARMED;
  }
  fd_flow_rose(q, r, false);
  if (!r->high_mark && (r->read_pause.load(std::memory_order_relaxed) & FD_PAUSE_MARK)) {
    pause_clear(r, FD_PAUSE_MARK);  // no marks, no event
    fd_input_resume(q, r);
  } else {
    fd_flow_fell(q, r);
  }
  return 0;
}

int fd_pause_read(mpq*, fd_rec* r) {
  if (fd_gone(r)) return -EBADF;
  pause_set(r, FD_PAUSE_CALLER);
  return 0;
}

int fd_resume_read(mpq* q, fd_rec* r) {
  if (fd_gone(r)) return -EBADF;
  pause_clear(r, FD_PAUSE_CALLER);
  fd_input_resume(q, r);
  return 0;
}

int fd_flow_state(mpq*, fd_rec* r, vumo_fd_flow_state_t* out) {
  if (fd_gone(r)) return -EBADF;
  out->queued_bytes = r->outq_bytes.load(std::memory_order_relaxed);
  out->inflight_bytes = r->inflight_bytes.load(std::memory_order_relaxed);
  out->read_paused = r->read_pause.load(std::memory_order_relaxed);
  return 0;
}

}  // namespace vumo
