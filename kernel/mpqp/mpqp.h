// Queue pools: a growable set of queues that share one configuration and one name. A call
// handed to a pool runs on its least-loaded member; members are made lazily, one at a time,
// when every member is busy, and given back by shrinking (explicitly, or by the idle timer).
//
// Ownership: the pool lock guards the slots and the count. The slots hold member records
// without a reference: a member ends only when a shrink has taken it out of its slot, under
// the lock, so a record found in a slot under the lock is alive. Load is read from the
// members' atomic `queued` words without their locks.
//
// Lifetime: a pool record is freed when its last reference goes: one for the pool itself,
// dropped by vumo_mpqp_destroy, and one per member, from its init to its fini, so that a
// member still ending (its fini, its idle timer) never touches a freed pool.
//
// Lock order: the pool lock, then the queue table lock (growth registers a queue) and
// queue locks (appends); never the other way. Growth waits, under the pool lock, for the new
// member's init: a member init must not use its own pool.
#pragma once

#include <atomic>
#include <stdint.h>

#include "kernel/mpq/call.h"
#include "kernel/mpq/mpq.h"
#include "os/ntoskrnl/kernel/thread/thread.h"
#include "vumo.h"

struct mpqp_slot {
  mpq* q;          // null when the slot is free
  uint32_t users;  // 1 for the pool itself, plus one per lending of the queue
};

struct vumo_mpqp {
  int32_t max_queues;
  vumo_lock lock;
  mpqp_slot* slots;  // max_queues entries
  int32_t count;     // slots 0..count-1 are used
  uint32_t flags;
  uint32_t priority;
  int32_t max_queued;
  int32_t idle;  // idle seconds before shrinking; negative: never by idleness
  char name[32];
  vumo_mpq_init_f init;
  vumo_mpq_fini_f fini;
  void* arg;
  std::atomic<int32_t> refs;  // the pool's own, plus one per member between init and fini
};

// One per member of a pool that shrinks by idleness; owned by the member's idle timer.
struct mpqp_idle {
  uint32_t ticks;      // consecutive idle ticks
  uint64_t last_seen;  // the member's calls-run counter at the last tick
};

namespace vumo {

inline constexpr int32_t kPoolMaxQueues = 65536;
inline constexpr int32_t kPoolMaxIdle = 715827882;  // 2 x idle ticks stay within an int
inline constexpr uint32_t kPoolNameMax = 31;

// Pools and their members.
vumo_mpqp* mpqp_create(int32_t max_queues, uint32_t flags, int32_t priority, int32_t max_queued,
                       int32_t idle, const char* name, vumo_mpq_init_f init, vumo_mpq_fini_f fini,
                       void* arg);  // or err_ptr
void mpqp_put(vumo_mpqp* p);
bool mpqp_is_default(const vumo_mpqp* p);
// Under the pool lock: a new member in the next slot; 0 or -errno.
int mpqp_grow(vumo_mpqp* p);
// Under the pool lock: the slot with the least load(slot), the lower one on ties; when there
// is none, or even that one's load is above `idle` and the pool may grow, a new member's
// slot. Null with *err when there is no member and growth failed.
template <class Load>
mpqp_slot* mpqp_least_or_grow(vumo_mpqp* p, Load load, uint32_t idle, int* err) {
  mpqp_slot* choice = nullptr;
  uint32_t least = 0;
  for (int32_t i = 0; i < p->count; ++i) {
    uint32_t l = load(p->slots[i]);
    if (!choice || l < least) {
      choice = &p->slots[i];
      least = l;
    }
  }
  if (!choice || (least > idle && p->count < p->max_queues)) {
    *err = mpqp_grow(p);
    if (*err == 0) return &p->slots[p->count - 1];
  }
  return choice;
}
struct mpq_call_spec;
// Queues a call on the least-loaded member: its id, or -errno (the limits of a queued call,
// growth, back-pressure).
int mpqp_queue_argv(vumo_mpqp* p, const mpq_call_spec& call);
// Chooses the least-loaded member and reserves it (a reference and one on `queued`), growing
// when every member is busy; the member, or err_ptr of the growth error.
mpq* mpqp_select(vumo_mpqp* p);
// Hands call to p's least-loaded member, as mpq_submit does on one queue (kWait runs in
// place when that member is the caller's own queue); checks the limits first, so that a call
// refused for its size creates no member. The member's id, or -errno. With keep, a member
// that took the call is also stored there, with a reference the caller gives back.
int mpqp_submit(vumo_mpqp* p, Submit how, const mpq_call_spec& call, mpq** keep = nullptr);
// Gives back the reservation of mpqp_select.
inline void mpqp_unreserve(mpq* q) {
  q->queued.fetch_sub(1);
  mpq_put(q);
}
int mpqp_shrink(vumo_mpqp* p);                 // 0, or -EPERM with nothing removable
int mpqp_shrink_all(vumo_mpqp* p, bool wait);  // 0, or the last wait's error

// The member's init and fini, given the pool as argument.
int __cdecl mpqp_member_init(void* pool);
void __cdecl mpqp_member_fini(void* pool);

// Idleness: on a member of a pool with idle > 0, arms the 1-second idle timer; 0 or -1.
int mpqp_idle_start(vumo_mpqp* p);
// One idle tick of member q: counts idle ticks, and shrinks the pool once they reach idle
// (one member) or twice idle (every member).
void mpqp_idle_tick(mpqp_idle* rec, vumo_mpqp* p, mpq* q);

// The default pools: made by the library constructor (the process aborts when one cannot
// be made), and shrunk without waiting by vumo_shrink_resources and the main queue's end.
void mpqp_init_defaults();
uint32_t mpqp_member_count();  // members alive in every pool
void mpqp_shrink_defaults();
vumo_mpqp* mpqp_genp();
vumo_mpqp* mpqp_ltwp();

// A GENP member for a caller that appends to it by id: the id with `queued` raised, so that
// selections see it loaded until genp_unpick_queue; -1 when the pool has none to give.
vumo_mpq_t genp_pick_queue();
int genp_unpick_queue(vumo_mpq_t qid);  // 0, or -1 when the id no longer resolves

}  // namespace vumo
