// Calls by id on a live object, through the DLL as a caller makes them: vumo_ref_hold (a
// table lookup with a reference) and vumo_ref_read (the same plus the object's read lock and
// the thread's record), each with its release. The baseline is the plain design: objects in
// an array under a slim reader-writer lock, an id check, an atomic reference count, and a
// second slim lock per object for the read.
#include <atomic>

#include "bench.h"
#include "vumo.h"

namespace {

constexpr int kCalls = 1000000;
constexpr int kRuns = 7;

double ns_per_call(double seconds) { return seconds * 1e9 / kCalls; }

std::atomic<uintptr_t> g_sink{0};
void __cdecl touch(void* arg, uintptr_t, uintptr_t*) {
  g_sink.store(reinterpret_cast<uintptr_t>(arg), std::memory_order_relaxed);
}

struct PlainObj {
  int32_t id;
  std::atomic<int32_t> refs;
  SRWLOCK lock;
  void* arg;
};

class PlainTable {
 public:
  PlainTable() {
    obj_.id = 0x10000;
    obj_.refs = 1;
    obj_.lock = SRWLOCK_INIT;
    obj_.arg = &obj_;
    slots_[0] = &obj_;
  }
  PlainObj* get(int32_t id) {
    if (id & 0x8000) return nullptr;
    AcquireSRWLockShared(&lock_);
    PlainObj* o = slots_[id & 0xFFFF];
    if (o && o->id == id)
      o->refs.fetch_add(1);
    else
      o = nullptr;
    ReleaseSRWLockShared(&lock_);
    return o;
  }
  static void put(PlainObj* o) { o->refs.fetch_sub(1); }

 private:
  SRWLOCK lock_ = SRWLOCK_INIT;
  PlainObj* slots_[128] = {};
  PlainObj obj_;
};

// Kept out of line, as a library function is.
[[gnu::noinline]] int plain_hold(PlainTable* t, int32_t id, vumo_ref_argv_f f) {
  PlainObj* o = t->get(id);
  if (!o) return -1;
  f(o->arg, 0, nullptr);
  PlainTable::put(o);
  return 0;
}

[[gnu::noinline]] int plain_read(PlainTable* t, int32_t id, vumo_ref_argv_f f) {
  PlainObj* o = t->get(id);
  if (!o) return -1;
  AcquireSRWLockShared(&o->lock);
  f(o->arg, 0, nullptr);
  ReleaseSRWLockShared(&o->lock);
  PlainTable::put(o);
  return 0;
}

}  // namespace

int main() {
  int target = 0;
  vumo_ref_t ref = vumo_ref_create(&target, nullptr, 0, 0, 0);
  PlainTable table;

  vumo_ref_read_argv(ref, touch, 0, nullptr);  // the thread's record exists from here on
  double vumo_hold = bench::best_of(kRuns, [&] {
    for (int i = 0; i < kCalls; ++i) vumo_ref_hold_argv(ref, touch, 0, nullptr);
  });
  double base_hold = bench::best_of(kRuns, [&] {
    for (int i = 0; i < kCalls; ++i) plain_hold(&table, 0x10000, touch);
  });
  bench::report("vumo_ref_hold_argv on a live object", ns_per_call(vumo_hold),
                ns_per_call(base_hold), "none set");

  double vumo_read = bench::best_of(kRuns, [&] {
    for (int i = 0; i < kCalls; ++i) vumo_ref_read_argv(ref, touch, 0, nullptr);
  });
  double base_read = bench::best_of(kRuns, [&] {
    for (int i = 0; i < kCalls; ++i) plain_read(&table, 0x10000, touch);
  });
  bench::report("vumo_ref_read_argv on a live object", ns_per_call(vumo_read),
                ns_per_call(base_read), "none set");

  vumo_ref_destroy(ref, 1);
  return 0;
}
