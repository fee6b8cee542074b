// The route state and the one subscription: refresh and notify, subscribing, its end (asked
// for, or with the subscriber queue's teardown), and the system's notifications.
#include <atomic>

#include "base/err.h"
#include "base/id.h"
#include "kernel/mpq/call.h"
#include "kernel/mpq/mpq.h"
#include "net/route/route.h"
#include "os/ntoskrnl/kernel/rwlock/rwlock.h"

static_assert(sizeof(vumo_rt_t) == 208 && sizeof(vumo_def_rt_t) == 416);

namespace vumo {
namespace {

// Handed to the system with the notification. The system's thread reads it without the
// route lock (cancelling the notification waits for that thread, and the lock is held then),
// so its words are atomic; a notification read stale can at most queue one refresh that
// finds the subscription gone and does nothing.
struct notify_ctx {
  std::atomic<vumo_mpq_t> qid;
  std::atomic<vumo_net_events_f> f;  // the subscription's callback and argument, which the
  std::atomic<void*> arg;            // queued refresh carries as its two words
  std::atomic<int32_t> pending;      // a refresh is queued and has not begun
  void* handle;                      // under the route write lock; null when none
};

struct route_state {
  vumo_rwlock lock;
  vumo_def_rt_t pairs[2];  // current and spare
  int32_t cur;
  vumo_def_rt_t last_valid;
  // Written under the write lock; a queue's teardown peeks at the id without it.
  std::atomic<vumo_mpq_t> sub_qid;
  vumo_net_events_f sub_f;
  void* sub_arg;
};

constinit route_state g_state = {};
constinit notify_ctx g_ctx = {};

const vumo_def_rt_t& current() { return g_state.pairs[g_state.cur]; }

void clear_pairs() {
  init_def_rt(&g_state.pairs[0]);
  init_def_rt(&g_state.pairs[1]);
  init_def_rt(&g_state.last_valid);
}

// Under the write lock.
void notify_stop() {
  if (g_ctx.handle) route_notify_cancel(g_ctx.handle);
  g_ctx.handle = nullptr;
  g_ctx.qid.store(kNoQueue, std::memory_order_relaxed);
  g_ctx.f.store(nullptr, std::memory_order_relaxed);
  g_ctx.arg.store(nullptr, std::memory_order_relaxed);
  g_ctx.pending.store(0, std::memory_order_relaxed);
}

// Under the write lock: the subscription ends and the routes are forgotten.
void subscription_end() {
  notify_stop();
  clear_pairs();
  iface_table_clear();
  g_state.sub_qid.store(kNoQueue, std::memory_order_relaxed);
  g_state.sub_f = nullptr;
  g_state.sub_arg = nullptr;
}

// On the subscriber queue: reads the routes again and tells the callback what changed. f and
// arg name the subscription the refresh is for (null f: the current one). A refresh that was
// queued before its subscription ended finds another subscriber, or none, and leaves the
// state alone.
void refresh_and_notify(mpq* self, vumo_net_events_f f, void* arg) {
  int event = 0;
  vumo_def_rt_t a, b;
  {
    WriteGuard guard(&g_state.lock);
    if (g_state.sub_qid.load(std::memory_order_relaxed) != self->qid) return;
    if (f && (f != g_state.sub_f || arg != g_state.sub_arg)) return;
    f = g_state.sub_f;
    arg = g_state.sub_arg;
    vumo_def_rt_t& cur = g_state.pairs[g_state.cur];
    vumo_def_rt_t& spare = g_state.pairs[g_state.cur ^ 1];
    const bool was_valid = def_rt_valid(&cur);
    if (get_default_rt(&spare) > 0) {
      if (was_valid) {
        if (!same_def_rt(&spare, &cur)) {
          event = VUMO_NET_EV_CHANGED;
          a = cur;
          b = spare;
        }
      } else if (def_rt_valid(&g_state.last_valid) && !same_def_rt(&g_state.last_valid, &spare)) {
        event = VUMO_NET_EV_UP_CHANGED;
        a = g_state.last_valid;
        b = spare;
      } else {
        event = VUMO_NET_EV_UP;
        a = spare;
        init_def_rt(&b);
      }
      g_state.last_valid = spare;
    } else if (was_valid) {
      event = VUMO_NET_EV_DOWN;
      init_def_rt(&a);
      init_def_rt(&b);
    }
    g_state.cur ^= 1;
  }
  if (event && f) f(event, arg, &a, &b);
}

// The words: the callback and argument of the subscription that asked for notifications.
void __cdecl table_changed_body(const vumo_ts_t*, vumo_refobj_t, uintptr_t, uintptr_t argv[]) {
  // Cleared before the table is read: a change after this point queues another refresh.
  g_ctx.pending.store(0);
  refresh_and_notify(mpq_this(), reinterpret_cast<vumo_net_events_f>(argv[0]),
                     reinterpret_cast<void*>(argv[1]));
}

void __cdecl route_changed_body(const vumo_ts_t*, vumo_refobj_t, uintptr_t, uintptr_t*) {
  refresh_and_notify(mpq_this(), nullptr, nullptr);
}

int subscribe(mpq* self, vumo_net_events_f f, void* arg) {
  if (id_slot(self->qid) < 0) return -EINVAL;  // a queue outside the table has no id to name
  {
    WriteGuard guard(&g_state.lock);
    if (g_state.sub_qid.load(std::memory_order_relaxed) != kNoQueue) return -EEXIST;
    notify_stop();  // a notification left from before
    g_ctx.qid.store(self->qid, std::memory_order_relaxed);
    g_ctx.f.store(f, std::memory_order_relaxed);
    g_ctx.arg.store(arg, std::memory_order_relaxed);
    if (int err = route_notify_start(&g_ctx, &g_ctx.handle)) {
      notify_stop();
      return err;
    }
    iface_table_fill();
    g_state.sub_qid.store(self->qid, std::memory_order_relaxed);
    g_state.sub_f = f;
    g_state.sub_arg = arg;
  }
  refresh_and_notify(self, f, arg);
  return 0;
}

int unsubscribe(mpq* self) {
  WriteGuard guard(&g_state.lock);
  if (g_state.sub_qid.load(std::memory_order_relaxed) != self->qid) return -EPERM;
  subscription_end();
  return 0;
}

int subscribe_net_events(vumo_net_events_f f, void* arg) {
  mpq* self = mpq_this();
  if (!self) return -EINVAL;
  return f ? subscribe(self, f, arg) : unsubscribe(self);
}

// A subscriber queue that ends without unsubscribing takes its subscription with it, so
// that another queue can subscribe.
void route_teardown(mpq* q) {
  // Only the subscriber itself stores its own id, and it is this thread: an unlocked read
  // that misses it means it is not subscribed.
  if (g_state.sub_qid.load(std::memory_order_relaxed) != q->qid) return;
  WriteGuard guard(&g_state.lock);
  if (g_state.sub_qid.load(std::memory_order_relaxed) == q->qid) subscription_end();
}

int net_route_changed(uintptr_t a, uintptr_t b) {
  vumo_mpq_t qid;
  {
    ReadGuard guard(&g_state.lock);
    qid = g_state.sub_qid.load(std::memory_order_relaxed);
  }
  QueueRef q(mpq_get(qid));
  if (!q) return -EINVAL;
  const uintptr_t words[2] = {a, b};
  return mpq_queue_argv_on(q.get(), kNoQueue, kNoRef, "__route_changed", route_changed_body, 2,
                           words);
}

int is_mobile_net(int af) {
  if (af != VUMO_AF_INET && af != VUMO_AF_INET6) return -EINVAL;
  ReadGuard guard(&g_state.lock);
  const vumo_rt_t& rt = af == VUMO_AF_INET ? current().rt4 : current().rt6;
  return rt.gateway.family ? rt.cellnet : -EINVAL;
}

}  // namespace

void route_table_changed(void* ctx) {
  auto* c = static_cast<notify_ctx*>(ctx);
  if (c->pending.exchange(1)) return;  // one queued refresh reads every change before it
  const uintptr_t words[2] = {reinterpret_cast<uintptr_t>(c->f.load(std::memory_order_relaxed)),
                              reinterpret_cast<uintptr_t>(c->arg.load(std::memory_order_relaxed))};
  // Forced: a system thread must not wait for room on a busy queue.
  if (mpq_queue_argv_forced_id(c->qid.load(std::memory_order_relaxed), kNoQueue, kNoRef,
                               "__on_ipforward_table_changed", table_changed_body, 2, words) != 0)
    c->pending.store(0);
}

void route_init() {
  rwlock_init(&g_state.lock);
  clear_pairs();
  g_state.sub_qid.store(kNoQueue, std::memory_order_relaxed);
  g_ctx.qid.store(kNoQueue, std::memory_order_relaxed);
  iface_table_init();
  mpq_add_teardown_step(route_teardown);
}

int route_families() {
  ReadGuard guard(&g_state.lock);
  return (rt_valid(&current().rt4) ? kRouteHasIpv4 : 0) |
         (rt_valid(&current().rt6) ? kRouteHasIpv6 : 0);
}

}  // namespace vumo

using namespace vumo;

extern "C" {

VUMO_API int __cdecl vumo_get_default_rt(vumo_def_rt_t* def_rt) {
  if (!def_rt) return errno_result(-EINVAL);
  ReadGuard guard(&g_state.lock);  // the interface table changes with subscriptions
  return get_default_rt(def_rt);
}

VUMO_API int __cdecl vumo_subscribe_net_events(vumo_net_events_f f, void* arg) {
  return errno_result(subscribe_net_events(f, arg));
}

VUMO_API int __cdecl vumo_net_route_changed(uintptr_t a, uintptr_t b) {
  return errno_result(net_route_changed(a, b));
}

VUMO_API int __cdecl vumo_network_is_down(void) {
  ReadGuard guard(&g_state.lock);
  return !def_rt_valid(&current());
}

VUMO_API int __cdecl vumo_is_mobile_net(int af) { return errno_result(is_mobile_net(af)); }

}  // extern "C"
