// The sampling profiler: the ".text" ranges of the process's modules, a tree of hit counters
// per range, the sampler that the watchdog runs every millisecond while a profile runs, and
// the threads registered for sampling besides the queue threads.
//
// Threads and locks. The range tree is filled once by the library constructor and only read
// afterwards, under the profile lock. A range's sample tree grows only on the watchdog (the
// sampler), under the range's write lock, which the sampler only tries, and is freed under
// it; reports and resets hold it for reading, so a reset's stores never meet the sampler's
// increments. The sampler timer is the watchdog's own; the profile's clock (running, start,
// end) is written there too, under a small lock of its own so that vumo_profile_period reads
// the three together. The profiled threads are guarded by the queue table's lock.
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "base/err.h"
#include "kernel/mpq/mpq.h"
#include "kernel/timer/timer.h"
#include "kernel/watch/watch.h"
#include "lib/rbtree/rbtree.h"
#include "os/ntoskrnl/kernel/mem/mem.h"
#include "os/ntoskrnl/kernel/module/module.h"
#include "os/ntoskrnl/kernel/module/so.h"
#include "os/ntoskrnl/kernel/rwlock/rwlock.h"
#include "os/ntoskrnl/kernel/thread/thread.h"
#include "os/ntoskrnl/kernel/thread/times.h"
#include "os/ntoskrnl/kernel/time/time.h"

namespace vumo {
namespace {

// A 16-way tree of depth 8 over the 32-bit offset in a range, the most significant nibble
// first: eight array steps find a counter, and only addresses that were hit cost memory.
inline constexpr int kDepth = 8;
inline constexpr uint32_t kFanout = 16;
inline constexpr int kTopShift = 28;

inline constexpr int32_t kSampleMs = 1;
inline constexpr uint32_t kThreadsGrowth = 16;

// Kind 1: the library's own family (queue threads, threads registered from registered code);
// kind 0: any other profiled thread. Kind k counts in counter 1 - k and is reported when
// bit 1 - k of the caller's kinds is set.
inline constexpr int32_t kKindOwn = 1;
inline constexpr int32_t kKindOther = 0;
inline int counter_of(int32_t kind) { return 1 - kind; }

}  // namespace
}  // namespace vumo

struct sample_node {
  void* child[vumo::kFanout];  // inner nodes, or leaves below the last level
};

struct sample_leaf {
  std::atomic<uint32_t> counts[2];
};

struct text_range {
  vumo_rb_node_t node;   // first: the tree hands back node pointers
  char* path;            // the module's file path, a private copy
  uintptr_t start, end;  // end exclusive
  vumo_rwlock lock;
  sample_node* root;
};

struct profiled_thread {
  void* handle;  // opened for sampling
  uint32_t tid;  // tells a second registration of the same thread
  int32_t kind;
};

