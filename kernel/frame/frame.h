// Call frames: one per callback level on a queue thread, carrying the continuations of the
// work started from that level.
//
// Prepared functions run just before the next chained task operation is dispatched (status
// 0) and may veto it, or when they are dropped at the frame's end (status 1). Resume
// functions run once every chained operation started from the same callback has completed;
// without such operations they run at once. Positions order the registrations along a
// chain of continuations: a deeper caller (a smaller stack address) gets a larger position.
//
// All frame state, and a wait group's pending count and resume list, are touched only on
// the queue thread that owns the frame; a group's `refs` is atomic because cancellations
// drop references on other threads.
#pragma once

#include <atomic>
#include <stdint.h>

#include "base/list.h"
#include "kernel/mpq/mpq.h"
#include "vumo.h"

struct wait_group {
  std::atomic<int32_t> refs;  // the creating frame's + one per chained operation in flight
  uint32_t pending;           // chained execs whose done phase has not run
  list_link resumes;
};

namespace vumo {

// The library constructor's step: the queue layer's frame end calls frame_end.
void frame_init();

// After every callback a queue thread runs for a caller: drops what the frame still holds
// (prepared functions run with status 1) and clears it for the next callback.
void frame_end(call_frame* frame);

// Runs and frees a detached prepared list with status s (1 from the first failure on);
// the position of the first failing function, or 0. ref_ms: when the work was asked for
// (0: no reference time).
uint32_t frame_run_prepared(list_link* list, uint32_t ref_ms, int s);

// Drops one reference to g; the last one runs its resumes and frees it.
void frame_group_put(wait_group* g, uint32_t ref_ms);

// A chained exec made in frame f. frame_group_of gives f's wait group, made (one reference:
// the frame's) when f has none; null when it cannot be made. frame_group_add counts one more
// operation of the group, frame_chained_result records how its exec ended: the result
// becomes f's exec result; a failure drops the operation's reference again (g is null for
// one refused before a group could be had), a success counts the exec.
wait_group* frame_group_of(call_frame* f);
inline void frame_group_add(wait_group* g) {
  g->refs.fetch_add(1);
  ++g->pending;
}
void frame_chained_result(call_frame* f, wait_group* g, int result);

// The done phase of an operation of g has run: one pending operation less, then its
// reference goes. A cancelled operation only drops its reference (frame_group_put), which
// leaves the group failed.
void frame_group_done(wait_group* g, uint32_t ref_ms);

// Runs fn() in a frame of its own pushed on the calling queue thread, ended after it: what
// fn registers, and the resumes its wait-group work completes, belong to that frame, not to
// the callback around it. Off a queue thread fn() just runs.
template <class Fn>
void frame_nested(Fn fn) {
  mpq* q = mpq_this();
  if (!q) {
    fn();
    return;
  }
  call_frame frame{};
  frame.pos = q->cur_frame->pos;
  call_frame* outer = q->cur_frame;
  q->cur_frame = &frame;
  fn();
  frame_end(&frame);
  q->cur_frame = outer;
}

// Runs the prepared list handed to an operation just before it is dispatched (status 0). 0
// when every function agreed; -ECONNABORTED when one vetoed, its position then recorded as
// the calling thread's current frame's fail position.
int frame_run_prepared_for_dispatch(list_link* list, uint32_t ref_ms);

}  // namespace vumo
