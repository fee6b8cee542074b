// The completion-port backend of I/O queues, and the system functions looked up for it.
//
// A queue that waits for completions (it has descriptors, operations out, or wake-up packets
// not yet taken) sleeps on its port and is woken by a packet; one that waits for nothing of
// the system sleeps on its word, as an event queue does, and is woken in the process. The
// handshake with producers, and why it holds across the change between the two, is in
// sleep.cc. A wake-up is made only when the queue is asleep or about to be, and by one
// producer, so producers on a busy queue make no system call.
#include <algorithm>
#include <new>

#include "base/err.h"
#include "kernel/mpq/mpq.h"
#include "base/list.h"
#include "os/ntoskrnl/kernel/err/sys.h"
#include "os/ntoskrnl/kernel/time/time.h"
#include "os/ntoskrnl/win.h"

namespace vumo {
namespace {

inline constexpr ULONG kEntriesPerWait = 64;

using GetQueuedCompletionStatusExFn = BOOL(WINAPI*)(HANDLE, OVERLAPPED_ENTRY*, ULONG, ULONG*, DWORD,
                                                    BOOL);

// Written once by the library constructor.
constinit GetQueuedCompletionStatusExFn g_dequeue_many = nullptr;

// Kept objects, per kind; a slot holds one or null. Few queues start and end at once, and a
// handle costs the system little: a handful per kind covers a pool growing and shrinking.
inline constexpr int kKeptPerKind = 8;
constinit std::atomic<void*> g_kept[2][kKeptPerKind] = {};

mpq_iocp& area(mpq* q) { return q->backend.iocp; }
HANDLE port(mpq* q) { return static_cast<HANDLE>(area(q).port); }

// The completion key of wake-up packets: no descriptor record can have this address.
ULONG_PTR wake_key(mpq* q) { return reinterpret_cast<ULONG_PTR>(&area(q).pending); }

bool is_wake_up(mpq* q, ULONG_PTR key, OVERLAPPED* ov) {
  return key == wake_key(q) && ov == reinterpret_cast<OVERLAPPED*>(q);
}

// Every other completion belongs to a descriptor on this queue, whose layer reads the
// status the system left in the overlapped block.
void deliver(mpq* q, const OVERLAPPED_ENTRY& e) {
  ++area(q).delivered;
  if (!e.lpOverlapped) return;  // a packet posted by hand, with nothing to complete
  g_mpq_hooks.io_complete(q, e.lpCompletionKey, e.lpOverlapped, e.dwNumberOfBytesTransferred,
                          static_cast<uint32_t>(e.lpOverlapped->Internal));
}

// How many entries one wait asks for: no more than the port may hold, the wake-up packets
// posted and the operations out whose completions come through it (those finished at once
// and held by the descriptor layer do not). A wait that takes fewer than it asked for makes
// some systems look for a packet that is not there, a second trip to the kernel each time;
// one that asks too few leaves the rest for the next turn, which looks at the port again.
ULONG entries_wanted(mpq* q) {
  const mpq_iocp& io = area(q);
  const int64_t may_hold = int64_t{io.pending.load(std::memory_order_relaxed)} +
                           io.pending_io.load(std::memory_order_relaxed) - io.held;
  return static_cast<ULONG>(std::clamp<int64_t>(may_hold, 1, kEntriesPerWait));
}

ULONG dequeue(mpq* q, OVERLAPPED_ENTRY* entries, int32_t timeout_ms) {
  DWORD ms = timeout_ms < 0 ? INFINITE : static_cast<DWORD>(timeout_ms);
  if (g_dequeue_many) {
    ULONG n = 0;
    return g_dequeue_many(port(q), entries, entries_wanted(q), &n, ms, FALSE) ? n : 0;
  }
  OVERLAPPED_ENTRY& e = entries[0];
  return GetQueuedCompletionStatus(port(q), &e.dwNumberOfBytesTransferred, &e.lpCompletionKey,
                                   &e.lpOverlapped, ms)
             ? 1
             : 0;
}

int iocp_init(mpq* q) {
  new (&area(q)) mpq_iocp{};
  HANDLE p = poll_object_take(PollObject::kPort);
  if (!p) p = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1);
  if (!p) {
    area(q).port = INVALID_HANDLE_VALUE;
    return -ENOMEM;
  }
  area(q).port = p;
  dlist_init(&area(q).fds);
  return 0;
}

void iocp_fini(mpq* q) {
  // Take what the port still holds, one packet at a time; a failed operation's packet comes
  // back with FALSE and its overlapped pointer, an empty port with FALSE and null. A port
  // that never had a handle and has no wake-up pending holds nothing: asking would cost a
  // trip to the kernel on the end of every such queue.
  while (area(q).associated || area(q).pending.load(std::memory_order_relaxed) > 0) {
    OVERLAPPED_ENTRY e{};
    BOOL ok = GetQueuedCompletionStatus(port(q), &e.dwNumberOfBytesTransferred, &e.lpCompletionKey,
                                        &e.lpOverlapped, 0);
    if (!ok && !e.lpOverlapped) break;
    if (is_wake_up(q, e.lpCompletionKey, e.lpOverlapped))
      area(q).pending.fetch_sub(1);
    else if (e.lpCompletionKey)
      deliver(q, e);
  }
  // A port that had a handle may still receive that handle's completions: never passed on.
  if (area(q).associated || !poll_object_keep(PollObject::kPort, port(q))) CloseHandle(port(q));
}

// Whether the port may hold anything: wake-up packets not yet taken, or completions of the
// operations out, also of descriptors closed or deleted meanwhile (what those hold is given
// back only when their completions are taken). A descriptor with no operation out has none to
// come: every operation is started on this thread and counted, so a queue whose descriptors
// all rest (their reading paused, nothing being written) sleeps on its word.
bool port_may_hold(const mpq_iocp& io) {
  return io.pending.load(std::memory_order_relaxed) > 0 ||
         io.pending_io.load(std::memory_order_relaxed) != 0;  // the own thread's count
}

// Whether a wait that does not sleep, having found calls, held completions or a timer due,
// takes what the port holds now. It may leave the port alone for one such turn: the port is
// then mostly empty, and finding that out costs a trip to the kernel (two, on some systems).
// The next such wait looks, so that a completion waits one turn at most behind a stream of
// calls; a wait that sleeps always looks.
bool poll_port(mpq_iocp& io) {
  if (!port_may_hold(io)) return false;
  io.port_passed = !io.port_passed;
  return !io.port_passed;
}

int iocp_wait(mpq* q, int32_t timeout_ms) {
  mpq_iocp& io = area(q);
  if (q->exiting.load(std::memory_order_relaxed)) return 0;
  // Held completions are work at hand, as calls are: the wait neither spins nor sleeps.
  const bool held = io.held != 0;
  if (!held && !port_may_hold(io) && timeout_ms == 0) return 0;  // nothing to take or run

  mpq_wait_begin(q, tick_us());
  // Calls found waiting, by the spin or after arming, skip the port for a turn at most:
  // completions must not wait behind a steady stream of calls (poll_port).
  bool sleep = !held && timeout_ms != 0 && !mpq_spin_for_work(q);
  // Chosen on this thread, from what only this thread changes: see sleep.cc.
  const bool on_word = os_addr_wait_supported() && !port_may_hold(io);
  if (sleep && !mpq_sleep_arm(q, on_word ? kAsleepOnWord : kAsleepInSystem)) {
    if (q->exiting.load(std::memory_order_relaxed)) return 0;
    sleep = false;
  }
  ULONG n = 0;
  OVERLAPPED_ENTRY entries[kEntriesPerWait];
  if (sleep && on_word) {
    mpq_sleep_on_word(q, timeout_ms);
  } else if (sleep || poll_port(io)) {
    n = dequeue(q, entries, sleep ? timeout_ms : 0);
    io.port_passed = false;
  }
  mpq_wait_finish(q, tick_us());
  // Only when armed: `waiting` shares its cache line with what producers write at every call.
  if (sleep) mpq_sleep_disarm(q);

  // The held ones finished before anything this wait took from the port was handled.
  if (held) g_mpq_hooks.io_run_held(q);
  for (ULONG i = 0; i < n; ++i) {
    if (is_wake_up(q, entries[i].lpCompletionKey, entries[i].lpOverlapped))
      io.pending.fetch_sub(1);
    else
      deliver(q, entries[i]);
  }
  io.io_completions += n;
  return static_cast<int>(n);
}

void iocp_wake(mpq* q) {
  const int32_t mode = mpq_wake_claim(q);
  if (mode == kAsleepOnWord) mpq_wake_word(q);
  if (mode != kAsleepInSystem) return;
  mpq_iocp& io = area(q);
  io.pending.fetch_add(1);
  if (!PostQueuedCompletionStatus(port(q), 0, wake_key(q), reinterpret_cast<OVERLAPPED*>(q)))
    io.pending.fetch_sub(1);  // it wakes at its next timeout or completion instead
}

}  // namespace

