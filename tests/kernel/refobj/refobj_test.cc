// Reference objects through the exported functions: refused ids, the call forms, the
// two-step destroy and where the destructor runs, nesting and the lock test, calls bound to
// objects on queues (upgrade, free-only calls), the destroy that waits for other threads,
// misuse that ends the process, and hold, read, write and destroy racing from several
// threads.
#include <errno.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "support/queue.h"
#include "support/wait.h"
#include "vumo.h"

namespace {

using vumo_test::Event;
using vumo_test::eventually;
using vumo_test::kBound;
using vumo_test::kQuiet;
using vumo_test::Queue;

constexpr int kAbortCode = 3;  // the exit code of a process that called abort()

// What the destructor of a test object saw.
struct Dtor {
  std::atomic<int> runs{0};
  std::atomic<DWORD> tid{0};
  std::atomic<int>* active = nullptr;  // calls inside f when the destructor ran, if watched
  std::atomic<int> active_at_dtor{-1};
};

void __cdecl dtor_fn(void* arg) {
  auto* d = static_cast<Dtor*>(arg);
  d->tid = GetCurrentThreadId();
  if (d->active) d->active_at_dtor = d->active->load();
  ++d->runs;
}

// An object for the length of a test, deleted at the end unless the test did.
class Obj {
 public:
  explicit Obj(void* arg, int no_call_lock = 0, int recursive = 0, int destroy_wait = 0,
               vumo_ref_dtor_f dtor = nullptr)
      : id_(vumo_ref_create(arg, dtor, no_call_lock, recursive, destroy_wait)) {}
  ~Obj() { vumo_ref_destroy(id_, 1); }
  vumo_ref_t id() const { return id_; }

