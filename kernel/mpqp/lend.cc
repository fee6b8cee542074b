// Queues of the GENP pool lent to callers (vumo_mpq_alloc / vumo_mpq_free), and picked for
// callers that append to them by id.
#include "base/err.h"
#include "kernel/mpqp/mpqp.h"

namespace vumo {
namespace {

int mpq_alloc() {
  vumo_mpqp* p = mpqp_genp();
  LockGuard guard(&p->lock);
  // Each lending gets a queue of its own until the pool is full; then the least shared.
  int err = 0;
  mpqp_slot* choice = mpqp_least_or_grow(
      p, [](const mpqp_slot& s) { return s.users; }, 1, &err);
  if (!choice) return err;
  ++choice->users;
  return choice->q->qid;
}

int mpq_free(vumo_mpq_t qid) {
  vumo_mpqp* p = mpqp_genp();
  LockGuard guard(&p->lock);
  for (int32_t i = 0; i < p->count; ++i) {
    mpqp_slot& slot = p->slots[i];
    if (slot.q->qid != qid) continue;
    if (slot.users <= 1) return -EPERM;
    --slot.users;
    return 0;
  }
  return -EINVAL;
}

}  // namespace

// The reservation's reference is given back at once: the caller appends by id, through a
// lookup of its own. Were it kept, a member shrunk before the unpick would never end, since
// its id stops resolving when its end begins and the unpick could not find it to give the
// reference back. What stays is the raised `queued`, which only steers selections.
vumo_mpq_t genp_pick_queue() {
  mpq* q = mpqp_select(mpqp_genp());
  if (is_err(q)) return -1;
  vumo_mpq_t qid = q->qid;
  mpq_put(q);
  return qid;
}

int genp_unpick_queue(vumo_mpq_t qid) {
  QueueRef q(mpq_get(qid));
  if (!q) return -1;
  q->queued.fetch_sub(1);
  return 0;
}

}  // namespace vumo

using namespace vumo;

extern "C" {

VUMO_API vumo_mpq_t __cdecl vumo_mpq_alloc(void) { return errno_result(mpq_alloc()); }

VUMO_API int __cdecl vumo_mpq_free(vumo_mpq_t qid) { return errno_result(mpq_free(qid)); }

}  // extern "C"
