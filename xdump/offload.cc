// The dump thread: the heavy parts of a report (the stack walk, writing the dump) run on a
// thread with a stack of its own, while the reporting thread waits. A fault from an
// exhausted stack (a stack overflow) leaves its thread too little room for either.
//
// The thread is created by the first attach and kept for good, blocked while idle, so that
// no report races its end. One request at a time: reporting threads queue on the lock.
#include "os/ntoskrnl/kernel/thread/thread.h"
#include "xdump/xdump.h"

namespace vumo {
namespace {

constinit vumo_lock g_lock{};
constinit HANDLE g_go = nullptr;    // auto-reset: a request is ready
constinit HANDLE g_done = nullptr;  // auto-reset: the request has run
constinit uint32_t g_tid = 0;       // 0 while there is no dump thread
using offload_f = void (*)(void*);
constinit offload_f g_fn = nullptr;
constinit void* g_arg = nullptr;

void dump_thread_main(void*) {
  for (;;) {
    WaitForSingleObject(g_go, INFINITE);
    g_fn(g_arg);
    SetEvent(g_done);
  }
}

}  // namespace

void offload_init() {
  if (g_tid) return;
  if (!g_go) {
    os_lock_init_recursive(&g_lock);
    g_go = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    g_done = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  }
  uint32_t tid;
  if (g_go && g_done && os_thread_create(&tid, "vumo_xdump", 0, dump_thread_main, nullptr) == 0)
    g_tid = tid;
}

void offload(void (*fn)(void*), void* arg) {
  // Without the thread, and on it (a fault inside a report), the work runs in place.
  if (!g_tid || os_thread_self() == g_tid) {
    fn(arg);
    return;
  }
  LockGuard guard(&g_lock);
  g_fn = fn;
  g_arg = arg;
  SetEvent(g_go);
  WaitForSingleObject(g_done, INFINITE);
}

}  // namespace vumo
