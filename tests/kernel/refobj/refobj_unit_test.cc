// Object classes (their init's extra arguments and failures, the order of destructor and
// fini) and the reaper of thread records: nothing is reaped while an object has at most 64
// records; past that, an unlock frees the records that are idle for a minute and unused,
// and keeps the fresh ones and those of threads inside a call. Record ages are set back by
// hand: a test cannot wait a minute per case.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/err.h"
#include "kernel/refobj/refobj.h"
#include "lib/rbtree/rbtree.h"
#include "os/ntoskrnl/kernel/event/event.h"
#include "os/ntoskrnl/kernel/time/time.h"
#include "os/ntoskrnl/win.h"
#include "support/wait.h"

namespace vumo {
namespace {

using vumo_test::Event;
using vumo_test::eventually;
using vumo_test::kBound;

void __cdecl nothing(void*, uintptr_t, uintptr_t*) {}
void __cdecl wait_inside(void*, uintptr_t, uintptr_t* argv) {
  reinterpret_cast<Event*>(argv[0])->set();
  reinterpret_cast<Event*>(argv[1])->wait();
}

int records(vumo_refobj* obj) {
  ReadGuard guard(&obj->rec_lock);
  return obj->recs.count;
}

// Every record except the calling thread's looks idle for longer than the reaper waits.
void age_others(vumo_refobj* obj) {
  WriteGuard guard(&obj->rec_lock);
  uint64_t old = tick_ms_coarse() - kRefReapIdleMs - 1000;
  for (vumo_rb_node_t* n = rb_leftmost(&obj->recs); n; n = rb_next(n)) {
    auto* rec = reinterpret_cast<refobj_thread*>(n);
    if (rec->tid != os_thread_self()) rec->last_use = old;
  }
}

// Threads that each made a record with one read and stay alive (so that their ids stay
// distinct) until the end.
class Readers {
 public:
  Readers(vumo_ref_t ref, int n) {
    for (int i = 0; i < n; ++i) {
      auto done = std::make_unique<Event>();
      Event* d = done.get();
      threads_.emplace_back([this, ref, d] {
        EXPECT_EQ(0, vumo_ref_read(ref, nothing, 0));
        d->set();
        end_.wait();
      });
      EXPECT_TRUE(done->wait());
      done_.push_back(std::move(done));
    }
  }
  ~Readers() {
    end_.set();
    for (std::thread& t : threads_) t.join();
  }

 private:
  Event end_;
  std::vector<std::unique_ptr<Event>> done_;
  std::vector<std::thread> threads_;
};

struct Counted {
  vumo_refobj base;
  int extra;
};

std::vector<std::string> g_steps;

int __cdecl counted_init(vumo_refobj* obj, void* arg, vumo_ref_dtor_f dtor, int no_call_lock,
                         int recursive, int destroy_wait, va_list extra) {
  refobj_base_init(obj, arg, dtor, no_call_lock, recursive, destroy_wait);
  int value = va_arg(extra, int);
  if (value < 0) {
    refobj_base_fini(obj);
    return value;
  }
  reinterpret_cast<Counted*>(obj)->extra = value;
  return 0;
}

void __cdecl counted_fini(vumo_refobj* obj) {
  g_steps.push_back("fini");
  refobj_base_fini(obj);
}

void __cdecl counted_dtor(void*) { g_steps.push_back("dtor"); }

constexpr refobj_class kCounted = {
    .size = sizeof(Counted), .init = counted_init, .fini = counted_fini};
constexpr refobj_class kTooSmall = {
    .size = sizeof(vumo_refobj) - 1, .init = counted_init, .fini = counted_fini};

TEST(RefClass, InitGetsTheExtraArgumentsAndFailuresLeaveNothing) {
  EXPECT_EQ(-EINVAL, ptr_err(refobj_create(&kTooSmall, nullptr, nullptr, 0, 0, 0, 1)));
  EXPECT_EQ(-EBADF, ptr_err(refobj_create(&kCounted, nullptr, counted_dtor, 0, 0, 0, -EBADF)));
  EXPECT_TRUE(g_steps.empty());  // a failed init gets no fini and no destructor

  vumo_refobj* obj = refobj_create(&kCounted, nullptr, counted_dtor, 1, 1, 1, 42);
  ASSERT_FALSE(is_err(obj));
  EXPECT_EQ(42, reinterpret_cast<Counted*>(obj)->extra);
  EXPECT_EQ(REFOBJ_NO_CALL_LOCK | REFOBJ_RECURSIVE | REFOBJ_DESTROY_WAIT, obj->flags.load());
  vumo_refobj* found = refobj_get(obj->id);
  EXPECT_EQ(obj, found);
  EXPECT_EQ(2, obj->refs.load());
  refobj_put(found);
  EXPECT_EQ(0, vumo_ref_destroy(obj->id, 1));
  EXPECT_EQ((std::vector<std::string>{"dtor", "fini"}), g_steps);
}

TEST(RefReaper, FreesIdleUnusedRecordsPastTheThreshold) {
  vumo_ref_t ref = vumo_ref_create(nullptr, nullptr, 0, 0, 0);
  ASSERT_NE(-1, ref);
  vumo_refobj* obj = refobj_get(ref);
  ASSERT_NE(nullptr, obj);

  // 63 others and this thread: at the threshold nothing goes.
  Readers first(ref, kRefReapAbove - 1);
  ASSERT_EQ(0, vumo_ref_read(ref, nothing, 0));
  ASSERT_EQ(kRefReapAbove, records(obj));
  age_others(obj);
  ASSERT_EQ(0, vumo_ref_read(ref, nothing, 0));
  EXPECT_EQ(kRefReapAbove, records(obj));

  // A thread inside a read call keeps its record however old; so does a fresh one.
  Event inside, leave;
  std::thread busy([&] {
    vumo_ref_read(ref, wait_inside, 2, reinterpret_cast<uintptr_t>(&inside),
                  reinterpret_cast<uintptr_t>(&leave));
  });
  EXPECT_TRUE(inside.wait());
  EXPECT_EQ(kRefReapAbove + 1, records(obj));  // no unlock yet
  age_others(obj);
  Readers fresh(ref, 1);       // its unlock, with 66 records, reaps
  EXPECT_EQ(3, records(obj));  // this thread's, the busy one's, the fresh one's
  EXPECT_EQ(0, vumo_ref_read(ref, nothing, 0));
  EXPECT_EQ(3, records(obj));

  leave.set();
  busy.join();
  refobj_put(obj);
  EXPECT_EQ(0, vumo_ref_destroy(ref, 1));
}

}  // namespace
}  // namespace vumo
