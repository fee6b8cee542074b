// The main queue "vumo_main": started, waited for and stopped by the program, and stopped
// by the process's exit.
#include <atomic>

#include "base/err.h"
#include "kernel/mpq/mpq.h"
#include "base/id.h"

namespace vumo {
namespace {

inline constexpr uint32_t kMainFlags = VUMO_MPQ_F_NO_DESTROY | VUMO_MPQ_F_IO | VUMO_MPQ_F_NONBLOCK;
inline constexpr int32_t kMainMaxQueued = 100000;
inline constexpr vumo_mpq_t kNoMain = -1;
inline constexpr vumo_mpq_t kMainStarting = 0;  // never a valid id: generations skip 0

// -1 without a main queue, 0 while one starts, else its id. Claimed with a compare-exchange
// so that two concurrent starts cannot both create one.
constinit std::atomic<vumo_mpq_t> g_main{kNoMain};
constinit std::atomic<int> g_exit_handler_registered{0};

void __cdecl stop_main_at_exit() { vumo_main_exit_wait(); }

}  // namespace

void main_queue_ended(mpq* q) {
  vumo_mpq_t id = q->qid;
  if (g_main.compare_exchange_strong(id, kNoMain) && g_mpq_hooks.main_ended)
    g_mpq_hooks.main_ended();
}

}  // namespace vumo

using namespace vumo;

extern "C" {

VUMO_API int __cdecl vumo_main_start(int priority, vumo_mpq_init_f init, vumo_mpq_fini_f fini,
                                     void* arg) {
  vumo_mpq_t expected = kNoMain;
  if (!g_main.compare_exchange_strong(expected, kMainStarting)) return errno_result(-EEXIST);
  vumo_mpq_t qid;
  if (!mpq_thread_create(kMainFlags, static_cast<unsigned>(priority), kMainMaxQueued, "vumo_main",
                         init, fini, arg, &qid)) {
    g_main.store(kNoMain);
    return -1;  // errno is the creation's
  }
  g_main.store(qid);
  int no = 0;
  // Registered after the library's own handler, so it runs first: the main queue is
  // stopped before the exit-from-a-queue-thread check.
  if (g_exit_handler_registered.compare_exchange_strong(no, 1)) os_atexit(stop_main_at_exit);
  return 0;
}

VUMO_API int __cdecl vumo_main_wait(void) {
  return errno_result(mpq_await_end(g_main.load(), false, false));
}

VUMO_API int __cdecl vumo_main_exit(void) {
  QueueRef q(mpq_get(g_main.load()));
  if (!q) return errno_result(-EINVAL);
  mpq_request_exit(q.get());
  return 0;
}

VUMO_API int __cdecl vumo_main_exit_wait(void) {
  return errno_result(mpq_await_end(g_main.load(), true, false));
}

VUMO_API vumo_mpq_t __cdecl vumo_mpq_main(void) {
  vumo_mpq_t id = g_main.load(std::memory_order_relaxed);
  return id_slot(id) < 0 ? kNoMain : id;
}

VUMO_API int __cdecl vumo_mpq_is_main(void) {
  mpq* q = mpq_this();
  return q && q->qid == g_main.load(std::memory_order_relaxed) ? 1 : 0;
}

}  // extern "C"
