// Pool records, their members, selection and shrinking, and the four default pools.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "base/err.h"
#include "kernel/mpqp/mpqp.h"
#include "os/ntoskrnl/kernel/mem/mem.h"

namespace vumo {
namespace {

// Members between their init and their fini, in every pool: for the resource counts.
constinit std::atomic<uint32_t> g_members{0};

enum DefaultPool { kCpup, kGpup, kGenp, kLtwp, kDefaultPools };

// Written once by the library constructor, before any other thread can ask for them.
constinit vumo_mpqp* g_defaults[kDefaultPools] = {};

inline constexpr int32_t kDefaultMaxQueued = 10000;
inline constexpr uint32_t kDefaultPriority = 3;
inline constexpr int32_t kLtwpMaxQueues = 32;
inline constexpr int32_t kLtwpIdle = 3;
inline constexpr int32_t kNoIdle = -1;
// Members a waiting shrink keeps track of without an allocation.
inline constexpr int32_t kShrinkStackMembers = 64;

void pool_free(vumo_mpqp* p) {
  mem_free(p->slots);
  os_lock_fini(&p->lock);
  mem_free(p);
}

// LTWP members run long blocking work: stall detection would take them for stalled.
uint32_t member_flags(const vumo_mpqp* p) {
  uint32_t flags = p->flags | VUMO_MPQ_F_NO_DESTROY;
  if (p == g_defaults[kLtwp]) flags |= VUMO_MPQ_F_NO_STALL;
  return flags;
}

// Asks a member that was taken out of its slot to end. The reference keeps the record
// alive across the request: the member may end as soon as it sees the flag.
void request_member_exit(mpq* q) {
  q->refs.fetch_add(1);
  mpq_request_exit(q);
  mpq_put(q);
}

// The processor count the default pools are sized by.
int32_t pool_processors() {
  int n = vumo_processors_count();
  return n < 1 || n > kPoolMaxQueues ? 1 : n;
}

vumo_mpqp* make_default(int32_t max_queues, uint32_t priority, int32_t idle, const char* name) {
  vumo_mpqp* p = mpqp_create(max_queues, 0, static_cast<int32_t>(priority), kDefaultMaxQueued, idle,
                             name, nullptr, nullptr, nullptr);
  if (is_err(p)) abort();
  return p;
}

}  // namespace

vumo_mpqp* mpqp_create(int32_t max_queues, uint32_t flags, int32_t priority, int32_t max_queued,
                       int32_t idle, const char* name, vumo_mpq_init_f init, vumo_mpq_fini_f fini,
                       void* arg) {
  if (flags & ~kMpqCallerFlags) return err_ptr<vumo_mpqp>(-EINVAL);
  if (max_queues < 1 || max_queues > kPoolMaxQueues) return err_ptr<vumo_mpqp>(-EINVAL);
  if (max_queued < 1 || max_queued > kMaxQueuedLimit) return err_ptr<vumo_mpqp>(-EINVAL);
  if (idle == 0 || idle > kPoolMaxIdle) return err_ptr<vumo_mpqp>(-EINVAL);
  // Every member would be refused its thread: say so now rather than at every call.
  if (priority < 0 || priority > static_cast<int32_t>(kThreadPriorityMax))
    return err_ptr<vumo_mpqp>(-EINVAL);

  auto* p = static_cast<vumo_mpqp*>(mem_calloc(1, sizeof(vumo_mpqp)));
  if (!p) return err_ptr<vumo_mpqp>(-ENOMEM);
  p->slots =
      static_cast<mpqp_slot*>(mem_calloc(static_cast<size_t>(max_queues), sizeof(mpqp_slot)));
  if (!p->slots) {
    mem_free(p);
    return err_ptr<vumo_mpqp>(-ENOMEM);
  }
  p->max_queues = max_queues;
  os_lock_init(&p->lock);
  p->flags = flags;
  p->priority = static_cast<uint32_t>(priority);
  p->max_queued = max_queued;
  p->idle = idle;
  format_bounded(p->name, sizeof p->name, "%s", name ? name : "");
  p->init = init;
  p->fini = fini;
  p->arg = arg;
  p->refs.store(1, std::memory_order_relaxed);
  return p;
}

void mpqp_put(vumo_mpqp* p) {
  if (p->refs.fetch_sub(1) == 1) pool_free(p);
}

bool mpqp_is_default(const vumo_mpqp* p) {
  for (vumo_mpqp* d : g_defaults)
    if (p == d) return true;
  return false;
}

int mpqp_grow(vumo_mpqp* p) {
  char name[kPoolNameMax + 1];
  format_bounded(name, sizeof name, "%s.%d", p->name, static_cast<int>(p->count));
  vumo_mpq_t qid;
  mpq* q = mpq_thread_create(member_flags(p), p->priority, p->max_queued, name, mpqp_member_init,
                             mpqp_member_fini, p, &qid);
  if (!q) return errno ? -errno : -EINVAL;  // an init that failed without saying why
  mpqp_slot& slot = p->slots[p->count];
  BUG_ON(slot.q != nullptr);
  slot.q = q;
  slot.users = 1;
  ++p->count;
  return 0;
}

int __cdecl mpqp_member_init(void* pool) {
  auto* p = static_cast<vumo_mpqp*>(pool);
  // Taken first: the fini that follows every init, failed or not, gives it back.
  p->refs.fetch_add(1);
  g_members.fetch_add(1, std::memory_order_relaxed);
  if (p->idle > 0 && mpqp_idle_start(p) < 0) return -1;
  return p->init ? p->init(p->arg) : 0;
}

void __cdecl mpqp_member_fini(void* pool) {
  auto* p = static_cast<vumo_mpqp*>(pool);
  if (p->fini) p->fini(p->arg);
  // Without a current queue the record was never made and the init never ran.
  if (!mpq_this()) return;
  g_members.fetch_sub(1, std::memory_order_relaxed);
  mpqp_put(p);
}

uint32_t mpqp_member_count() { return g_members.load(std::memory_order_relaxed); }

mpq* mpqp_select(vumo_mpqp* p) {
  LockGuard guard(&p->lock);
  // Without the member's lock and unordered: a load a call out of date only skews one
  // choice, and the reservations below are the pool lock's to order.
  auto queued = [](const mpqp_slot& s) {
    int32_t n = s.q->queued.load(std::memory_order_relaxed);
    return n > 0 ? static_cast<uint32_t>(n) : 0u;
  };
  int err = 0;
  mpqp_slot* slot = mpqp_least_or_grow(p, queued, 0, &err);
  if (!slot) return err_ptr<mpq>(err);
  mpq* choice = slot->q;
  // Raised under the pool lock: selections made before the caller appends see the member
  // as loaded and go elsewhere.
  choice->refs.fetch_add(1);
  choice->queued.fetch_add(1);
  return choice;
}

int mpqp_shrink(vumo_mpqp* p) {
  mpq* q = nullptr;
  {
    LockGuard guard(&p->lock);
    if (p->count >= 2) {
      mpqp_slot& last = p->slots[p->count - 1];
      BUG_ON(last.users == 0);
      if (last.users == 1) {
        q = last.q;
        last = mpqp_slot{};
        --p->count;
      }
    }
  }
  if (!q) return -EPERM;
  request_member_exit(q);
  return 0;
}

int mpqp_shrink_all(vumo_mpqp* p, bool wait) {
  // With wait, the members taken keep a reference until their waiter is registered: a
  // member's teardown cannot pass the point where it releases its waiters while a
  // reference is out, so none can end unnoticed. One waiter at a time then suffices.
  mpq* stack_taken[kShrinkStackMembers];
  mpq** taken = stack_taken;
  int32_t n;
  {
    LockGuard guard(&p->lock);
    n = p->count;
    if (wait && n > kShrinkStackMembers) {
      taken = static_cast<mpq**>(mem_alloc(sizeof(mpq*) * static_cast<size_t>(n)));
      if (!taken) return -ENOMEM;
    }
    for (int32_t i = 0; i < n; ++i) {
      mpq* q = p->slots[i].q;
      p->slots[i] = mpqp_slot{};
      q->refs.fetch_add(1);
      mpq_request_exit(q);
      if (wait)
        taken[i] = q;
      else
        mpq_put(q);
    }
    p->count = 0;
  }
  if (!wait) return 0;
  int result = 0;
  bool own = false;
  mpq* self = mpq_this();
  for (int32_t i = 0; i < n; ++i) {
    mpq* q = taken[i];
    if (q == self) {  // it ends once the running call returns; waiting here would hang
      own = true;
      mpq_put(q);
      continue;
    }
    mpq_waiter w;
    mpq_add_waiter(q, &w);
    mpq_put(q);
    result = mpq_wait_end(&w);
  }
  if (taken != stack_taken) mem_free(taken);
  return own && result == 0 ? -EBUSY : result;
}

void mpqp_init_defaults() {
  const int32_t n = pool_processors();
  g_defaults[kCpup] = make_default(n, kDefaultPriority, kNoIdle, "CPUP");
  g_defaults[kGpup] = make_default(n, kDefaultPriority, kNoIdle, "GPUP");
  g_defaults[kGenp] = make_default(n > kPoolMaxQueues / 2 ? kPoolMaxQueues : 2 * n,
                                   kDefaultPriority, kNoIdle, "GENP");
  g_defaults[kLtwp] = make_default(kLtwpMaxQueues, 0, kLtwpIdle, "LTWP");
  g_mpq_hooks.main_ended = mpqp_shrink_defaults;
}

void mpqp_shrink_defaults() {
  for (vumo_mpqp* p : g_defaults)
    if (p) mpqp_shrink_all(p, false);
}

vumo_mpqp* mpqp_genp() { return g_defaults[kGenp]; }
vumo_mpqp* mpqp_ltwp() { return g_defaults[kLtwp]; }

}  // namespace vumo