 private:
  vumo_ref_t id_;
};

// Runs std::function<void()> given as the first word: lets a test put a lambda with
// captures inside a call by id or a queued call.
using Body = std::function<void()>;
void __cdecl run_body(void*, uintptr_t, uintptr_t* argv) { (*reinterpret_cast<Body*>(argv[0]))(); }
uintptr_t word(Body* b) { return reinterpret_cast<uintptr_t>(b); }

int by_hold(vumo_ref_t ref, Body b) { return vumo_ref_hold(ref, run_body, 1, word(&b)); }
int by_read(vumo_ref_t ref, Body b) { return vumo_ref_read(ref, run_body, 1, word(&b)); }
int by_write(vumo_ref_t ref, Body b) { return vumo_ref_write(ref, run_body, 1, word(&b)); }

// A queued function bound to an object: argv[0] a BoundBody, which gets the object.
using BoundBody = std::function<void(vumo_refobj_t)>;
void __cdecl run_bound(const vumo_ts_t*, vumo_refobj_t robj, uintptr_t, uintptr_t* argv) {
  (*reinterpret_cast<BoundBody*>(argv[0]))(robj);
}
int call_bound(vumo_mpq_t q, vumo_ref_t ref, BoundBody b) {
  return vumo_mpq_call(q, ref, "bound", run_bound, 1, reinterpret_cast<uintptr_t>(&b));
}

// ---------------------------------------------------------------------------------------

TEST(RefIds, InvalidAndStaleIdsAreRefused) {
  vumo_ref_t stale = vumo_ref_create(nullptr, nullptr, 0, 0, 0);
  ASSERT_NE(-1, stale);
  ASSERT_EQ(0, vumo_ref_destroy(stale, 1));
  vumo_ref_t reused = vumo_ref_create(nullptr, nullptr, 0, 0, 0);  // the same, lowest slot
  ASSERT_EQ(stale & 0xFFFF, reused & 0xFFFF);
  ASSERT_NE(stale, reused);

  int ran = 0;
  for (vumo_ref_t bad : {-1, -2, 0, 0x8000, 0x00018000, stale, reused + 0x7FFF}) {
    SCOPED_TRACE(bad);
    struct Row {
      const char* what;
      int (*go)(vumo_ref_t, int*);
    } const rows[] = {
        {"hold", [](vumo_ref_t r, int* n) { return by_hold(r, [n] { ++*n; }); }},
        {"read", [](vumo_ref_t r, int* n) { return by_read(r, [n] { ++*n; }); }},
        {"write", [](vumo_ref_t r, int* n) { return by_write(r, [n] { ++*n; }); }},
    };
    for (const Row& row : rows) {
      errno = 0;
      EXPECT_EQ(-1, row.go(bad, &ran)) << row.what;
      EXPECT_EQ(EINVAL, errno) << row.what;
    }
    errno = 0;
    EXPECT_EQ(-1, vumo_ref_destroy(bad, 1));
    EXPECT_EQ(ENOENT, errno);
    errno = 1234;
    EXPECT_EQ(0, vumo_ref_locked(bad));
    EXPECT_EQ(1234, errno);
  }
  EXPECT_EQ(0, ran);
  EXPECT_EQ(0, vumo_ref_destroy(reused, 1));
}

// The _args forms, reached through a variadic function as a caller's wrapper would.
using ArgsForm = int(__cdecl*)(vumo_ref_t, vumo_ref_argv_f, uintptr_t, va_list);
template <ArgsForm Form>
int via_va_list(vumo_ref_t ref, vumo_ref_argv_f f, uintptr_t argc, ...) {
  va_list a;
  va_start(a, argc);
  int r = Form(ref, f, argc, a);
  va_end(a);
  return r;
}

struct Seen {
  void* arg = nullptr;
  std::vector<uintptr_t> words;
};
Seen g_seen;
void __cdecl record(void* arg, uintptr_t argc, uintptr_t* argv) {
  g_seen.arg = arg;
  g_seen.words.assign(argv, argv + argc);
}

TEST(RefCalls, EveryFormPassesArgAndWords) {
  int target = 0;
  Obj o(&target);
  ASSERT_NE(-1, o.id());
  static uintptr_t arr[] = {7, 8, 9};
  struct Row {
    const char* what;
    int (*go)(vumo_ref_t);
  } const rows[] = {
      {"hold",
       [](vumo_ref_t r) { return vumo_ref_hold(r, record, 3, VUMO_W(7), VUMO_W(8), VUMO_W(9)); }},
      {"hold_args",
       [](vumo_ref_t r) {
         return via_va_list<vumo_ref_hold_args>(r, record, 3, VUMO_W(7), VUMO_W(8), VUMO_W(9));
       }},
      {"hold_argv", [](vumo_ref_t r) { return vumo_ref_hold_argv(r, record, 3, arr); }},
      {"read",
       [](vumo_ref_t r) { return vumo_ref_read(r, record, 3, VUMO_W(7), VUMO_W(8), VUMO_W(9)); }},
      {"read_args",
       [](vumo_ref_t r) {
         return via_va_list<vumo_ref_read_args>(r, record, 3, VUMO_W(7), VUMO_W(8), VUMO_W(9));
       }},
      {"read_argv", [](vumo_ref_t r) { return vumo_ref_read_argv(r, record, 3, arr); }},
      {"write",
       [](vumo_ref_t r) { return vumo_ref_write(r, record, 3, VUMO_W(7), VUMO_W(8), VUMO_W(9)); }},
      {"write_args",
       [](vumo_ref_t r) {
         return via_va_list<vumo_ref_write_args>(r, record, 3, VUMO_W(7), VUMO_W(8), VUMO_W(9));
       }},
      {"write_argv", [](vumo_ref_t r) { return vumo_ref_write_argv(r, record, 3, arr); }},
  };
  for (const Row& row : rows) {
    g_seen = {};
    EXPECT_EQ(0, row.go(o.id())) << row.what;
    EXPECT_EQ(&target, g_seen.arg) << row.what;
    EXPECT_EQ((std::vector<uintptr_t>{7, 8, 9}), g_seen.words) << row.what;
  }
  // More words than a queued call takes: this layer sets no limit.
  std::vector<uintptr_t> many(200);
  for (size_t i = 0; i < many.size(); ++i) many[i] = i;
  EXPECT_EQ(0, vumo_ref_read_argv(o.id(), record, many.size(), many.data()));
  EXPECT_EQ(many, g_seen.words);

  errno = 0;
  EXPECT_EQ(-1, vumo_ref_hold(o.id(), nullptr, 0));
  EXPECT_EQ(EINVAL, errno);
}

TEST(RefDestroy, MarkThenDelete) {
  Dtor d;
  vumo_ref_t ref = vumo_ref_create(&d, dtor_fn, 0, 0, 0);
  ASSERT_NE(-1, ref);
  EXPECT_EQ(0, vumo_ref_destroy(ref, 0));

  int ran = 0;
  EXPECT_EQ(0, by_hold(ref, [&] { ++ran; }));  // a marked object still holds
  EXPECT_EQ(1, ran);
  errno = 0;
  EXPECT_EQ(-1, by_read(ref, [&] { ++ran; }));
  EXPECT_EQ(EPERM, errno);
  errno = 0;
  EXPECT_EQ(-1, by_write(ref, [&] { ++ran; }));
  EXPECT_EQ(EPERM, errno);
  EXPECT_EQ(1, ran);

  errno = 0;
  EXPECT_EQ(-1, vumo_ref_destroy(ref, 0));
  EXPECT_EQ(EPERM, errno);
  EXPECT_EQ(0, d.runs.load());
  EXPECT_EQ(0, vumo_ref_destroy(ref, 1));
  EXPECT_EQ(1, d.runs.load());
  EXPECT_EQ(GetCurrentThreadId(), d.tid.load());
  errno = 0;
  EXPECT_EQ(-1, vumo_ref_destroy(ref, 1));
  EXPECT_EQ(ENOENT, errno);
  EXPECT_EQ(-1, by_hold(ref, [] {}));
  EXPECT_EQ(1, d.runs.load());
}

// Without destroy_wait a deleting destroy returns at once, and the destructor runs on the
// thread whose call dropped the last reference.
TEST(RefDestroy, LastReferenceRunsTheDestructor) {
  Dtor d;
  vumo_ref_t ref = vumo_ref_create(&d, dtor_fn, 0, 0, 0);
  ASSERT_NE(-1, ref);
  Event inside, leave;
  DWORD holder = 0;
  std::thread t([&] {
    holder = GetCurrentThreadId();
    by_hold(ref, [&] {
      inside.set();
      leave.wait();
    });
  });
  ASSERT_TRUE(inside.wait());
  EXPECT_EQ(0, vumo_ref_destroy(ref, 1));
  EXPECT_EQ(0, d.runs.load());
  leave.set();
  t.join();
  EXPECT_EQ(1, d.runs.load());
  EXPECT_EQ(holder, d.tid.load());
}

TEST(RefDestroy, DestroyWaitWaitsForAHoldOnAnotherThread) {
  Dtor d;
  vumo_ref_t ref = vumo_ref_create(&d, dtor_fn, 0, 0, 1);
  ASSERT_NE(-1, ref);
  Event inside, leave;
  std::atomic<bool> hold_returned{false};
  Event destroy_returned;
  bool returned_first = false;
  std::thread holder([&] {
    by_hold(ref, [&] {
      inside.set();
      leave.wait();
    });
    hold_returned = true;
  });
  ASSERT_TRUE(inside.wait());
  DWORD destroyer_tid = 0;
  std::thread destroyer([&] {
    destroyer_tid = GetCurrentThreadId();
    EXPECT_EQ(0, vumo_ref_destroy(ref, 1));
    returned_first = !hold_returned.load();
    destroy_returned.set();
  });
  // Once the id stops resolving the destroyer is in its wait; give a wrong early return
  // time to show.
  EXPECT_TRUE(eventually([&] { return by_hold(ref, [] {}) != 0; }));
  EXPECT_EQ(-1, by_hold(ref, [] {}));
  EXPECT_FALSE(destroy_returned.wait(kQuiet));
  leave.set();
  holder.join();
  destroyer.join();
  EXPECT_FALSE(returned_first);
  EXPECT_EQ(1, d.runs.load());
  EXPECT_EQ(destroyer_tid, d.tid.load());
}

TEST(RefDestroy, DestroyWaitFromInsideOwnHoldDoesNotWaitForItself) {
  Dtor d;
  vumo_ref_t ref = vumo_ref_create(&d, dtor_fn, 0, 0, 1);
  ASSERT_NE(-1, ref);
  int inner = 1;
  EXPECT_EQ(0, by_hold(ref, [&] {
              inner = vumo_ref_destroy(ref, 1);
              EXPECT_EQ(0, d.runs.load());  // our hold keeps it
            }));
  EXPECT_EQ(0, inner);
  EXPECT_EQ(1, d.runs.load());
}

TEST(RefRead, RecursiveNestsAndLockedTellsTheLock) {
  Obj o(nullptr, 0, 1);
  ASSERT_NE(-1, o.id());
  std::vector<int> seen;
  EXPECT_EQ(0, by_read(o.id(), [&] {
              seen.push_back(vumo_ref_locked(o.id()));
              EXPECT_EQ(0, by_read(o.id(), [&] { seen.push_back(vumo_ref_locked(o.id())); }));
              seen.push_back(vumo_ref_locked(o.id()));
            }));
  seen.push_back(vumo_ref_locked(o.id()));
  EXPECT_EQ(0, by_hold(o.id(), [&] { seen.push_back(vumo_ref_locked(o.id())); }));
  EXPECT_EQ(0, by_write(o.id(), [&] { seen.push_back(vumo_ref_locked(o.id())); }));
  EXPECT_EQ((std::vector<int>{1, 1, 1, 0, 0, 0}), seen);
}

// A writer on another thread waits for the reader; a read on another thread shares.
TEST(RefRead, WritersWaitForReaders) {
  Obj o(nullptr);
  ASSERT_NE(-1, o.id());
  std::atomic<bool> in_read{false}, wrote{false}, shared{false};
  Event inside, leave, writer_in;
  std::thread reader([&] {
    by_read(o.id(), [&] {
      in_read = true;
      inside.set();
      leave.wait();
      in_read = false;
    });
  });
  ASSERT_TRUE(inside.wait());
  std::thread([&] { by_read(o.id(), [&] { shared = in_read.load(); }); }).join();
  EXPECT_TRUE(shared.load());
  std::thread writer([&] {
    by_write(o.id(), [&] {
      wrote = !in_read.load();
      writer_in.set();
    });
  });
  writer_in.wait(kQuiet);  // a writer getting in beside the reader ends the watch
  EXPECT_TRUE(in_read.load());
  leave.set();
  reader.join();
  writer.join();
  EXPECT_TRUE(wrote.load());
}

// ---------------------------------------------------------------------------------------
// Calls bound to objects on queues.

TEST(RefBound, LiveObjectIsHandedAndReadLocked) {
  Queue q;
  int target = 0;
  Obj o(&target);
  ASSERT_NE(-1, o.id());
  int steps = 0;
  ASSERT_EQ(0, call_bound(q.id(), o.id(), [&](vumo_refobj_t robj) {
              ASSERT_NE(nullptr, robj);
              ASSERT_NE(VUMO_INVALID_REFOBJ, robj);
              EXPECT_EQ(&target, vumo_refobj_arg(robj));
              EXPECT_EQ(o.id(), vumo_refobj_id(robj));
              EXPECT_EQ(1, vumo_mpq_running_refobj(robj));
              EXPECT_EQ(1, vumo_ref_locked(o.id()));
              // The call holds the read lock already: a read takes none and counts no
              // nesting, so reading twice on an object without `recursive` is fine.
              EXPECT_EQ(0, by_read(o.id(), [&] { ++steps; }));
              Body b = [&] { ++steps; };
              EXPECT_EQ(0, vumo_refobj_read(robj, run_body, 1, word(&b)));
              EXPECT_EQ(0, vumo_refobj_read_argv(robj, record, 0, nullptr));
            }));
  EXPECT_EQ(2, steps);
  EXPECT_EQ(0, vumo_ref_locked(o.id()));
}

TEST(RefBound, WriteInsideUpgradesAndReturnsToTheReadLock) {
  Queue q;
  Obj o(nullptr);
  ASSERT_NE(-1, o.id());
  std::vector<int> order;  // 1 write inside, 2 end of the bound call, 3 the other writer
  Event other_wrote;
  std::thread other;
  ASSERT_EQ(0, call_bound(q.id(), o.id(), [&](vumo_refobj_t) {
              EXPECT_EQ(0, by_write(o.id(), [&] { order.push_back(1); }));
              EXPECT_EQ(1, vumo_ref_locked(o.id()));
              other = std::thread([&] {
                by_write(o.id(), [&] {
                  order.push_back(3);
                  other_wrote.set();
                });
              });
              // The read lock is back: the other writer must still wait.
              EXPECT_FALSE(other_wrote.wait(kQuiet));
              order.push_back(2);
            }));
  other.join();
  EXPECT_EQ((std::vector<int>{1, 2, 3}), order);
}

TEST(RefBound, NoCallLockObjectTakesNoReadLock) {
  Queue q;
  Obj o(nullptr, 1);
  ASSERT_NE(-1, o.id());
  int wrote = 0;
  ASSERT_EQ(0, call_bound(q.id(), o.id(), [&](vumo_refobj_t robj) {
              EXPECT_NE(VUMO_INVALID_REFOBJ, robj);
              EXPECT_EQ(0, vumo_ref_locked(o.id()));
              EXPECT_EQ(0, by_write(o.id(), [&] { ++wrote; }));  // a plain write lock
            }));
  EXPECT_EQ(1, wrote);
}

struct Runs {
  std::atomic<int> n{0};
  vumo_refobj_t first = nullptr;
  Event ran;
};
void __cdecl count_run(const vumo_ts_t*, vumo_refobj_t robj, uintptr_t, uintptr_t* argv) {
  auto* r = reinterpret_cast<Runs*>(argv[0]);
  if (r->n++ == 0) r->first = robj;
  r->ran.set();
}

// A call bound to a marked or deleted object runs once, free-only, and is not forwarded to
// its done queue.
TEST(RefBound, DestroyedObjectGivesAFreeOnlyCallAndNoDoneRun) {
  Queue target, done_q;
  for (int do_delete : {0, 1}) {
    SCOPED_TRACE(do_delete);
    vumo_ref_t ref = vumo_ref_create(nullptr, nullptr, 0, 0, 0);
    ASSERT_NE(-1, ref);
    ASSERT_EQ(0, vumo_ref_destroy(ref, do_delete));
    Runs r;
    ASSERT_EQ(0, vumo_mpq_queue(target.id(), done_q.id(), ref, "gone", count_run, 1,
                                reinterpret_cast<uintptr_t>(&r)));
    ASSERT_TRUE(r.ran.wait());
    // Calls from one thread to one queue run in order: once this one has run on the done
    // queue, a forwarded copy would have run before it.
    EXPECT_EQ(0, call_bound(target.id(), -1, [](vumo_refobj_t) {}));
    EXPECT_EQ(0, call_bound(done_q.id(), -1, [](vumo_refobj_t) {}));
    EXPECT_EQ(1, r.n.load());
    EXPECT_EQ(VUMO_INVALID_REFOBJ, r.first);
    if (!do_delete) EXPECT_EQ(0, vumo_ref_destroy(ref, 1));
  }
  errno = 0;
  EXPECT_EQ(-1, vumo_refobj_read(VUMO_INVALID_REFOBJ, record, 0));
  EXPECT_EQ(EINVAL, errno);
  errno = 0;
  EXPECT_EQ(nullptr, vumo_refobj_arg(VUMO_INVALID_REFOBJ));
  EXPECT_EQ(EINVAL, errno);
  EXPECT_EQ(-1, vumo_refobj_id(nullptr));
}

// A destroy on another thread waits for the bound call in progress; after it the call's
// object is gone for later calls.
TEST(RefBound, DestroyWaitsForTheRunningBoundCall) {
  Queue q;
  Dtor d;
  vumo_ref_t ref = vumo_ref_create(&d, dtor_fn, 0, 0, 0);
  ASSERT_NE(-1, ref);
  Event inside, leave, destroyed;
  std::atomic<bool> call_done{false};
  bool destroy_after_call = false;
  std::thread caller([&] {
    call_bound(q.id(), ref, [&](vumo_refobj_t) {
      inside.set();
      leave.wait();
      call_done = true;
    });
  });
  ASSERT_TRUE(inside.wait());
  std::thread destroyer([&] {
    EXPECT_EQ(0, vumo_ref_destroy(ref, 0));
    destroy_after_call = call_done.load();
    destroyed.set();
  });
  destroyed.wait(kQuiet);  // a destroy that does not wait for the call ends the watch
  leave.set();
  caller.join();
  destroyer.join();
  EXPECT_TRUE(destroy_after_call);
  vumo_refobj_t later = nullptr;
  EXPECT_EQ(0, call_bound(q.id(), ref, [&](vumo_refobj_t robj) { later = robj; }));
  EXPECT_EQ(VUMO_INVALID_REFOBJ, later);
  EXPECT_EQ(0, vumo_ref_destroy(ref, 1));
  EXPECT_EQ(1, d.runs.load());
}

// ---------------------------------------------------------------------------------------
// Misuse ends the process.

TEST(RefMisuseDeathTest, LockMisuseAborts) {
  struct Row {
    const char* what;
    int recursive;
    void (*go)(vumo_ref_t);
  } const rows[] = {
      {"nested read without recursive", 0,
       [](vumo_ref_t r) { by_read(r, [r] { by_read(r, [] {}); }); }},
      {"read inside write", 1, [](vumo_ref_t r) { by_write(r, [r] { by_read(r, [] {}); }); }},
      {"write inside read", 1, [](vumo_ref_t r) { by_read(r, [r] { by_write(r, [] {}); }); }},
      {"write inside write", 1, [](vumo_ref_t r) { by_write(r, [r] { by_write(r, [] {}); }); }},
      {"destroy inside read", 0, [](vumo_ref_t r) { by_read(r, [r] { vumo_ref_destroy(r, 1); }); }},
      {"destroy inside write", 0,
       [](vumo_ref_t r) { by_write(r, [r] { vumo_ref_destroy(r, 0); }); }},
      {"destroy inside a bound call", 0,
       [](vumo_ref_t r) {
         Queue q;
         call_bound(q.id(), r, [r](vumo_refobj_t) { vumo_ref_destroy(r, 1); });
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // abort() ends a process with code 3; a crash for another reason would not.
    EXPECT_EXIT(
        {
          vumo_ref_t r = vumo_ref_create(nullptr, nullptr, 0, row.recursive, 0);
          row.go(r);
          exit(0);
        },
        testing::ExitedWithCode(kAbortCode), "");
  }
}

// ---------------------------------------------------------------------------------------

// Hold, read and write calls from several threads while another destroys: writers are
// alone, readers never see a writer, no function runs after the destructor, which runs
// once; with destroy_wait the destroy returns only when the others' calls are over.
TEST(RefConcurrency, CallsRaceADestroy) {
  constexpr int kThreads = 6;
  constexpr int kMaxCalls = 20000;
  for (int destroy_wait : {0, 1}) {
    SCOPED_TRACE(destroy_wait);
    struct State {
      std::atomic<int> active{0}, readers{0}, writers{0}, faults{0};
      int64_t counter = 0;
    } s;
    Dtor d;
    d.active = &s.active;
    vumo_ref_t ref = vumo_ref_create(&d, dtor_fn, 0, 0, destroy_wait);
    ASSERT_NE(-1, ref);
    std::atomic<int> started{0};
    Event go_destroy;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kMaxCalls; ++i) {
          int r;
          switch ((t + i) % 3) {
            case 0:
              r = by_hold(ref, [&] {
                ++s.active;
                if (d.runs.load()) ++s.faults;
                --s.active;
              });
              break;
            case 1:
              r = by_read(ref, [&] {
                ++s.active;
                ++s.readers;
                if (s.writers.load() || d.runs.load()) ++s.faults;
                --s.readers;
                --s.active;
              });
              break;
            default:
              r = by_write(ref, [&] {
                ++s.active;
                if (s.writers++ || s.readers.load() || d.runs.load()) ++s.faults;
                ++s.counter;
                --s.writers;
                --s.active;
              });
          }
          if (i == 100 && ++started == kThreads) go_destroy.set();
          if (r != 0) {
            if (errno != EINVAL && errno != EPERM) ++s.faults;
            break;
          }
        }
      });
    }
    ASSERT_TRUE(go_destroy.wait());
    EXPECT_EQ(0, vumo_ref_destroy(ref, 1));
    if (destroy_wait) EXPECT_EQ(0, s.active.load());
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(0, s.faults.load());
    EXPECT_EQ(1, d.runs.load());
    EXPECT_EQ(0, d.active_at_dtor.load());
    EXPECT_EQ(-1, by_hold(ref, [] {}));
  }
}

}  // namespace
