// How a queue's thread falls asleep and how producers wake it: one handshake, used by every
// backend.
//
// `waiting` is the whole handshake, and it says where the thread sleeps:
//   kAwake           running: a producer does nothing, the thread sees its call before sleeping;
//   kAsleepOnWord    asleep, or about to be, in an address wait on `waiting` itself: the sleep
//                    of queues that wait for nothing of the system (event queues, pool members,
//                    I/O queues with no descriptor and no operation out);
//   kAsleepInSystem  asleep, or about to be, on the backend's kernel object: the port of an
//                    I/O queue that waits for completions, or the event of an event queue where
//                    the system has no address waits.
//
// Why no wake-up is lost. The sleeper stores its mode, then a full fence, then reads `queued`
// and `exiting`; a producer raises `queued` (or sets `exiting`), then a full fence, then reads
// `waiting`. With a fence between each store and the load after it, the two loads cannot both
// miss the other side's store: either the sleeper sees the call and stays up, or the producer
// sees the mode and wakes the thread. (The producer's side needs no fence of its own when
// its write is a seq_cst read-modify-write or store and its read is seq_cst: see
// mpq_wake_claim.)
//
// Why a wake-up is made once, and cannot pass the sleep by. A producer that sees a mode claims
// it by exchanging `waiting` for kAwake: of the producers racing for one sleep exactly one gets
// the mode back and makes the one system call (a wake-by-address, a packet, an event set); the
// others get kAwake and make none. The address wait compares `waiting` with kAsleepOnWord in
// the system, under the system's lock of that address: a claim made before the sleeper got
// there makes the wait return at once, a claim made after it wakes the sleeper. The port and
// the event keep what was posted or set until a wait takes it.
//
// Why the producer wakes whichever the sleeper is on, also while an I/O queue changes between
// the two. The sleeper chooses its mode before it arms, from what only its own thread changes:
// descriptors are added to a queue, and their operations posted, on the queue's own thread,
// which is awake while it does so. So nothing can make the port hold a completion while the
// thread sleeps on the word, and an I/O queue that gets its first descriptor gets it in a call
// that woke it from the word; its next sleep is on the port. The producer learns the mode from
// the very word it claims, never from a second one that could disagree. A claim that comes
// late (the thread back from its wait, not yet disarmed) costs one wake-up for nothing: a word
// nobody waits on, a packet that makes the next wait return at once (the pending count makes
// the port look non-empty, so that wait is on the port), or an event left set.
#include "kernel/mpq/mpq.h"
#include "os/ntoskrnl/kernel/thread/thread.h"

namespace vumo {
namespace {

static_assert(sizeof(std::atomic<int32_t>) == sizeof(int32_t));
// The system waits on the word's plain value.
const int32_t* word_of(mpq* q) { return reinterpret_cast<const int32_t*>(&q->waiting); }

}  // namespace

bool mpq_sleep_arm(mpq* q, int32_t how) {
  q->waiting.store(how, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (q->exiting.load(std::memory_order_relaxed)) return false;  // ending: waiting stays set
  if (q->queued.load(std::memory_order_relaxed) > 0) {
    mpq_sleep_disarm(q);
    return false;
  }
  return true;
}

void mpq_sleep_on_word(mpq* q, int32_t ms) {
  os_addr_wait_while(word_of(q), kAsleepOnWord, ms);
  // Acquire: what the producer wrote before its claim (its call) is seen after the wait.
  std::atomic_thread_fence(std::memory_order_acquire);
}

int32_t mpq_wake_claim(mpq* q) {
  // No fence of its own: every caller has just written `queued` or `exiting` with a seq_cst
  // read-modify-write or store, and a seq_cst load after it is ordered with the sleeper's
  // fence as the fence would be (a locked instruction on x86, after which this is a plain
  // read). A plain read first: a producer to a busy queue makes no locked write on its word.
  if (q->waiting.load(std::memory_order_seq_cst) == kAwake) return kAwake;
  return q->waiting.exchange(kAwake);
}

void mpq_wake_word(mpq* q) { os_addr_wake_one(word_of(q)); }

}  // namespace vumo
