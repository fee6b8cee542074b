// Call frames: prepared and resume functions, wait groups and the frame end.
#include "kernel/frame/frame.h"

#include <stdlib.h>
#include <string.h>

#include <new>

#include "base/err.h"
#include "base/list.h"
#include "kernel/mpq/call.h"
#include "kernel/mpq/mpq.h"
#include "os/ntoskrnl/kernel/mem/mem.h"

namespace vumo {
namespace {

inline constexpr int kStatusOk = 0;
inline constexpr int kStatusFailed = 1;

// A prepared or a resume record: the words and the name follow it in one allocation.
struct frame_rec {
  list_link link;
  uint32_t pos;
  const char* name;
  vumo_task_prepare_f prepare;
  vumo_task_resume_f resume;
  uintptr_t argc;
  uintptr_t* argv;
};

frame_rec* list_pop(list_link* head) {
  if (dlist_empty(head)) return nullptr;
  list_link* l = head->next;
  dlist_unlink(l);
  return reinterpret_cast<frame_rec*>(l);
}

frame_rec* rec_create(uint32_t pos, const char* name, uintptr_t argc, const uintptr_t* argv) {
  size_t words = argc * sizeof(uintptr_t);
  size_t name_len = name ? strlen(name) + 1 : 0;
  auto* r = static_cast<frame_rec*>(mem_alloc(sizeof(frame_rec) + words + name_len));
  if (!r) return nullptr;
  r->pos = pos;
  r->argc = argc;
  r->argv = reinterpret_cast<uintptr_t*>(r + 1);
  if (words) memcpy(r->argv, argv, words);
  r->name =
      name ? static_cast<char*>(memcpy(reinterpret_cast<char*>(r->argv) + words, name, name_len))
           : nullptr;
  r->prepare = nullptr;
  r->resume = nullptr;
  return r;
}

// A deeper caller passes a smaller stack address and so gets a larger position.
uint32_t position(mpq* q, const void* sp) {
  return static_cast<uint32_t>(q->base_frame.pos + q->cur_frame->pos -
                               reinterpret_cast<uintptr_t>(sp));
}

int status_rule(const call_frame* f, uint32_t pos) {
  if (f->fail_pos) return pos < f->fail_pos ? kStatusOk : kStatusFailed;
  return f->exec_result >= 0 ? kStatusOk : kStatusFailed;
}

// Runs fn() in a new frame at `pos` made current for it, then ends that frame. The frame is
// handed to `after` between the two, once the previous frame is current again.
template <class Fn, class After>
void in_frame(mpq* q, uint32_t pos, Fn fn, After after) {
  call_frame frame{};
  frame.pos = pos;
  if (!q) {
    // Off any queue (a record dropped by a cancellation on a plain thread): the function
    // runs without a frame to register in.
    fn();
    after(&frame);
    return;
  }
  call_frame* outer = q->cur_frame;
  q->cur_frame = &frame;
  fn();
  q->cur_frame = outer;
  after(&frame);
}

void run_resumes(list_link* list, uint32_t ref_ms, int group_status) {
  while (frame_rec* r = list_pop(list)) {
    mpq* q = mpq_this();
    if (!q) {
      // The last reference went with a cancellation off any queue (an object destroyed from
      // a plain thread): there is no frame to read or to chain from, only the group's verdict.
      perf_run(r->name, group_status, ref_ms, [&] { r->resume(group_status, r->argc, r->argv); });
      mem_free(r);
      continue;
    }
    int status = group_status == kStatusFailed ? kStatusFailed : status_rule(q->cur_frame, r->pos);
    wait_group* deferred = nullptr;
    in_frame(
        q, r->pos,
        [&] {
          perf_run(r->name, group_status, ref_ms, [&] { r->resume(status, r->argc, r->argv); });
        },
        [&](call_frame* frame) {
          mem_free(r);
          // The resume function may have started chained operations: the records left in
          // this list then wait for those, behind their own resumes.
          wait_group* g = frame->group;
          if (g) g->refs.fetch_add(1);
          frame_end(frame);
          if (g && g->refs.load() > 1) {
            dlist_splice_tail(&g->resumes, list);
            deferred = g;
          } else if (g) {
            frame_group_put(g, ref_ms);
          }
        });
    if (deferred) {
      frame_group_put(deferred, ref_ms);
      return;
    }
  }
}

int task_prepare(const void* sp, const char* name, vumo_task_prepare_f f, uintptr_t argc,
                 const uintptr_t* argv) {
  mpq* q = mpq_this();
  if (!q) return -EPERM;
  call_frame* cur = q->cur_frame;
  if (!cur->prepared) {
    cur->prepared = static_cast<list_link*>(mem_alloc(sizeof(list_link)));
    if (!cur->prepared) return -ENOMEM;
    dlist_init(cur->prepared);
  }
  frame_rec* r = rec_create(position(q, sp), name, argc, argv);
  if (!r) return -ENOMEM;
  r->prepare = f;
  dlist_link_tail(cur->prepared, &r->link);
  ++cur->prepare_count;
  return 0;
}

int task_resume(const void* sp, const char* name, vumo_task_resume_f f, uintptr_t argc,
                uintptr_t* argv) {
  mpq* q = mpq_this();
  if (!q) return -EPERM;
  uint32_t pos = position(q, sp);
  call_frame* cur = q->cur_frame;
  if (cur->group) {
    frame_rec* r = rec_create(pos, name, argc, argv);
    if (!r) abort();  // a continuation that cannot be kept would be lost silently
    r->resume = f;
    dlist_link_tail(&cur->group->resumes, &r->link);
    return 0;
  }
  if (list_link* list = cur->prepared) {
    cur->prepared = nullptr;
    if (uint32_t failed = frame_run_prepared(list, 0, kStatusOk)) cur->fail_pos = failed;
  }
  int status = status_rule(cur, pos);
  in_frame(
      q, pos, [&] { f(status, argc, argv); }, [](call_frame* frame) { frame_end(frame); });
  return 0;
}

}  // namespace

uint32_t frame_run_prepared(list_link* list, uint32_t ref_ms, int s) {
  uint32_t failed = 0;
  mpq* q = mpq_this();
  while (frame_rec* r = list_pop(list)) {
    int result = 0;
    in_frame(
        q, r->pos,
        [&] { perf_run(r->name, s, ref_ms, [&] { result = r->prepare(s, r->argc, r->argv); }); },
        [](call_frame* frame) { frame_end(frame); });
    if (result < 0) {
      s = kStatusFailed;
      if (!failed) failed = r->pos;
    }
    mem_free(r);
  }
  mem_free(list);
  return failed;
}

void frame_init() { g_mpq_hooks.frame_drop = frame_end; }

void frame_end(call_frame* frame) {
  if (list_link* list = frame->prepared) {
    frame->prepared = nullptr;
    frame_run_prepared(list, 0, kStatusFailed);
  }
  // Cleared before the group's resumes run: they read the state of the frame around them.
  frame->fail_pos = 0;
  frame->exec_result = 0;
  if (wait_group* g = frame->group) {
    frame->group = nullptr;
    frame_group_put(g, 0);
  }
  frame_clear(frame);
}

void frame_group_put(wait_group* g, uint32_t ref_ms) {
  if (g->refs.fetch_sub(1) != 1) return;
  run_resumes(&g->resumes, ref_ms, g->pending ? kStatusFailed : kStatusOk);
  mem_free(g);
}

wait_group* frame_group_of(call_frame* f) {
  if (f->group) return f->group;
  auto* g = static_cast<wait_group*>(mem_alloc(sizeof(wait_group)));
  if (!g) return nullptr;
  new (&g->refs) std::atomic<int32_t>(1);
  g->pending = 0;
  dlist_init(&g->resumes);
  f->group = g;
  return g;
}

void frame_chained_result(call_frame* f, wait_group* g, int result) {
  f->exec_result = result;
  if (result >= 0)
    ++f->exec_count;
  else if (g)
    frame_group_put(g, 0);
}

void frame_group_done(wait_group* g, uint32_t ref_ms) {
  --g->pending;
  frame_group_put(g, ref_ms);
}

int frame_run_prepared_for_dispatch(list_link* list, uint32_t ref_ms) {
  uint32_t failed = frame_run_prepared(list, ref_ms, kStatusOk);
  if (!failed) return 0;
  if (mpq* q = mpq_this()) q->cur_frame->fail_pos = failed;
  return -ECONNABORTED;
}

}  // namespace vumo