using namespace vumo;

extern "C" {

VUMO_API vumo_mpqp_t __cdecl vumo_mpqp_create(int max_queues, unsigned flags, int priority,
                                              int max_queued, int idle, const char* name,
                                              vumo_mpq_init_f init, vumo_mpq_fini_f fini,
                                              void* arg) {
  return errno_result(
      mpqp_create(max_queues, flags, priority, max_queued, idle, name, init, fini, arg));
}

VUMO_API void __cdecl vumo_mpqp_destroy(vumo_mpqp_t pool, int wait) {
  if (!pool || mpqp_is_default(pool)) return;
  mpqp_shrink_all(pool, wait != 0);
  mpqp_put(pool);  // the members still ending hold theirs
}

VUMO_API int __cdecl vumo_mpqp_shrink(vumo_mpqp_t pool) {
  if (!pool) return errno_result(-EINVAL);
  return errno_result(mpqp_shrink(pool));
}

VUMO_API int __cdecl vumo_mpqp_shrink_all(vumo_mpqp_t pool, int wait) {
  if (!pool) return errno_result(-EINVAL);
  return errno_result(mpqp_shrink_all(pool, wait != 0));
}

VUMO_API vumo_mpqp_t __cdecl vumo_cpup(void) { return g_defaults[kCpup]; }
VUMO_API vumo_mpqp_t __cdecl vumo_gpup(void) { return g_defaults[kGpup]; }
VUMO_API vumo_mpqp_t __cdecl vumo_genp(void) { return g_defaults[kGenp]; }
VUMO_API vumo_mpqp_t __cdecl vumo_ltwp(void) { return g_defaults[kLtwp]; }

VUMO_API void __cdecl vumo_shrink_resources(void) { mpqp_shrink_defaults(); }

}  // extern "C"