int mpq_iocp_associate(mpq* q, void* handle, uintptr_t key) {
  // Counted first: a completion may be queued as soon as the association exists.
  ++area(q).associated;
  if (!CreateIoCompletionPort(static_cast<HANDLE>(handle), port(q), key, 1))
    return last_sys_error();
  return 0;
}

constinit const mpq_ops mpq_iocp_ops = {
    .init = iocp_init,
    .fini = iocp_fini,
    .wait = iocp_wait,
    .wake = iocp_wake,
};

void* poll_object_take(PollObject kind) {
  for (std::atomic<void*>& slot : g_kept[static_cast<int>(kind)])
    if (slot.load(std::memory_order_relaxed))
      if (void* h = slot.exchange(nullptr)) return h;
  return nullptr;
}

bool poll_object_keep(PollObject kind, void* h) {
  for (std::atomic<void*>& slot : g_kept[static_cast<int>(kind)]) {
    void* empty = nullptr;
    if (slot.compare_exchange_strong(empty, h)) return true;
  }
  return false;
}

void poll_init() {
  HMODULE kernel32 = LoadLibraryA("kernel32.dll");
  if (!kernel32) fatal_system_error("LoadLibraryA(\"kernel32.dll\")", GetLastError());
  g_dequeue_many = os_proc<GetQueuedCompletionStatusExFn>(kernel32, "GetQueuedCompletionStatusEx");
}

}  // namespace vumo