using namespace vumo;

extern "C" {

VUMO_API int __cdecl vumo_task_prepare_argv(const void* sp, const char* name, vumo_task_prepare_f f,
                                            uintptr_t argc, const uintptr_t* argv) {
  return errno_result(task_prepare(sp, name, f, argc, argv));
}

VUMO_API int __cdecl vumo_task_prepare_args(const void* sp, const char* name, vumo_task_prepare_f f,
                                            uintptr_t argc, va_list args) {
  CopiedWords w(argc, args);
  if (w.error()) return errno_result(w.error());
  return errno_result(task_prepare(sp, name, f, argc, w.words()));
}

VUMO_API int __cdecl vumo_task_prepare(const void* sp, const char* name, vumo_task_prepare_f f,
                                       uintptr_t argc, ...) {
  va_list args;
  va_start(args, argc);
  int r = vumo_task_prepare_args(sp, name, f, argc, args);
  va_end(args);
  return r;
}

VUMO_API int __cdecl vumo_task_resume_argv(const void* sp, const char* name, vumo_task_resume_f f,
                                           uintptr_t argc, uintptr_t* argv) {
  return errno_result(task_resume(sp, name, f, argc, argv));
}

VUMO_API int __cdecl vumo_task_resume_args(const void* sp, const char* name, vumo_task_resume_f f,
                                           uintptr_t argc, va_list args) {
  CopiedWords w(argc, args);
  if (w.error()) return errno_result(w.error());
  return errno_result(task_resume(sp, name, f, argc, w.words()));
}

VUMO_API int __cdecl vumo_task_resume(const void* sp, const char* name, vumo_task_resume_f f,
                                      uintptr_t argc, ...) {
  va_list args;
  va_start(args, argc);
  int r = vumo_task_resume_args(sp, name, f, argc, args);
  va_end(args);
  return r;
}

}  // extern "C"
