// Cross-queue calls: the three families and their forms, limits, order, back-pressure,
// done queues, the per-call context and wake-ups of sleeping queues.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "support/queue.h"
#include "support/wait.h"
#include "vumo.h"

namespace {

using vumo_test::drain;
using vumo_test::Event;
using vumo_test::eventually;
using vumo_test::kBound;
using vumo_test::Queue;

std::atomic<int> g_count{0};
void __cdecl count(const vumo_ts_t*, vumo_refobj_t, uintptr_t, uintptr_t*) { ++g_count; }

TEST(MpqCall, LimitsAndTargets) {
  Queue q;
  ASSERT_NE(-1, q.id());
  static uintptr_t words[65];
  static char data[8193];
  struct Row {
    const char* what;
    int (*go)(vumo_mpq_t);
    int err;  // 0: accepted
  } const rows[] = {
      {"queue 64",
       [](vumo_mpq_t t) { return vumo_mpq_queue_argv(t, -1, -1, "a", count, 64, words); }, 0},
      {"queue 65",
       [](vumo_mpq_t t) { return vumo_mpq_queue_argv(t, -1, -1, "a", count, 65, words); }, E2BIG},
      {"queue 8192",
       [](vumo_mpq_t t) { return vumo_mpq_queue_data(t, -1, -1, "d", count, 8192, data); }, 0},
      {"queue 8193",
       [](vumo_mpq_t t) { return vumo_mpq_queue_data(t, -1, -1, "d", count, 8193, data); },
       EMSGSIZE},
      {"call 64", [](vumo_mpq_t t) { return vumo_mpq_call_argv(t, -1, "a", count, 64, words); }, 0},
      {"call 65", [](vumo_mpq_t t) { return vumo_mpq_call_argv(t, -1, "a", count, 65, words); },
       E2BIG},
      {"call 8193", [](vumo_mpq_t t) { return vumo_mpq_call_data(t, -1, "d", count, 8193, data); },
       EMSGSIZE},
      {"run 65", [](vumo_mpq_t t) { return vumo_mpq_run_argv(t, -1, "a", count, 65, words); },
       E2BIG},
      {"run 8192", [](vumo_mpq_t t) { return vumo_mpq_run_data(t, -1, "d", count, 8192, data); },
       0},
      {"variadic 3",
       [](vumo_mpq_t t) {
         return vumo_mpq_queue(t, -1, -1, "v", count, 3, VUMO_W(1), VUMO_W(2), VUMO_W(3));
       },
       0},
      {"variadic 65", [](vumo_mpq_t t) { return vumo_mpq_call(t, -1, "v", count, 65); }, E2BIG},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    errno = 0;
    EXPECT_EQ(r.err ? -1 : 0, r.go(q.id()));
    if (r.err) EXPECT_EQ(r.err, errno);
    // A target that does not resolve is refused first, whatever the arguments.
    errno = 0;
    EXPECT_EQ(-1, r.go(0x7FFF0000 | 0x7FF));
    EXPECT_EQ(EINVAL, errno);
  }
  errno = 0;
  EXPECT_EQ(-1, vumo_mpq_queue(VUMO_MPQ_THIS, -1, -1, "this", count, 0));
  EXPECT_EQ(EINVAL, errno);
  EXPECT_TRUE(drain(q.id()));
}

struct Order {
  std::vector<uintptr_t> seen[4];
};

void __cdecl record(const vumo_ts_t*, vumo_refobj_t, uintptr_t argc, uintptr_t* argv) {
  ASSERT_EQ(2u, argc);
  reinterpret_cast<Order*>(argv[0])->seen[argv[1] >> 24].push_back(argv[1] & 0xFFFFFF);
}

// Producers on four threads into one sleeping queue, for both backends: every call runs
// once, each producer's calls in order, and nothing is left counted afterwards.
TEST(MpqCall, NoCallLostAndEachProducerInOrder) {
  for (unsigned flags : {0u, VUMO_MPQ_F_IO}) {
    SCOPED_TRACE(flags);
    Queue q(flags);
    Order order;
    constexpr uintptr_t kPerProducer = 3000;
    std::thread producers[4];
    for (uintptr_t p = 0; p < 4; ++p)
      producers[p] = std::thread([&, p] {
        for (uintptr_t i = 0; i < kPerProducer; ++i) {
          ASSERT_EQ(0, vumo_mpq_queue(q.id(), -1, -1, "order", record, 2,
                                      reinterpret_cast<uintptr_t>(&order), p << 24 | i));
          // Let the queue fall asleep now and then: nothing tells when it does, so the
          // producer pauses.
          if (i % 500 == 0) Sleep(1);
        }
      });
    for (auto& t : producers) t.join();
    ASSERT_TRUE(drain(q.id()));
    for (auto& seen : order.seen) {
      ASSERT_EQ(kPerProducer, seen.size());
      for (uintptr_t i = 0; i < kPerProducer; ++i) ASSERT_EQ(i, seen[i]);
    }
    EXPECT_EQ(0, vumo_mpq_queued_count(q.id()));
  }
}

struct Nested {
  vumo_mpq_t self = -1;
  std::vector<int> steps;
  vumo_ts_t inner_ts = 0, now = 0;
  vumo_mpq_t inner_done = -2;
};

TEST(MpqCall, OwnQueueRunsInPlaceAndRunWithThisAppends) {
  Queue q;
  Nested n;
  auto outer = [](const vumo_ts_t*, vumo_refobj_t, uintptr_t, uintptr_t* argv) {
    auto* n = reinterpret_cast<Nested*>(argv[0]);
    n->self = vumo_mpq_this();
    n->steps.push_back(1);
    auto step = [](const vumo_ts_t* ts, vumo_refobj_t, uintptr_t, uintptr_t* argv) {
      auto* n = reinterpret_cast<Nested*>(argv[0]);
      n->steps.push_back(static_cast<int>(argv[1]));
      if (argv[1] == 2) {
        n->inner_ts = *ts;
        n->now = vumo_tick_now();
        n->inner_done = vumo_mpq_run_func_done_qid();
      }
    };
    uintptr_t a2[] = {argv[0], 2}, a3[] = {argv[0], 3}, a4[] = {argv[0], 4}, a5[] = {argv[0], 5};
    vumo_mpq_call_argv(VUMO_MPQ_THIS, -1, "in place", step, 2, a2);  // runs now
    vumo_mpq_run_argv(n->self, -1, "own id", step, 2, a3);           // runs now
    vumo_mpq_run_argv(VUMO_MPQ_THIS, -1, "this", step, 2, a4);       // appended
    vumo_mpq_queue_argv(n->self, -1, -1, "queued", step, 2, a5);     // appended
    n->steps.push_back(6);
  };
  ASSERT_EQ(0, vumo_mpq_call(q.id(), -1, "outer", outer, 1, reinterpret_cast<uintptr_t>(&n)));
  ASSERT_TRUE(drain(q.id()));
  EXPECT_EQ((std::vector<int>{1, 2, 3, 6, 4, 5}), n.steps);
  EXPECT_EQ(q.id(), n.self);
  EXPECT_LE(n.now - n.inner_ts, 1u);
  EXPECT_EQ(-1, n.inner_done);
}

TEST(MpqCall, CallWaitsUntilItHasRun) {
  Queue q(VUMO_MPQ_F_IO);
  std::atomic<int> ran{0};
  for (int i = 0; i < 50; ++i) {
    uintptr_t argv[] = {reinterpret_cast<uintptr_t>(&ran)};
    ASSERT_EQ(0, vumo_mpq_call_argv(
                     q.id(), -1, "sync",
                     [](const vumo_ts_t*, vumo_refobj_t, uintptr_t, uintptr_t* a) {
                       Sleep(1);  // busy: a call that returned early shows
                       ++*reinterpret_cast<std::atomic<int>*>(a[0]);
                     },
                     1, argv));
    ASSERT_EQ(i + 1, ran.load());  // it ran before the call returned
  }
  char text[] = "hello";
  ASSERT_EQ(0, vumo_mpq_call_data(
                   q.id(), -1, "data",
                   [](const vumo_ts_t*, vumo_refobj_t, uintptr_t len, uintptr_t* d) {
                     reinterpret_cast<char*>(d)[0] = static_cast<char>('0' + len);
                   },
                   5, text));
  EXPECT_STREQ("5ello", text);  // the caller's own buffer, not a copy
}

struct Blocker {
  Event started, release;
};

void __cdecl block(const vumo_ts_t*, vumo_refobj_t, uintptr_t, uintptr_t* argv) {
  auto* b = reinterpret_cast<Blocker*>(argv[0]);
  b->started.set();
  b->release.wait();
}

// Producers racing for the last few places of a small queue, which take room without the
// queue's lock: waiting producers all get in, in order, none left waiting for room that was
// made; refused ones (a queue that does not wait) are refused only while it is full, and
// whatever got in runs once.
TEST(MpqCall, ProducersRacingForTheLastPlaces) {
  for (unsigned flags : {0u, VUMO_MPQ_F_NONBLOCK}) {
    SCOPED_TRACE(flags);
    Order order;
    std::atomic<int> accepted{0};
    constexpr uintptr_t kPerProducer = 2000;
    {
      Queue q(flags, 3);
      std::thread producers[4];
      for (uintptr_t p = 0; p < 4; ++p)
        producers[p] = std::thread([&, p] {
          for (uintptr_t i = 0; i < kPerProducer; ++i) {
            errno = 0;
            int r = vumo_mpq_queue(q.id(), -1, -1, "place", record, 2,
                                   reinterpret_cast<uintptr_t>(&order), p << 24 | i);
            if (r == 0)
              ++accepted;
            else
              ASSERT_TRUE(flags && errno == EAGAIN) << errno;
          }
        });
      for (auto& t : producers) t.join();
      // A queue that does not wait refuses the drain's own call too while the last places
      // are still taken.
      ASSERT_TRUE(eventually([&] { return vumo_mpq_queued_count(q.id()) == 0; }));
      ASSERT_TRUE(drain(q.id()));
    }
    size_t ran = 0;
    for (auto& seen : order.seen) {
      ran += seen.size();
      for (size_t i = 1; i < seen.size(); ++i) ASSERT_LT(seen[i - 1], seen[i]);
      if (!flags) EXPECT_EQ(kPerProducer, seen.size());
    }
    EXPECT_EQ(static_cast<size_t>(accepted.load()), ran);
    if (flags) EXPECT_GT(accepted.load(), 0);
  }
}

TEST(MpqCall, FullNonblockingQueueRefuses) {
  Queue q(VUMO_MPQ_F_NONBLOCK, 1);
  Blocker b;
  ASSERT_EQ(0, vumo_mpq_queue(q.id(), -1, -1, "block", block, 1, reinterpret_cast<uintptr_t>(&b)));
  ASSERT_TRUE(b.started.wait());
  errno = 0;
  EXPECT_EQ(-1, vumo_mpq_queue(q.id(), -1, -1, "refused", count, 0));
  EXPECT_EQ(EAGAIN, errno);
  EXPECT_EQ(1, vumo_mpq_queued_count(q.id()));
  b.release.set();
  ASSERT_TRUE(eventually([&] { return vumo_mpq_queued_count(q.id()) == 0; }));
  EXPECT_EQ(0, vumo_mpq_queue(q.id(), -1, -1, "accepted", count, 0));
}

// A producer blocked for room whose own queue is asked to end, by the full queue's thread,
// gives up with EINTR.
TEST(MpqCall, ProducerWaitingForRoomGetsEintr) {
  Queue target(0, 1);
  Blocker b;
  std::atomic<vumo_mpq_t> producer_q{-1};
  Event adopted;
  std::atomic<int> result{0}, err{0};
  static Event after;  // the target stays full until the producer has given up
  auto ender = [](const vumo_ts_t*, vumo_refobj_t, uintptr_t, uintptr_t* argv) {
    auto* b = reinterpret_cast<Blocker*>(argv[0]);
    b->started.set();
    b->release.wait();
    vumo_mpq_destroy(static_cast<vumo_mpq_t>(argv[1]));  // from the full queue's thread
    after.wait();
  };
  std::thread producer([&] {
    producer_q = vumo_mpq_current();
    adopted.set();
    ASSERT_TRUE(b.started.wait());  // the target is full from now on
    errno = 0;
    result = vumo_mpq_queue(target.id(), -1, -1, "waits", count, 0);
    err = errno;
    vumo_mpq_loop();  // ends: its queue was asked to
  });
  ASSERT_TRUE(adopted.wait());
  ASSERT_EQ(0,
            vumo_mpq_queue(target.id(), -1, -1, "ender", ender, 2, reinterpret_cast<uintptr_t>(&b),
                           static_cast<uintptr_t>(producer_q.load())));
  ASSERT_TRUE(b.started.wait());
  // Give the producer time to wait for room. Nothing tells that it does; the test holds
  // either way (a producer whose queue is ending does not begin to wait), this makes it
  // test the wake-up of one that waits.
  Sleep(100);
  b.release.set();
  producer.join();
  after.set();
  EXPECT_EQ(-1, result.load());
  EXPECT_EQ(EINTR, err.load());
}

TEST(MpqCall, ItcAckRunsWhatWasQueuedInOrder) {
  std::thread([] {
    errno = 0;
    EXPECT_EQ(-1, vumo_mpq_itc_ack());
    EXPECT_EQ(EPERM, errno);

    vumo_mpq_t self = vumo_mpq_current();
    std::vector<uintptr_t> seen;
    auto push = [](const vumo_ts_t*, vumo_refobj_t, uintptr_t, uintptr_t* a) {
      reinterpret_cast<std::vector<uintptr_t>*>(a[0])->push_back(a[1]);
    };
    std::thread other([&] {
      for (uintptr_t i = 1; i <= 3; ++i)
        EXPECT_EQ(
            0, vumo_mpq_queue(self, -1, -1, "ack", push, 2, reinterpret_cast<uintptr_t>(&seen), i));
    });
    other.join();
    EXPECT_EQ(3, vumo_mpq_queued_count(VUMO_MPQ_THIS));
    EXPECT_EQ(3, vumo_mpq_itc_ack());
    EXPECT_EQ((std::vector<uintptr_t>{1, 2, 3}), seen);
    EXPECT_EQ(0, vumo_mpq_itc_ack());

    vumo_mpq_destroy(self);
    errno = 0;
    EXPECT_EQ(-1, vumo_mpq_itc_ack());
    EXPECT_EQ(ESRCH, errno);
    vumo_mpq_loop();
  }).join();
}

struct DoneRuns {
  std::atomic<int> runs{0};
  vumo_mpq_t where[2] = {-2, -2}, done[2] = {-2, -2};
  vumo_refobj_t robj[2] = {nullptr, nullptr};
  Event second;
};

void __cdecl done_run(const vumo_ts_t*, vumo_refobj_t robj, uintptr_t, uintptr_t* argv) {
  auto* d = reinterpret_cast<DoneRuns*>(argv[0]);
  int i = d->runs++;
  if (i < 2) {
    d->where[i] = vumo_mpq_this();
    d->done[i] = vumo_mpq_run_func_done_qid();
    d->robj[i] = robj;
  }
  if (i == 1) d->second.set();
}

TEST(MpqCall, DoneQueueRunsTheFunctionAgain) {
  Queue target, done_q;
  DoneRuns d;
  ASSERT_EQ(0, vumo_mpq_queue(target.id(), done_q.id(), -1, "twice", done_run, 1,
                              reinterpret_cast<uintptr_t>(&d)));
  ASSERT_TRUE(d.second.wait());
  EXPECT_EQ(target.id(), d.where[0]);
  EXPECT_EQ(done_q.id(), d.done[0]);
  EXPECT_EQ(nullptr, d.robj[0]);
  EXPECT_EQ(done_q.id(), d.where[1]);
  EXPECT_EQ(-1, d.done[1]);
  EXPECT_EQ(nullptr, d.robj[1]);
}

TEST(MpqCall, EndedDoneQueueGivesAFreeOnlyRunOnTheTarget) {
  Queue target;
  vumo_mpq_t gone = vumo_mpq_create(0, 10, "gone", nullptr, nullptr, nullptr);
  Blocker b;
  DoneRuns d;
  ASSERT_EQ(
      0, vumo_mpq_queue(target.id(), -1, -1, "block", block, 1, reinterpret_cast<uintptr_t>(&b)));
  ASSERT_EQ(0, vumo_mpq_queue(target.id(), gone, -1, "twice", done_run, 1,
                              reinterpret_cast<uintptr_t>(&d)));
  ASSERT_EQ(0, vumo_mpq_destroy_wait(gone));
  b.release.set();
  ASSERT_TRUE(d.second.wait());
  EXPECT_EQ(target.id(), d.where[0]);
  EXPECT_EQ(gone, d.done[0]);
  EXPECT_EQ(target.id(), d.where[1]);
  EXPECT_EQ(-1, d.done[1]);
  EXPECT_EQ(VUMO_INVALID_REFOBJ, d.robj[1]);
}

struct Context {
  int arg_r[4], arg_e[4], data_r[2], data_e[2];
  uintptr_t word = 0;
  size_t len = 0;
  void* data = nullptr;
};

TEST(MpqCall, RunningCallContext) {
  Queue q;
  Context c{};
  auto in_args = [](const vumo_ts_t*, vumo_refobj_t, uintptr_t, uintptr_t* argv) {
    auto* c = reinterpret_cast<Context*>(argv[0]);
    errno = 0;
    c->arg_r[0] = vumo_mpq_run_func_arg(1, &c->word);
    c->arg_r[1] = vumo_mpq_run_func_arg(2, nullptr);
    c->arg_e[1] = errno;
    errno = 0;
    c->data_r[0] = vumo_mpq_run_func_data(&c->len, &c->data);
    c->data_e[0] = errno;
  };
  ASSERT_EQ(0, vumo_mpq_call(q.id(), -1, "args", in_args, 2, reinterpret_cast<uintptr_t>(&c),
                             uintptr_t{77}));
  EXPECT_EQ(0, c.arg_r[0]);
  EXPECT_EQ(77u, c.word);
  EXPECT_EQ(-1, c.arg_r[1]);
  EXPECT_EQ(ENOENT, c.arg_e[1]);
  EXPECT_EQ(-1, c.data_r[0]);
  EXPECT_EQ(EINVAL, c.data_e[0]);

  static Context* dc;
  dc = &c;
  char buf[3] = {1, 2, 3};
  auto in_data = [](const vumo_ts_t*, vumo_refobj_t, uintptr_t, uintptr_t*) {
    errno = 0;
    dc->data_r[1] = vumo_mpq_run_func_data(&dc->len, &dc->data);
    dc->arg_r[2] = vumo_mpq_run_func_arg(0, nullptr);
    dc->arg_e[2] = errno;
  };
  ASSERT_EQ(0, vumo_mpq_queue_data(q.id(), -1, -1, "data", in_data, sizeof buf, buf));
  ASSERT_TRUE(drain(q.id()));
  EXPECT_EQ(0, c.data_r[1]);
  EXPECT_EQ(3u, c.len);
  EXPECT_NE(static_cast<void*>(buf), c.data);  // queued: a private copy
  EXPECT_EQ(-1, c.arg_r[2]);
  EXPECT_EQ(EINVAL, c.arg_e[2]);

  // Outside calls, and without a queue.
  std::thread([] {
    errno = 0;
    EXPECT_EQ(-1, vumo_mpq_run_func_arg(0, nullptr));
    EXPECT_EQ(EINVAL, errno);
    errno = 0;
    EXPECT_EQ(-1, vumo_mpq_run_func_done_qid());
    EXPECT_EQ(EINVAL, errno);
    EXPECT_EQ(0, vumo_mpq_running_refobj(VUMO_INVALID_REFOBJ));
    vumo_mpq_current();
    errno = 0;
    EXPECT_EQ(-1, vumo_mpq_run_func_arg(0, nullptr));
    EXPECT_EQ(EPERM, errno);
    errno = 0;
    EXPECT_EQ(-1, vumo_mpq_run_func_data(nullptr, nullptr));
    EXPECT_EQ(EPERM, errno);
    errno = 0;
    EXPECT_EQ(-1, vumo_mpq_run_func_done_qid());
    EXPECT_EQ(0, errno);
    vumo_mpq_destroy(vumo_mpq_this());
    vumo_mpq_loop();
  }).join();
}

TEST(MpqCall, CallsQueuedBeforeTheEndStillRun) {
  g_count = 0;
  vumo_mpq_t q = vumo_mpq_create(0, 100000, "ending", nullptr, nullptr, nullptr);
  Blocker b;
  ASSERT_EQ(0, vumo_mpq_queue(q, -1, -1, "block", block, 1, reinterpret_cast<uintptr_t>(&b)));
  for (int i = 0; i < 100; ++i) ASSERT_EQ(0, vumo_mpq_queue(q, -1, -1, "c", count, 0));
  std::thread ender([&] { EXPECT_EQ(0, vumo_mpq_destroy_wait(q)); });
  // Let the end be asked for while the calls are queued: nothing outside the queue's thread
  // tells when it is, and that thread is blocked.
  Sleep(50);
  b.release.set();
  ender.join();
  EXPECT_EQ(100, g_count.load());
}

TEST(MpqPerfHook, RefusedOnceQueuesExist) {
  Queue q;
  errno = 0;
  EXPECT_EQ(-1, vumo_perf_set_callback(nullptr));
  EXPECT_EQ(EPERM, errno);
}

std::atomic<int> g_hook_calls{0};
void __cdecl hook(const char* name, int flag, int, int) {
  if (name && strcmp(name, "hooked") == 0 && flag == 0) ++g_hook_calls;
}

// In a process of its own: the hook can only be set before the first queue thread.
TEST(MpqPerfHookDeathTest, ReportsEveryQueuedFunction) {
  EXPECT_EXIT(
      {
        if (vumo_perf_set_callback(hook) != 0) exit(2);
        Queue q;
        for (int i = 0; i < 3; ++i) vumo_mpq_call(q.id(), -1, "hooked", count, 0);
        exit(g_hook_calls.load() == 3 ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

// Synchronous calls that would close a cycle of queues waiting on each other are refused
// with EDEADLK where the cycle would close; every other call of the cycle completes.
struct Ring {
  vumo_mpq_t next[3];  // whom each queue's function calls
  int hops;            // how many queues the ring has
  std::atomic<int> refused{0};
  std::atomic<int> done{0};
  std::atomic<int> other{0};  // any other failure
};

void __cdecl pass_on(const vumo_ts_t*, vumo_refobj_t, uintptr_t, uintptr_t* argv) {
  auto* r = reinterpret_cast<Ring*>(argv[0]);
  int at = static_cast<int>(argv[1]);
  if (at == r->hops) return;  // back at the start: the call that closed nothing
  vumo_mpq_t to = r->next[at % r->hops];
  if (vumo_mpq_call(to, -1, "pass_on", pass_on, 2, argv[0], static_cast<uintptr_t>(at + 1)) == 0)
    ++r->done;
  else if (errno == EDEADLK)
    ++r->refused;
  else
    ++r->other;
}

TEST(MpqCallCycle, ClosingCallIsRefusedAndTheRestComplete) {
  for (int hops : {2, 3}) {
    SCOPED_TRACE(hops);
    Queue a, b, c;
    Ring r{{b.id(), c.id(), a.id()}, hops};
    if (hops == 2) r.next[1] = a.id();
    // a calls b, b calls c (or a), ... the last call goes back to a, which waits on the
    // first: that one closes the cycle.
    ASSERT_EQ(0, vumo_mpq_call(a.id(), -1, "pass_on", pass_on, 2, reinterpret_cast<uintptr_t>(&r),
                               uintptr_t{0}));
    EXPECT_EQ(1, r.refused.load());
    EXPECT_EQ(hops - 1, r.done.load());
    EXPECT_EQ(0, r.other.load());
  }
}

// Two queues that call each other at the same moment: one of them is refused, and both
// calls then run.
TEST(MpqCallCycle, TwoQueuesCallingEachOtherAtOnce) {
  for (int round = 0; round < 20; ++round) {
    Queue a, b;
    Event go;
    struct Side {
      vumo_mpq_t peer;
      HANDLE go;
      std::atomic<int>* refused;
      std::atomic<int>* ran;
      HANDLE finished;
    };
    std::atomic<int> refused{0}, ran{0};
    Event fa, fb;
    Side sa{b.id(), go.h, &refused, &ran, fa.h}, sb{a.id(), go.h, &refused, &ran, fb.h};
    auto body = [](const vumo_ts_t*, vumo_refobj_t, uintptr_t, uintptr_t* argv) {
      auto* s = reinterpret_cast<Side*>(argv[0]);
      WaitForSingleObject(s->go, kBound);
      auto mark = [](const vumo_ts_t*, vumo_refobj_t, uintptr_t, uintptr_t* v) {
        ++*reinterpret_cast<std::atomic<int>*>(v[0]);
      };
      if (vumo_mpq_call(s->peer, -1, "mark", mark, 1, reinterpret_cast<uintptr_t>(s->ran)) != 0 &&
          errno == EDEADLK)
        ++*s->refused;
      SetEvent(s->finished);
    };
    ASSERT_EQ(0, vumo_mpq_queue(a.id(), -1, -1, "side", body, 1, reinterpret_cast<uintptr_t>(&sa)));
    ASSERT_EQ(0, vumo_mpq_queue(b.id(), -1, -1, "side", body, 1, reinterpret_cast<uintptr_t>(&sb)));
    go.set();
    ASSERT_TRUE(fa.wait());
    ASSERT_TRUE(fb.wait());
    ASSERT_TRUE(drain(a.id()));
    ASSERT_TRUE(drain(b.id()));
    // Each function is busy when the other's call arrives, so one call must give way.
    EXPECT_EQ(1, refused.load());
    EXPECT_EQ(1, ran.load());
  }
}

// A queue whose synchronous call has run waits on nobody any more, even before its thread
// gets the processor back: calls to it from the queue that ran the call are no cycle. The
// caller is held suspended from the end of its call, so its thread can clear nothing itself.
struct StaleMark {
  vumo_mpq_t a, b;
  std::atomic<HANDLE> b_thread{nullptr};
  std::atomic<int> b_result{-1};
  std::atomic<int> ok{0}, refused{0}, other{0};
  Event a_calls_over, b_call_over;
};

void __cdecl nothing(const vumo_ts_t*, vumo_refobj_t, uintptr_t, uintptr_t*) {}

// On a, right after b's call: back-to-back calls to b.
void __cdecl call_b_back(const vumo_ts_t*, vumo_refobj_t, uintptr_t, uintptr_t* argv) {
  auto* s = reinterpret_cast<StaleMark*>(argv[0]);
  for (int i = 0; i < 30; ++i) {
    if (vumo_mpq_call(s->b, -1, "nothing", nothing, 0) == 0)
      ++s->ok;
    else if (errno == EDEADLK)
      ++s->refused;
    else
      ++s->other;
  }
  s->a_calls_over.set();
}

// On a: b's call. b's thread stops before it can learn that the call has run.
void __cdecl hold_caller(const vumo_ts_t*, vumo_refobj_t, uintptr_t, uintptr_t* argv) {
  auto* s = reinterpret_cast<StaleMark*>(argv[0]);
  SuspendThread(s->b_thread.load());
  vumo_mpq_queue(s->a, -1, -1, "call_b_back", call_b_back, 1, argv[0]);
}

// On b: the call to a.
void __cdecl call_a(const vumo_ts_t*, vumo_refobj_t, uintptr_t, uintptr_t* argv) {
  auto* s = reinterpret_cast<StaleMark*>(argv[0]);
  s->b_thread = OpenThread(THREAD_SUSPEND_RESUME, FALSE, GetCurrentThreadId());
  s->b_result = vumo_mpq_call(s->a, -1, "hold_caller", hold_caller, 1, argv[0]);
  s->b_call_over.set();
}

TEST(MpqCallCycle, ACallThatHasRunLeavesNoWaitBehind) {
  Queue a, b;
  StaleMark s;
  s.a = a.id();
  s.b = b.id();
  ASSERT_EQ(0,
            vumo_mpq_queue(b.id(), -1, -1, "call_a", call_a, 1, reinterpret_cast<uintptr_t>(&s)));
  // b resumes once a's first call is in b's list (beside call_a itself), or a gave up.
  ASSERT_TRUE(
      eventually([&] { return vumo_mpq_queued_count(b.id()) >= 2 || s.a_calls_over.wait(0); }));
  ASSERT_NE(nullptr, s.b_thread.load());
  ResumeThread(s.b_thread.load());
  ASSERT_TRUE(s.a_calls_over.wait());
  ASSERT_TRUE(s.b_call_over.wait());
  CloseHandle(s.b_thread.load());
  EXPECT_EQ(0, s.b_result.load());
  EXPECT_EQ(30, s.ok.load());
  EXPECT_EQ(0, s.refused.load());
  EXPECT_EQ(0, s.other.load());
}

}  // namespace