namespace vumo {
namespace {

constinit vumo_rwlock g_profile_lock{};
constinit vumo_rb_root_t g_ranges{};

// Guarded by the queue table's lock.
constinit profiled_thread* g_threads = nullptr;
constinit uint32_t g_thread_count = 0;
constinit uint32_t g_thread_room = 0;

// On the watchdog's thread only.
constinit vumo_timer_t g_sampler = -1;

// Written on the watchdog, read by vumo_profile_period, under its lock.
// `finished` tells a profile that ended within the millisecond it began (length 0) from
// none at all.
struct ProfileClock {
  vumo_lock lock;
  bool running;
  bool finished;
  uint64_t start, end;
};
constinit ProfileClock g_clock{};

text_range* range_of(vumo_rb_node_t* n) { return reinterpret_cast<text_range*>(n); }

// Ranges never overlap: insertion orders by start, a look-up (key: an address) finds the
// range holding it.
int __cdecl range_cmp(vumo_rb_node_t* node, vumo_rb_node_t* other, va_list keys) {
  const text_range* r = range_of(node);
  if (other) {
    const uintptr_t start = range_of(other)->start;
    return r->start < start ? -1 : r->start > start;
  }
  const uintptr_t addr = va_arg(keys, uintptr_t);
  if (r->end <= addr) return -1;
  return r->start > addr ? 1 : 0;
}

// Under the profile lock (read at least).
text_range* range_holding(uintptr_t addr) {
  return range_of(find_rb_node(&g_ranges, nullptr, addr));
}

int __cdecl add_range(const char* path, const void* start_p, const void* end_p, void*) {
  const auto start = reinterpret_cast<uintptr_t>(start_p);
  const auto end = reinterpret_cast<uintptr_t>(end_p);
  if (start >= end) return 0;
  WriteGuard guard(&g_profile_lock);
  if (range_holding(start)) return 0;
  auto* r = static_cast<text_range*>(mem_calloc(1, sizeof(text_range)));
  char* copy = mem_strdup(path);
  if (!r || !copy) {  // the module is left out of profiles; the library still starts
    mem_free(r);
    mem_free(copy);
    return 0;
  }
  r->path = copy;
  r->start = start;
  r->end = end;
  rwlock_init(&r->lock);
  rb_insert_node(&g_ranges, &r->node);
  return 0;
}

void* zeroed(size_t size) {
  void* p = mem_calloc(1, size);
  if (!p) abort();
  return p;
}

// Under the range's write lock: one more hit at `offset`, nodes made on the way.
void count_sample(text_range* r, uint32_t offset, int32_t kind) {
  void** link = reinterpret_cast<void**>(&r->root);
  for (int d = 0; d < kDepth; ++d) {
    if (!*link) *link = zeroed(sizeof(sample_node));
    link = &static_cast<sample_node*>(*link)->child[(offset >> (kTopShift - 4 * d)) & 0xF];
  }
  if (!*link) *link = zeroed(sizeof(sample_leaf));
  static_cast<sample_leaf*>(*link)->counts[counter_of(kind)].fetch_add(1);
}

// Under the queue table's lock (read), which the sampler holds while it samples: the range's
// lock is only tried, and the sample dropped while a report or a reset holds it. A report
// runs the caller's function under the range's lock, and that function may make a queue,
// which waits for the table's lock.
void record_sample(uintptr_t addr, int32_t kind) {
  ReadGuard guard(&g_profile_lock);
  text_range* r = range_holding(addr);
  if (!r || !rwlock_trywrlock(&r->lock)) return;
  count_sample(r, static_cast<uint32_t>(addr - r->start), kind);
  rwlock_wrunlock(&r->lock);
}

// Calls leaf(offset, leaf) for the leaves under n, a node at `depth` whose offsets begin
// with the bits of `offset`, in ascending offset order. With `release` each node is freed
// once what hangs below it was visited.
template <class Leaf>
void walk_leaves(void* n, int depth, uint32_t offset, bool release, Leaf& leaf) {
  if (depth == kDepth) {
    leaf(offset, static_cast<sample_leaf*>(n));
  } else {
    auto* node = static_cast<sample_node*>(n);
    for (uint32_t i = 0; i < kFanout; ++i) {
      if (node->child[i])
        walk_leaves(node->child[i], depth + 1, offset | i << (kTopShift - 4 * depth), release,
                    leaf);
    }
  }
  if (release) mem_free(n);
}

// Calls f(range) for every range in address order, under the profile lock (read) and the
// range's lock (write when `write`).
template <class F>
void for_each_range(bool write, F f) {
  ReadGuard guard(&g_profile_lock);
  for (vumo_rb_node_t* n = rb_leftmost(&g_ranges); n; n = rb_next(n)) {
    text_range* r = range_of(n);
    if (write) {
      WriteGuard range_guard(&r->lock);
      f(r);
    } else {
      ReadGuard range_guard(&r->lock);
      f(r);
    }
  }
}

// A failed call leaves the state at 1: the thread is then sampled all the same.
void sample_thread(void* handle, int32_t kind) {
  int state = 1;
  os_get_thread_times(handle, &state, nullptr, nullptr);
  if (state == 0) return;
  const uintptr_t pc = os_thread_pc(handle);
  if (pc) record_sample(pc, kind);
}

void sample_queue(mpq* q, void*) { sample_thread(q->thread, kKindOwn); }

// On the watchdog's thread.
void end_profile(uint64_t now) {
  if (g_sampler == -1) return;
  mpq_kill_timer(g_sampler);
  g_sampler = -1;
  LockGuard guard(&g_clock.lock);
  g_clock.running = false;
  g_clock.finished = true;
  g_clock.end = now;
}

void __cdecl sample_tick(vumo_timer_t, const vumo_ts_t* now, uintptr_t, uintptr_t*) {
  if (watchdog_table_rdlock()) {
    mpq_table_visit_locked(sample_queue, nullptr);
    for (uint32_t i = 0; i < g_thread_count; ++i)
      sample_thread(g_threads[i].handle, g_threads[i].kind);
    rwlock_rdunlock(mpq_table_lock());
  }
  // The clock is written on this thread only: reading it here needs no lock.
  if (g_clock.end > g_clock.start && *now >= g_clock.end) end_profile(*now);
}

void __cdecl start_profile(const vumo_ts_t*, vumo_refobj_t, uintptr_t, uintptr_t* argv) {
  const auto period_ms = static_cast<int32_t>(argv[0]);
  if (g_sampler != -1 || period_ms == 0) return;
  g_sampler = mpq_timer_make(true, kSampleMs, nullptr, sample_tick, nullptr, 0, nullptr);
  if (is_err(g_sampler)) abort();
  const uint64_t start = tick_ms();
  LockGuard guard(&g_clock.lock);
  g_clock.running = true;
  g_clock.start = start;
  // A negative period runs until stopped: end = start reads as "no end".
  g_clock.end = period_ms > 0 ? start + static_cast<uint32_t>(period_ms) : start;
}

// Under the table's write lock.
profiled_thread* thread_entry_locked(uint32_t tid) {
  for (uint32_t i = 0; i < g_thread_count; ++i)
    if (g_threads[i].tid == tid) return &g_threads[i];
  return nullptr;
}

void thread_append_locked(const profiled_thread& entry) {
  if (g_thread_count == g_thread_room) {
    auto* grown = static_cast<profiled_thread*>(
        mem_calloc(g_thread_room + kThreadsGrowth, sizeof(profiled_thread)));
    if (!grown) abort();
    if (g_threads) memcpy(grown, g_threads, g_thread_count * sizeof(profiled_thread));
    mem_free(g_threads);
    g_threads = grown;
    g_thread_room += kThreadsGrowth;
  }
  g_threads[g_thread_count++] = entry;
  if (g_thread_count == 1) watchdog_start_locked();
}

void __cdecl stop_profile(const vumo_ts_t*, vumo_refobj_t, uintptr_t, uintptr_t*) {
  end_profile(tick_ms());
}

}  // namespace

void profile_init() {
  os_lock_init(&g_clock.lock);
  rwlock_init(&g_profile_lock);
  rb_root_init(&g_ranges, range_cmp);
  code_section_walk(add_range, nullptr);  // when the modules cannot be listed, none is profiled
}

uint32_t profile_thread_count_locked() { return g_thread_count; }

void profile_visit_threads_locked(void (*visit)(void* thread_handle, void* ctx), void* ctx) {
  for (uint32_t i = 0; i < g_thread_count; ++i) visit(g_threads[i].handle, ctx);
}

void profile_watchdog_ended() { end_profile(tick_ms()); }

void profile_reset() {
  auto zero = [](uint32_t, sample_leaf* leaf) {
    for (auto& c : leaf->counts) c.store(0, std::memory_order_relaxed);  // the range lock orders
  };
  for_each_range(false, [&](text_range* r) {
    if (r->root) walk_leaves(r->root, 0, 0, false, zero);
  });
}

void profile_free() {
  auto none = [](uint32_t, sample_leaf*) {};
  for_each_range(true, [&](text_range* r) {
    if (r->root) walk_leaves(r->root, 0, 0, true, none);
    r->root = nullptr;
  });
}

void profile_start(int32_t period_ms) {
  profile_reset();
  const uintptr_t word = static_cast<uintptr_t>(period_ms);
  ReadGuard guard(mpq_table_lock());
  watchdog_send_locked("start_profile", start_profile, 1, &word);
}

void profile_stop() {
  ReadGuard guard(mpq_table_lock());
  watchdog_send_locked("stop_profile", stop_profile, 0, nullptr);
}

int profile_period() {
  LockGuard guard(&g_clock.lock);
  if (g_clock.running) return -EBUSY;
  if (!g_clock.finished) return -ESRCH;
  return static_cast<int>(static_cast<uint32_t>(g_clock.end - g_clock.start));
}

void profile_data(vumo_profile_data_f f, int kinds, unsigned min_count, void* arg) {
  if (!f) return;
  for_each_range(false, [&](text_range* r) {
    auto report = [&](uint32_t offset, sample_leaf* leaf) {
      for (int32_t kind : {kKindOwn, kKindOther}) {
        if (!(kinds & (1 << counter_of(kind)))) continue;
        const uint32_t count = leaf->counts[counter_of(kind)].load(std::memory_order_relaxed);
        if (count == 0 || count < min_count) continue;
        f(r->path, reinterpret_cast<const void*>(r->start), offset, kind, count, arg);
      }
    };
    if (r->root) walk_leaves(r->root, 0, 0, false, report);
  });
  f(nullptr, nullptr, 0, kinds, 0, arg);
}

int profile_register_this(const void* caller) {
  if (mpq_this()) return -EEXIST;  // queue threads are sampled anyway
  const int32_t kind = so_find(caller) ? kKindOwn : kKindOther;
  void* handle = os_thread_open_self();
  if (!handle) return -EPERM;
  const profiled_thread entry{handle, os_thread_self(), kind};
  int result = 0;
  void* unused = nullptr;  // closed once the lock is given back
  {
    WriteGuard guard(mpq_table_lock());
    profiled_thread* e = thread_entry_locked(entry.tid);
    if (e && !os_thread_ended(e->handle)) {
      e->kind = kind;
      unused = handle;
      result = -EEXIST;
    } else if (e) {  // an ended thread's id, back on a new thread: the entry is the new one's
      unused = e->handle;
      *e = entry;
    } else {
      thread_append_locked(entry);
    }
  }
  if (unused) os_thread_close(unused);
  return result;
}

void profile_clear_registered() {
  WriteGuard guard(mpq_table_lock());
  for (uint32_t i = 0; i < g_thread_count; ++i) os_thread_close(g_threads[i].handle);
  g_thread_count = 0;
  watchdog_stop_unused_locked();
}

}  // namespace vumo

using namespace vumo;

extern "C" {

VUMO_API int __cdecl vumo_profile_start(int period_ms) {
  profile_start(period_ms);
  return 0;
}

VUMO_API int __cdecl vumo_profile_stop(void) {
  profile_stop();
  return 0;
}

VUMO_API int __cdecl vumo_profile_period(void) { return errno_result(profile_period()); }

VUMO_API int __cdecl vumo_profile_data(vumo_profile_data_f f, int kinds, unsigned min_count,
                                       void* arg) {
  profile_data(f, kinds, min_count, arg);
  return 0;
}

VUMO_API int __cdecl vumo_profile_reset(void) {
  profile_reset();
  return 0;
}

VUMO_API int __cdecl vumo_profile_free(void) {
  profile_free();
  return 0;
}

// Not inlined: the kind comes from the address this function returns to.
[[gnu::noinline]] VUMO_API int __cdecl vumo_profile_register_this(void) {
  return errno_result(profile_register_this(__builtin_return_address(0)));
}

VUMO_API void __cdecl vumo_profile_clear_registered(void) { profile_clear_registered(); }

}  // extern "C"
