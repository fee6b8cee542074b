// Tasks through the exported interface: creation checks, word limits, done phases in
// dispatch order, serial tasks, exclusive functions, the waiting list, destruction with
// every kind of held operation, chained execs with prepared and resume functions, and a
// randomized stress in which every accepted operation must end exactly once.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/log.h"
#include "support/wait.h"
#include "vumo.h"

namespace {

using vumo_test::Event;
using vumo_test::kBound;

using vumo_test::Log;

Log* g_log;

const char* status_name(int status) {
  return status == TASK_OP_DO ? "do" : status == TASK_OP_DONE ? "done" : "cancel";
}

// Logs "<tag>.<status>" (with "!" when the task was gone); argv[0] is the tag, argv[1] an
// event handle to wait for in the do phase (0: none).
void __cdecl logged(vumo_refobj_t robj, int status, uintptr_t, uintptr_t argc, uintptr_t* argv) {
  if (status == TASK_OP_DO && argc > 1 && argv[1])
    WaitForSingleObject(reinterpret_cast<HANDLE>(argv[1]), kBound);
  g_log->add(std::to_string(argv[0]) + "." + status_name(status) +
             (robj == VUMO_INVALID_REFOBJ ? "!" : ""));
}

// Runs body on queue q and waits for it.
void on_queue(vumo_mpq_t q, std::function<void()> body) {
  uintptr_t w[] = {reinterpret_cast<uintptr_t>(&body)};
  ASSERT_EQ(0, vumo_mpq_call_argv(
                   q, -1, "body",
                   [](const vumo_ts_t*, vumo_refobj_t, uintptr_t, uintptr_t* a) {
                     (*reinterpret_cast<std::function<void()>*>(a[0]))();
                   },
                   1, w));
}

struct TaskTest : testing::Test {
  Log log;
  void SetUp() override { g_log = &log; }
};

TEST(TaskCreate, RefusesBadArguments) {
  auto wait_f = [](vumo_refobj_t, uintptr_t, uintptr_t, uintptr_t*) {};
  struct Row {
    int type;
    vumo_task_wait_f wait;
    vumo_mpq_t qid;
    int chained;
  } const rows[] = {
      {-1, nullptr, -1, 0}, {5, nullptr, -1, 0}, {2, wait_f, -1, 0}, {0, nullptr, -1, 1}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.type);
    errno = 0;
    EXPECT_EQ(-1, vumo_task_create(nullptr, nullptr, r.type, 0, r.qid, r.chained, r.wait));
    EXPECT_EQ(EINVAL, errno);
  }
}

TEST(TaskCreate, BadIdsAreRefused) {
  struct Row {
    const char* what;
    int (*call)(vumo_task_t);
    int err;
  } const rows[] = {{"type", vumo_task_get_type, EINVAL},
                    {"count", vumo_task_waiting_ops_count, EINVAL},
                    {"clear", vumo_task_clear, ENOENT},
                    {"remove", vumo_task_remove_waiting_ops_head, EINVAL},
                    {"async_done", vumo_task_async_done, EINVAL}};
  vumo_ref_t plain = vumo_ref_create(nullptr, nullptr, 0, 0, 0);
  for (const Row& r : rows) {
    for (vumo_task_t id : {-1, plain}) {
      SCOPED_TRACE(std::string(r.what) + " " + std::to_string(id));
      errno = 0;
      EXPECT_EQ(-1, r.call(id));
      EXPECT_EQ(r.err, errno);
    }
  }
  vumo_ref_destroy(plain, 1);
}

TEST_F(TaskTest, TypesAndWordLimit) {
  for (int type = 0; type <= 4; ++type) {
    SCOPED_TRACE(type);
    vumo_task_t t = vumo_task_create(nullptr, nullptr, type, 0, -1, 0, nullptr);
    ASSERT_NE(-1, t);
    EXPECT_EQ(type, vumo_task_get_type(t));
    EXPECT_EQ(0, vumo_task_waiting_ops_count(t));
    if (type != VUMO_TASK_ASYNC) {
      std::vector<uintptr_t> words(60, 7);
      errno = 0;
      EXPECT_EQ(-1, vumo_task_exec_argv(t, "big", logged, 60, words.data()));
      EXPECT_EQ(E2BIG, errno);
      Event done;
      log.notify_at(2, &done);
      words[0] = 1;
      words[1] = 0;
      EXPECT_EQ(0, vumo_task_exec_argv(t, "fits", logged, 59, words.data()));
      ASSERT_TRUE(done.wait());
      EXPECT_EQ("1.do 1.done ", log.take());
      log.take();
    }
    EXPECT_EQ(0, vumo_ref_destroy(t, 1));
  }
}

// The first operation's do phase ends only after the second's has: its done still runs
// first. Type 2 without own queue runs the done in the do phase's call, so the second's
// completion is parked and taken up by the first's.
TEST_F(TaskTest, DonesRunInDispatchOrderWhenDosFinishOutOfOrder) {
  for (int type : {VUMO_TASK_GEN, VUMO_TASK_CPU}) {
    SCOPED_TRACE(type);
    log.take();
    vumo_task_t t = vumo_task_create(nullptr, nullptr, type, 0, -1, 0, nullptr);
    Event second_did, all;
    log.notify_at(4, &all);
    // The first waits for the second's do phase, the second signals it.
    ASSERT_EQ(0, vumo_task_exec(t, "first", logged, 2, uintptr_t{1}, second_did.word()));
    ASSERT_EQ(
        0, vumo_task_exec(
               t, "second",
               [](vumo_refobj_t robj, int status, uintptr_t seq, uintptr_t argc, uintptr_t* argv) {
                 logged(robj, status, seq, argc, argv);
                 if (status == TASK_OP_DO) SetEvent(reinterpret_cast<HANDLE>(argv[2]));
               },
               3, uintptr_t{2}, uintptr_t{0}, second_did.word()));
    ASSERT_TRUE(all.wait());
    EXPECT_EQ("2.do 1.do 1.done 2.done ", log.take());
    EXPECT_EQ(0, vumo_ref_destroy(t, 1));
  }
}

// Many operations at once: every done phase runs, in dispatch order, however the do phases
// and the parked completions interleave.
struct OrderSink {
  std::atomic<uint32_t> next{0};
  std::atomic<int> wrong{0};
  Event all;
  uint32_t total = 0;
};
OrderSink* g_order;

void __cdecl ordered_op(vumo_refobj_t, int status, uintptr_t, uintptr_t, uintptr_t* argv) {
  if (status == TASK_OP_DO) {
    // Every third do phase is long enough to keep the task spreading them over the pool's
    // queues, so that they finish out of order and completions get parked.
    if (argv[0] % 3 == 0) {
      LARGE_INTEGER f, t0, t;
      QueryPerformanceFrequency(&f);
      QueryPerformanceCounter(&t0);
      do QueryPerformanceCounter(&t);
      while ((t.QuadPart - t0.QuadPart) * 1000000 / f.QuadPart < 300);
    }
    return;
  }
  if (g_order->next.load() != argv[0]) g_order->wrong++;
  if (++g_order->next == g_order->total) g_order->all.set();
}

TEST_F(TaskTest, DonesRunInDispatchOrderUnderLoad) {
  for (int type : {VUMO_TASK_GEN, VUMO_TASK_CPU}) {
    SCOPED_TRACE(type);
    OrderSink sink;
    sink.total = 10000;
    g_order = &sink;
    vumo_task_t t = vumo_task_create(nullptr, nullptr, type, 0, -1, 0, nullptr);
    for (uint32_t i = 0; i < sink.total; ++i)
      ASSERT_EQ(0, vumo_task_exec(t, "op", ordered_op, 1, static_cast<uintptr_t>(i)));
    ASSERT_TRUE(sink.all.wait()) << sink.next.load();
    EXPECT_EQ(0, sink.wrong.load());
    EXPECT_EQ(0, vumo_ref_destroy(t, 1));
  }
}

// Logs like logged and then, in the do phase, sets the event in argv[2].
void __cdecl logged_then_set(vumo_refobj_t robj, int status, uintptr_t seq, uintptr_t argc,
                             uintptr_t* argv) {
  logged(robj, status, seq, argc, argv);
  if (status == TASK_OP_DO) SetEvent(reinterpret_cast<HANDLE>(argv[2]));
}

// Sets the event in argv[2] as its do phase starts, then does as logged (which waits there
// for argv[1]).
void __cdecl starts_then_logged(vumo_refobj_t robj, int status, uintptr_t seq, uintptr_t argc,
                                uintptr_t* argv) {
  if (status == TASK_OP_DO) SetEvent(reinterpret_cast<HANDLE>(argv[2]));
  logged(robj, status, seq, argc, argv);
}

// A cheap operation, then one whose do phase blocks on its pool member, then a third: the
// third's do phase runs on another member while the second still blocks, and the dones
// still follow dispatch order.
TEST_F(TaskTest, DoPhaseDoesNotWaitBehindABlockedMember) {
  for (int type : {VUMO_TASK_CPU, VUMO_TASK_GEN}) {
    SCOPED_TRACE(type);
    log.take();
    vumo_task_t t = vumo_task_create(nullptr, nullptr, type, 0, -1, 0, nullptr);
    Event first, second_started, go, third_did, all;
    log.notify_at(2, &first);
    ASSERT_EQ(0, vumo_task_exec(t, "cheap", logged, 2, uintptr_t{1}, uintptr_t{0}));
    ASSERT_TRUE(first.wait());
    ASSERT_EQ(0, vumo_task_exec(t, "blocks", starts_then_logged, 3, uintptr_t{2}, go.word(),
                                second_started.word()));
    ASSERT_TRUE(second_started.wait());
    ASSERT_EQ(0, vumo_task_exec(t, "third", logged_then_set, 3, uintptr_t{3}, uintptr_t{0},
                                third_did.word()));
    EXPECT_TRUE(third_did.wait());
    log.notify_at(6, &all);
    go.set();
    ASSERT_TRUE(all.wait());
    EXPECT_EQ("1.do 1.done 3.do 2.do 2.done 3.done ", log.take());
    EXPECT_EQ(0, vumo_ref_destroy(t, 1));
  }
}

// Where each phase of an operation ran: argv[0] points at one of these.
struct PhaseThreads {
  DWORD do_tid = 0, done_tid = 0;
  vumo_mpq_t do_q = -1, done_q = -1;
  Event done;
};

void __cdecl note_threads(vumo_refobj_t, int status, uintptr_t, uintptr_t, uintptr_t* argv) {
  auto* p = reinterpret_cast<PhaseThreads*>(argv[0]);
  (status == TASK_OP_DO ? p->do_tid : p->done_tid) = GetCurrentThreadId();
  (status == TASK_OP_DO ? p->do_q : p->done_q) = vumo_mpq_this();
  if (status != TASK_OP_DO) p->done.set();
}

// Blocks its pool member until the event in argv[1] is set; tells where it runs first.
void __cdecl block_member(const vumo_ts_t*, vumo_refobj_t, uintptr_t, uintptr_t* argv) {
  auto* p = reinterpret_cast<PhaseThreads*>(argv[0]);
  p->do_tid = GetCurrentThreadId();
  p->done.set();
  WaitForSingleObject(reinterpret_cast<HANDLE>(argv[1]), kBound);
}

// Operations that follow one another stay on the pool member of the one before while that
// member is idle, also when a lower one is idle too: a serial task's do phases on its pool,
// and the done phases a task without own queue runs on the GENP queues it borrows, one
// borrowing after the other. The first operation found the lower member busy.
TEST(TaskPlacement, SuccessiveOperationsStayOnTheirIdleMember) {
  struct Case {
    int type;
    vumo_mpqp_t pool;  // the pool of the phase watched
    bool watch_do;
  };
  for (const Case& c :
       {Case{VUMO_TASK_LTW, vumo_ltwp(), true}, Case{VUMO_TASK_CPU, vumo_genp(), false}}) {
    SCOPED_TRACE(c.type);
    vumo_task_t t = vumo_task_create(nullptr, nullptr, c.type, 1, -1, 0, nullptr);
    ASSERT_GE(t, 0);
    PhaseThreads blocker, first, second;
    Event go;
    const uintptr_t block_words[] = {reinterpret_cast<uintptr_t>(&blocker), go.word()};
    const vumo_mpq_t busy =
        vumo_mpqp_queue_argv(c.pool, -1, -1, "block", block_member, 2, block_words);
    ASSERT_GE(busy, 0);
    ASSERT_TRUE(blocker.done.wait());
    ASSERT_EQ(0, vumo_task_exec(t, "first", note_threads, 1, &first));
    ASSERT_TRUE(first.done.wait());
    // The member of the first operation's phase is idle once that phase's call has returned.
    const vumo_mpq_t used = c.watch_do ? first.do_q : first.done_q;
    ASSERT_TRUE(vumo_test::eventually([&] { return vumo_mpq_queued_count(used) == 0; }));
    go.set();
    // Once a call behind the blocker has run, the blocked member is idle again.
    ASSERT_EQ(0, vumo_mpq_call(
                     busy, -1, "drain",
                     [](const vumo_ts_t*, vumo_refobj_t, uintptr_t, uintptr_t*) {}, 0));
    ASSERT_EQ(0, vumo_task_exec(t, "second", note_threads, 1, &second));
    ASSERT_TRUE(second.done.wait());
    const DWORD a = c.watch_do ? first.do_tid : first.done_tid;
    const DWORD b = c.watch_do ? second.do_tid : second.done_tid;
    EXPECT_NE(blocker.do_tid, a);
    EXPECT_EQ(a, b);
    EXPECT_EQ(0, vumo_ref_destroy(t, 1));
  }
}

// A stream of operations each asked for from the done phase of the one before, as
// completions ask for the next read: on one task, or alternating between two. Every phase
// checks that it runs for the task it was asked of, and each do phase first spins for a
// while that goes round 0 to 80 us, about twice as long as an idle queue spins before it
// sleeps, so that done phases reach their queue while it is awake, falling asleep or asleep.
struct Chain {
  vumo_task_t tasks[2];
  int tags[2];
  void* args[2];  // the argument of tasks[i]
  int total;
  std::atomic<bool> wrong_task{false};
  Event ended;
};

void __cdecl chain_step(vumo_refobj_t robj, int status, uintptr_t, uintptr_t, uintptr_t* argv) {
  auto* c = reinterpret_cast<Chain*>(argv[0]);
  const int i = static_cast<int>(argv[1]);
  if (status != TASK_OP_CANCELLED && vumo_refobj_arg(robj) != c->args[i % 2]) c->wrong_task = true;
  if (status == TASK_OP_DO) {
    const uint64_t until = vumo_tick_us() + static_cast<uint64_t>(i * 7 % 81);
    while (vumo_tick_us() < until) {
    }
  }
  g_log->add(std::to_string(i) + "." + status_name(status));
  if (status != TASK_OP_DONE) return;
  if (i + 1 == c->total) {
    c->ended.set();
    return;
  }
  EXPECT_EQ(0, vumo_task_exec(c->tasks[(i + 1) % 2], "step", chain_step, 2, c, uintptr_t(i + 1)));
}

TEST_F(TaskTest, OperationsAskedFromDonePhasesFollowInOrder) {
  for (int type : {VUMO_TASK_CPU, VUMO_TASK_GEN, VUMO_TASK_LTW}) {
    for (bool two : {false, true}) {
      SCOPED_TRACE(std::to_string(type) + (two ? " two tasks" : " one task"));
      Chain c;
      c.total = 60;
      c.tasks[0] = vumo_task_create(&c.tags[0], nullptr, type, 1, -1, 0, nullptr);
      c.tasks[1] =
          two ? vumo_task_create(&c.tags[1], nullptr, type, 1, -1, 0, nullptr) : c.tasks[0];
      ASSERT_GE(c.tasks[0], 0);
      ASSERT_GE(c.tasks[1], 0);
      c.args[0] = &c.tags[0];
      c.args[1] = two ? &c.tags[1] : &c.tags[0];
      std::string expected;
      for (int i = 0; i < c.total; ++i)
        expected += std::to_string(i) + ".do " + std::to_string(i) + ".done ";
      ASSERT_EQ(0, vumo_task_exec(c.tasks[0], "step", chain_step, 2, &c, uintptr_t{0}));
      ASSERT_TRUE(c.ended.wait());
      EXPECT_EQ(expected, log.take());
      EXPECT_FALSE(c.wrong_task);
      EXPECT_EQ(0, vumo_ref_destroy(c.tasks[0], 1));
      if (two) EXPECT_EQ(0, vumo_ref_destroy(c.tasks[1], 1));
    }
  }
}

// A done phase that tells which queue it runs on, then waits for `go`.
struct HeldDone {
  Event running, go;
  vumo_mpq_t q = -1;
};

void __cdecl done_waits(vumo_refobj_t, int status, uintptr_t, uintptr_t, uintptr_t* argv) {
  if (status != TASK_OP_DONE) return;
  auto* h = reinterpret_cast<HeldDone*>(argv[0]);
  h->q = vumo_mpq_this();
  h->running.set();
  h->go.wait();
}

// Logs as logged does (argv[0] the tag, no wait) and sets the event in argv[1] when it is
// cancelled.
void __cdecl logged_set_on_cancel(vumo_refobj_t robj, int status, uintptr_t seq, uintptr_t,
                                  uintptr_t* argv) {
  uintptr_t tag[] = {argv[0]};
  logged(robj, status, seq, 1, tag);
  if (status == TASK_OP_CANCELLED) SetEvent(reinterpret_cast<HANDLE>(argv[1]));
}

// The queue a task borrows for its done phases is free to end once the task is gone, also
// when the task was destroyed with a done phase still queued there: that call finds the task
// gone, and the borrowing ends with the task.
TEST_F(TaskTest, BorrowedQueueEndsAfterItsTaskWasDestroyedWithCallsOnIt) {
  vumo_task_t t = vumo_task_create(nullptr, nullptr, VUMO_TASK_CPU, 0, -1, 0, nullptr);
  ASSERT_GE(t, 0);
  HeldDone held;
  Event cancelled;
  ASSERT_EQ(0, vumo_task_exec(t, "held", done_waits, 1, &held));
  ASSERT_TRUE(held.running.wait());
  ASSERT_EQ(0,
            vumo_task_exec(t, "behind", logged_set_on_cancel, 2, uintptr_t{2}, cancelled.word()));
  // The second done phase waits on the borrowed queue behind the first.
  ASSERT_TRUE(vumo_test::eventually([&] { return vumo_mpq_queued_count(held.q) == 2; }));
  std::thread destroyer([t] { EXPECT_EQ(0, vumo_ref_destroy(t, 1)); });
  // The destroy waits for the running done phase; the one behind it then cancels.
  EXPECT_FALSE(cancelled.wait(vumo_test::kQuiet));
  held.go.set();
  destroyer.join();
  ASSERT_TRUE(cancelled.wait());
  EXPECT_EQ("2.do 2.cancel! ", log.take());
  EXPECT_TRUE(vumo_test::returns_within_bound([] { vumo_mpqp_shrink_all(vumo_genp(), 1); }));
}

TEST_F(TaskTest, SerialTaskRunsOneOperationAtATime) {
  vumo_task_t t = vumo_task_create(nullptr, nullptr, VUMO_TASK_CPU, 1, -1, 0, nullptr);
  Event go, all;
  log.notify_at(6, &all);
  ASSERT_EQ(0, vumo_task_exec(t, "a", logged, 2, uintptr_t{1}, go.word()));
  ASSERT_EQ(0, vumo_task_exec(t, "b", logged, 2, uintptr_t{2}, uintptr_t{0}));
  ASSERT_EQ(0, vumo_task_exec(t, "c", logged, 2, uintptr_t{3}, uintptr_t{0}));
  EXPECT_EQ(2, vumo_task_waiting_ops_count(t));
  go.set();
  ASSERT_TRUE(all.wait());
  EXPECT_EQ("1.do 1.done 2.do 2.done 3.do 3.done ", log.take());
  EXPECT_EQ(0, vumo_task_waiting_ops_count(t));
  EXPECT_EQ(0, vumo_ref_destroy(t, 1));
}

// A clear leaves a serial task's do phase running, and the operation accepted after it is
// dispatched at once. When the old one's done phase arrives it is cancelled and lets nothing
// out: the operation waiting behind the new one starts only after the new one's done.
TEST_F(TaskTest, SerialTaskKeepsOneOperationInFlightAcrossAClear) {
  vumo_task_t t = vumo_task_create(nullptr, nullptr, VUMO_TASK_CPU, 1, -1, 0, nullptr);
  Event go_old, go_new, old_ended, third_did, all;
  ASSERT_EQ(0, vumo_task_exec(t, "old", logged, 2, uintptr_t{1}, go_old.word()));
  ASSERT_EQ(0, vumo_task_clear(t));
  ASSERT_EQ(0, vumo_task_exec(t, "new", logged, 2, uintptr_t{2}, go_new.word()));
  ASSERT_EQ(0, vumo_task_exec(t, "third", logged_then_set, 3, uintptr_t{3}, uintptr_t{0},
                              third_did.word()));
  EXPECT_EQ(1, vumo_task_waiting_ops_count(t));
  log.notify_at(2, &old_ended);
  go_old.set();
  ASSERT_TRUE(old_ended.wait());
  EXPECT_EQ("1.do 1.cancel! ", log.take());
  EXPECT_FALSE(third_did.wait(vumo_test::kQuiet));  // the new one is still in its do phase
  log.notify_at(4, &all);
  go_new.set();
  ASSERT_TRUE(all.wait());
  EXPECT_EQ("2.do 2.done 3.do 3.done ", log.take());
  EXPECT_EQ(0, vumo_ref_destroy(t, 1));
}

void __cdecl exclusive_logged(vumo_refobj_t robj, int status, uintptr_t seq, uintptr_t,
                              uintptr_t* argv) {
  g_log->add("x" + std::to_string(argv[0]) + "." + status_name(status) +
             (robj == VUMO_INVALID_REFOBJ ? "!" : "") + (seq ? "?" : ""));
}

TEST_F(TaskTest, ExclusiveRunsBetweenInFlightWorkAndTheNextWaitingOperation) {
  vumo_task_t t = vumo_task_create(nullptr, nullptr, VUMO_TASK_GPU, 0, -1, 0, nullptr);
  ASSERT_EQ(0, vumo_task_exclusive_exec(t, exclusive_logged, 1, uintptr_t{0}));
  EXPECT_EQ("x0.done ", log.take());  // idle: at once

  Event go, all;
  log.notify_at(6, &all);
  ASSERT_EQ(0, vumo_task_exec(t, "a", logged, 2, uintptr_t{1}, go.word()));
  ASSERT_EQ(0, vumo_task_exclusive_exec(t, exclusive_logged, 1, uintptr_t{1}));
  ASSERT_EQ(0, vumo_task_exec(t, "b", logged, 2, uintptr_t{2}, uintptr_t{0}));
  ASSERT_EQ(0, vumo_task_exclusive_exec(t, exclusive_logged, 1, uintptr_t{2}));
  EXPECT_EQ(1, vumo_task_waiting_ops_count(t));
  go.set();
  ASSERT_TRUE(all.wait());
  EXPECT_EQ("1.do 1.done x1.done x2.done 2.do 2.done ", log.take());
  EXPECT_EQ(0, vumo_ref_destroy(t, 1));
}

// A dispatch that waits for room on a full pool and then fails gives its number back. An
// exclusive function queued meanwhile, because that number made the task look busy, then
// has nothing in flight to wait for: it runs as the number goes.
void __cdecl nothing(const vumo_ts_t*, vumo_refobj_t, uintptr_t, uintptr_t*) {}

void __cdecl hold_then_end(const vumo_ts_t*, vumo_refobj_t, uintptr_t, uintptr_t* argv) {
  WaitForSingleObject(reinterpret_cast<HANDLE>(argv[0]), kBound);
  // On a member of the full pool: the producer waiting there for room gives up (EINTR).
  vumo_mpq_destroy_wait(static_cast<vumo_mpq_t>(argv[1]));
}

struct PendingExec {
  vumo_task_t t = -1;
  int result = 0, err = 0;
  Event done;
};

TEST_F(TaskTest, ExclusiveQueuedBehindAFailedDispatchRuns) {
  vumo_mpq_t producer = vumo_mpq_create(0, 100, "task-producer", nullptr, nullptr, nullptr);
  PendingExec ex;
  ex.t = vumo_task_create(nullptr, nullptr, VUMO_TASK_CPU, 0, -1, 0, nullptr);
  // Every member of the pool holds one blocked call and is then filled up to its limit.
  int members = vumo_processors_count();
  if (members < 1 || members > 65536) members = 1;
  Event go;
  for (int i = 0; i < members; ++i)
    ASSERT_NE(-1, vumo_mpqp_queue(vumo_cpup(), -1, -1, "hold", hold_then_end, 2, go.word(),
                                  static_cast<uintptr_t>(producer)));
  for (int i = 0; i < members * 9999; ++i)
    ASSERT_NE(-1, vumo_mpqp_queue(vumo_cpup(), -1, -1, "fill", nothing, 0));
  ASSERT_EQ(0, vumo_mpq_queue(
                   producer, -1, -1, "exec",
                   [](const vumo_ts_t*, vumo_refobj_t, uintptr_t, uintptr_t* a) {
                     auto* e = reinterpret_cast<PendingExec*>(a[0]);
                     errno = 0;
                     e->result = vumo_task_exec(e->t, "op", logged, 2, uintptr_t{1}, uintptr_t{0});
                     e->err = errno;
                     e->done.set();
                   },
                   1, reinterpret_cast<uintptr_t>(&ex)));
  // Run at once while the task is idle; queued once the exec has taken its number.
  ASSERT_TRUE(vumo_test::eventually([&] {
    const size_t before = log.size();
    EXPECT_EQ(0, vumo_task_exclusive_exec(ex.t, exclusive_logged, 1, uintptr_t{1}));
    return log.size() == before;
  }));
  log.take();
  go.set();
  ASSERT_TRUE(ex.done.wait());
  EXPECT_EQ(-1, ex.result);
  EXPECT_EQ(EINTR, ex.err);
  EXPECT_EQ("x1.done ", log.take());
  EXPECT_EQ(0, vumo_ref_destroy(ex.t, 1));
  Event drained;
  ASSERT_EQ(0, vumo_mpqp_pool_tail_queue(
                   vumo_cpup(), -1, -1, "drained",
                   [](const vumo_ts_t*, vumo_refobj_t, uintptr_t, uintptr_t* a) {
                     SetEvent(reinterpret_cast<HANDLE>(a[0]));
                   },
                   1, drained.word()));
  ASSERT_TRUE(drained.wait());
  log.take();
}

TEST_F(TaskTest, RemoveWaitingHead) {
  vumo_task_t t = vumo_task_create(nullptr, nullptr, VUMO_TASK_CPU, 1, -1, 0, nullptr);
  errno = 0;
  EXPECT_EQ(-1, vumo_task_remove_waiting_ops_head(t));
  EXPECT_EQ(ENOENT, errno);
  Event go, all;
  log.notify_at(5, &all);
  ASSERT_EQ(0, vumo_task_exec(t, "a", logged, 2, uintptr_t{1}, go.word()));
  ASSERT_EQ(0, vumo_task_exec(t, "b", logged, 2, uintptr_t{2}, uintptr_t{0}));
  ASSERT_EQ(0, vumo_task_exec(t, "c", logged, 2, uintptr_t{3}, uintptr_t{0}));
  EXPECT_EQ(0, vumo_task_remove_waiting_ops_head(t));
  EXPECT_EQ(1, vumo_task_waiting_ops_count(t));
  go.set();
  ASSERT_TRUE(all.wait());
  // The removed one gets the task itself, not the marker.
  EXPECT_EQ("2.cancel 1.do 1.done 3.do 3.done ", log.take());
  EXPECT_EQ(0, vumo_ref_destroy(t, 1));
}

// Destroying a task cancels what it holds: a pending asynchronous operation, a parked
// completion, an exclusive function and a waiting operation, each with the marker.
TEST_F(TaskTest, DestroyCancelsWaitingExclusivePendingAndParked) {
  vumo_mpq_t q = vumo_mpq_create(0, 1000, "task-own", nullptr, nullptr, nullptr);
  vumo_task_t t = -1;
  Event dos;
  log.notify_at(2, &dos);
  on_queue(q, [&] {
    t = vumo_task_create(nullptr, nullptr, VUMO_TASK_ASYNC, 1, q, 0, nullptr);
    ASSERT_EQ(0, vumo_task_exec(t, "p1", logged, 2, uintptr_t{1}, uintptr_t{0}));
    ASSERT_EQ(0, vumo_task_exec(t, "p2", logged, 2, uintptr_t{2}, uintptr_t{0}));
  });
  ASSERT_TRUE(dos.wait());
  ASSERT_EQ(0, vumo_task_async_done_opaque(t, 2));  // parked behind the first
  on_queue(q, [&] {                                 // after the completion's call
    ASSERT_EQ(0, vumo_task_exclusive_exec(t, exclusive_logged, 1, uintptr_t{1}));
    ASSERT_EQ(0, vumo_task_exec(t, "w3", logged, 2, uintptr_t{3}, uintptr_t{0}));
    EXPECT_EQ(1, vumo_task_waiting_ops_count(t));
  });
  EXPECT_EQ(0, vumo_ref_destroy(t, 1));
  EXPECT_EQ(0, vumo_mpq_destroy_wait(q));
  EXPECT_EQ("x1.cancel! 3.cancel! 1.cancel! 2.cancel! ", log.only("cancel!"));
  EXPECT_EQ(6u, log.size());
}

// Asynchronous completions: seq 0 takes the oldest; a number not pending completes nothing;
// a serial task's dones follow dispatch order; a completion that comes before the do phase
// has run waits for it.
TEST_F(TaskTest, AsyncCompletions) {
  vumo_task_t t = vumo_task_create(nullptr, nullptr, VUMO_TASK_ASYNC, 1, -1, 0, nullptr);
  Event go, all;
  log.notify_at(6, &all);
  ASSERT_EQ(0, vumo_task_exec(t, "a1", logged, 2, uintptr_t{1}, go.word()));
  ASSERT_EQ(0, vumo_task_exec(t, "a2", logged, 2, uintptr_t{2}, uintptr_t{0}));
  ASSERT_EQ(0, vumo_task_exec(t, "a3", logged, 2, uintptr_t{3}, uintptr_t{0}));
  ASSERT_EQ(0, vumo_task_async_done_opaque(t, 77));  // nothing
  ASSERT_EQ(0, vumo_task_async_done_opaque(t, 3));
  ASSERT_EQ(0, vumo_task_async_done(t));  // the oldest: 1, whose do phase still waits
  ASSERT_EQ(0, vumo_task_async_done(t));  // then 2
  go.set();
  ASSERT_TRUE(all.wait());
  EXPECT_EQ("1.do 2.do 3.do ", log.only(".do"));
  EXPECT_EQ("1.done 2.done 3.done ", log.only(".done"));
  EXPECT_EQ(0, vumo_ref_destroy(t, 1));
}

// A completion of the oldest operation asked for while an earlier one's completion is on
// its way goes to the next operation. The first completion is asked for while the first do
// phase runs, so that the do phase sends it on when it ends; the second is asked for while
// the task's own queue is held up, and so runs before the one the do phase sent.
TEST_F(TaskTest, AsyncCompletionOfTheOldestSkipsOneOnItsWay) {
  vumo_mpq_t q = vumo_mpq_create(0, 1000, "task-async", nullptr, nullptr, nullptr);
  ASSERT_GE(q, 0);
  vumo_task_t t = -1;
  Event go, blocked, unblock, all;
  on_queue(q, [&] {
    t = vumo_task_create(nullptr, nullptr, VUMO_TASK_ASYNC, 1, q, 0, nullptr);
    ASSERT_GE(t, 0);
    ASSERT_EQ(0, vumo_task_exec(t, "a1", logged, 2, uintptr_t{1}, go.word()));
    ASSERT_EQ(0, vumo_task_exec(t, "a2", logged, 2, uintptr_t{2}, uintptr_t{0}));
  });
  ASSERT_EQ(0, vumo_task_async_done(t));  // the first, while its do phase waits
  on_queue(q, [] {});                     // that completion has been asked for on q
  const uintptr_t block_words[] = {blocked.word(), unblock.word()};
  ASSERT_EQ(0, vumo_mpq_queue_argv(
                   q, -1, -1, "hold",
                   [](const vumo_ts_t*, vumo_refobj_t, uintptr_t, uintptr_t* a) {
                     SetEvent(reinterpret_cast<HANDLE>(a[0]));
                     WaitForSingleObject(reinterpret_cast<HANDLE>(a[1]), kBound);
                   },
                   2, block_words));
  ASSERT_TRUE(blocked.wait());
  ASSERT_EQ(0, vumo_task_async_done(t));  // the oldest not yet asked for: the second
  log.notify_at(4, &all);
  go.set();
  // The first do phase has ended and sent its completion on, behind the second one.
  ASSERT_TRUE(vumo_test::eventually([&] { return vumo_mpq_queued_count(q) == 3; }));
  unblock.set();
  ASSERT_TRUE(all.wait());
  EXPECT_EQ("1.do 2.do ", log.only(".do"));
  EXPECT_EQ("1.done 2.done ", log.only(".done"));
  on_queue(q, [&] { EXPECT_EQ(0, vumo_ref_destroy(t, 1)); });
  EXPECT_EQ(0, vumo_mpq_destroy_wait(q));
}

// A chained exec vetoed by a prepared function fails with ECONNABORTED and the callback's
// resume sees the failure; two chained operations that both complete resume with success.
int __cdecl veto(int status, uintptr_t, uintptr_t* argv) {
  g_log->add("p" + std::to_string(argv[0]) + "=" + std::to_string(status));
  return static_cast<int>(argv[1]);
}

void __cdecl resumed(int status, uintptr_t, uintptr_t* argv) {
  g_log->add("r" + std::to_string(argv[0]) + "=" + std::to_string(status));
}

void __cdecl resumed_then_set(int status, uintptr_t argc, uintptr_t* argv) {
  resumed(status, argc, argv);
  SetEvent(reinterpret_cast<HANDLE>(argv[1]));
}

TEST_F(TaskTest, ChainedExecAndResume) {
  vumo_mpq_t q = vumo_mpq_create(0, 1000, "task-chain", nullptr, nullptr, nullptr);
  // A frame with prepared functions takes one chained exec; without, any number. An exec
  // refused before anything was dispatched (too many words: big_last) fails the resume too,
  // alone or after one that went out and completed.
  struct Row {
    bool prepare;
    intptr_t veto_result;
    int execs;
    bool big_last;
    int exec_error;
    const char* log;
  } const rows[] = {
      {true, -1, 1, false, ECONNABORTED, "p1=0 r1=1 "},
      {true, 0, 1, false, 0, "p1=0 1.do 1.done r1=0 "},
      {false, 0, 2, false, 0, "1.do 1.done 2.do 2.done r1=0 "},
      {false, 0, 1, true, E2BIG, "r1=1 "},
      {false, 0, 2, true, E2BIG, "1.do 1.done r1=1 "},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.log);
    log.take();
    Event resumed_ev;
    vumo_task_t t = -1;
    on_queue(q, [&] {
      t = vumo_task_create(nullptr, nullptr, VUMO_TASK_CPU, 1, q, 1, nullptr);
      int sp;
      if (r.prepare)
        vumo_task_prepare(&sp, "veto", veto, 2, uintptr_t{1},
                          static_cast<uintptr_t>(r.veto_result));
      for (int i = 1; i <= r.execs; ++i) {
        const bool big = r.big_last && i == r.execs;
        std::vector<uintptr_t> words(big ? 60 : 2, 0);
        words[0] = static_cast<uintptr_t>(i);
        errno = 0;
        int e = vumo_task_exec_argv(t, "op", logged, words.size(), words.data());
        const int want = big || i == r.execs ? r.exec_error : 0;
        EXPECT_EQ(want ? -1 : 0, e);
        if (want) EXPECT_EQ(want, errno);
      }
      vumo_task_resume(&sp, "resume", resumed_then_set, 2, uintptr_t{1}, resumed_ev.word());
    });
    ASSERT_TRUE(resumed_ev.wait());
    EXPECT_EQ(r.log, log.take());
    on_queue(q, [&] { EXPECT_EQ(0, vumo_ref_destroy(t, 1)); });
  }
  EXPECT_EQ(0, vumo_mpq_destroy_wait(q));
}

// A chained exec on a queue whose loop has ended (from the queue's fini) is refused with
// EPERM, and a resume registered after it fails.
struct LateExec {
  vumo_task_t t = -1;
  int result = 0, err = 0;
};

void __cdecl late_exec_fini(void* arg) {
  auto* late = static_cast<LateExec*>(arg);
  errno = 0;
  late->result = vumo_task_exec(late->t, "late", logged, 2, uintptr_t{9}, uintptr_t{0});
  late->err = errno;
  int sp;
  vumo_task_resume(&sp, "resume", resumed, 1, uintptr_t{2});
}

TEST_F(TaskTest, ChainedExecAfterTheLoopEndedFailsTheResume) {
  LateExec late;
  vumo_mpq_t q = vumo_mpq_create(0, 1000, "task-late", nullptr, late_exec_fini, &late);
  on_queue(q,
           [&] { late.t = vumo_task_create(nullptr, nullptr, VUMO_TASK_CPU, 0, q, 1, nullptr); });
  ASSERT_EQ(0, vumo_mpq_destroy_wait(q));
  EXPECT_EQ(-1, late.result);
  EXPECT_EQ(EPERM, late.err);
  EXPECT_EQ("r2=1 ", log.take());
  EXPECT_EQ(0, vumo_ref_destroy(late.t, 1));
}

// A clear meets one asynchronous operation whose do phase runs and one whose do call is
// still queued behind it: the queued one is cancelled at once and its do phase never runs;
// the running one is cancelled once its do phase has returned.
TEST_F(TaskTest, ClearMeetsRunningAndQueuedAsyncDoPhases) {
  vumo_task_t t = vumo_task_create(nullptr, nullptr, VUMO_TASK_ASYNC, 0, -1, 0, nullptr);
  Event go, started, all;
  ASSERT_EQ(0,
            vumo_task_exec(
                t, "runs",
                [](vumo_refobj_t robj, int status, uintptr_t seq, uintptr_t argc, uintptr_t* argv) {
                  if (status == TASK_OP_DO) SetEvent(reinterpret_cast<HANDLE>(argv[2]));
                  logged(robj, status, seq, argc, argv);
                },
                3, uintptr_t{1}, go.word(), started.word()));
  ASSERT_EQ(0, vumo_task_exec(t, "queued", logged, 2, uintptr_t{2}, uintptr_t{0}));
  ASSERT_TRUE(started.wait());
  ASSERT_EQ(0, vumo_task_clear(t));
  EXPECT_EQ("2.cancel! ", log.take());
  log.notify_at(2, &all);
  go.set();
  ASSERT_TRUE(all.wait());
  EXPECT_EQ("1.do 1.cancel! ", log.take());
  EXPECT_EQ(0, vumo_task_async_done(t));  // nothing pending: completes nothing
  EXPECT_EQ(0, vumo_ref_destroy(t, 1));
  EXPECT_EQ("", log.take());
}

// A waiting operation whose dispatch is vetoed is cancelled, and the one after it still
// runs, in its turn.
TEST_F(TaskTest, FailedDispatchFromTheWaitingListLetsTheNextOneRun) {
  vumo_mpq_t q = vumo_mpq_create(0, 1000, "task-veto", nullptr, nullptr, nullptr);
  vumo_task_t t = -1;
  Event go, all;
  log.notify_at(6, &all);
  on_queue(q, [&] {
    t = vumo_task_create(nullptr, nullptr, VUMO_TASK_CPU, 1, q, 1, nullptr);
    ASSERT_EQ(0, vumo_task_exec(t, "first", logged, 2, uintptr_t{1}, go.word()));
  });
  on_queue(q, [&] {
    int sp;
    vumo_task_prepare(&sp, "veto", veto, 2, uintptr_t{9}, static_cast<uintptr_t>(-1));
    ASSERT_EQ(0, vumo_task_exec(t, "vetoed", logged, 2, uintptr_t{2}, uintptr_t{0}));
  });
  on_queue(
      q, [&] { ASSERT_EQ(0, vumo_task_exec(t, "third", logged, 2, uintptr_t{3}, uintptr_t{0})); });
  EXPECT_EQ(2, [&] {
    int n = 0;
    on_queue(q, [&] { n = vumo_task_waiting_ops_count(t); });
    return n;
  }());
  go.set();
  ASSERT_TRUE(all.wait());
  EXPECT_EQ("1.do 1.done p9=0 2.cancel 3.do 3.done ", log.take());
  on_queue(q, [&] { EXPECT_EQ(0, vumo_ref_destroy(t, 1)); });
  EXPECT_EQ(0, vumo_mpq_destroy_wait(q));
}

// A clear does not wait for the wait queue: a wait function that completes its operation
// (taking the task's lock) while a clear runs holds nothing up.
Event* g_wait_go;
void __cdecl completing_wait(vumo_refobj_t robj, uintptr_t seq, uintptr_t, uintptr_t*) {
  g_log->add("wait" + std::to_string(seq));
  g_wait_go->wait();
  vumo_task_async_done_opaque(vumo_refobj_id(robj), seq);
}

TEST_F(TaskTest, ClearDoesNotWaitForAWaitFunction) {
  Event go, in_wait, later;
  g_wait_go = &go;
  vumo_task_t t = vumo_task_create(nullptr, nullptr, VUMO_TASK_ASYNC, 0, -1, 0, completing_wait);
  ASSERT_NE(-1, t);
  log.notify_at(2, &in_wait);
  ASSERT_EQ(0, vumo_task_exec(t, "a", logged, 2, uintptr_t{1}, uintptr_t{0}));
  ASSERT_TRUE(in_wait.wait());  // 1.do, wait1
  ASSERT_EQ(0, vumo_task_clear(t));
  go.set();
  // The task keeps working, with a fresh wait queue.
  log.notify_at(6, &later);
  ASSERT_EQ(0, vumo_task_exec(t, "b", logged, 2, uintptr_t{2}, uintptr_t{0}));
  ASSERT_TRUE(later.wait());
  std::string s = log.take();
  for (const char* part : {"1.do", "wait1", "1.cancel!", "2.do", "wait2", "2.done"})
    EXPECT_NE(std::string::npos, s.find(part)) << s;
  EXPECT_EQ(0, vumo_ref_destroy(t, 1));
}

// The wait function runs for every operation of a live task: also when its operation has
// completed, or was cleared, before the wait call's turn came.
void __cdecl wait_logged(vumo_refobj_t, uintptr_t seq, uintptr_t, uintptr_t*) {
  g_log->add("wait" + std::to_string(seq));
  if (seq == 1) g_wait_go->wait();
}

TEST_F(TaskTest, WaitFunctionRunsForCompletedAndClearedOperations) {
  Event go, step;
  g_wait_go = &go;
  vumo_task_t t = vumo_task_create(nullptr, nullptr, VUMO_TASK_ASYNC, 0, -1, 0, wait_logged);
  ASSERT_NE(-1, t);
  log.notify_at(2, &step);
  ASSERT_EQ(0, vumo_task_exec(t, "a", logged, 2, uintptr_t{1}, uintptr_t{0}));
  ASSERT_TRUE(step.wait());  // 1.do, and wait1 holds the wait queue
  Event second;
  log.notify_at(3, &second);
  ASSERT_EQ(0, vumo_task_exec(t, "b", logged, 2, uintptr_t{2}, uintptr_t{0}));
  ASSERT_TRUE(second.wait());
  Event completed;
  log.notify_at(4, &completed);
  ASSERT_EQ(0, vumo_task_async_done_opaque(t, 2));
  ASSERT_TRUE(completed.wait());
  Event third;
  log.notify_at(5, &third);
  ASSERT_EQ(0, vumo_task_exec(t, "c", logged, 2, uintptr_t{3}, uintptr_t{0}));
  ASSERT_TRUE(third.wait());
  Event cleared;
  log.notify_at(7, &cleared);  // 1.cancel! and 3.cancel!
  ASSERT_EQ(0, vumo_task_clear(t));
  ASSERT_TRUE(cleared.wait());
  EXPECT_EQ("1.cancel! 3.cancel! ", log.only("!"));
  log.take();
  Event waits;
  log.notify_at(2, &waits);
  go.set();
  ASSERT_TRUE(waits.wait());
  EXPECT_EQ("wait2 wait3 ", log.take());
  EXPECT_EQ(0, vumo_ref_destroy(t, 1));
}

// An asynchronous task with more than three operations waiting behind an exclusive barrier
// lets one out every 600 ms, barrier or not.
TEST_F(TaskTest, WaitingListTimerForcesWaitingOperationsOut) {
  vumo_mpq_t q = vumo_mpq_create(0, 1000, "task-timer", nullptr, nullptr, nullptr);
  vumo_task_t t = -1;
  Event first_out;
  on_queue(q, [&] {
    t = vumo_task_create(nullptr, nullptr, VUMO_TASK_ASYNC, 0, q, 0, nullptr);
    ASSERT_EQ(0, vumo_task_exec(t, "pending", logged, 2, uintptr_t{1}, uintptr_t{0}));
    ASSERT_EQ(0, vumo_task_exclusive_exec(t, exclusive_logged, 1, uintptr_t{1}));
    for (uintptr_t i = 2; i <= 5; ++i)
      ASSERT_EQ(0, vumo_task_exec(t, "waits", logged, 2, i, uintptr_t{0}));
    EXPECT_EQ(4, vumo_task_waiting_ops_count(t));
    log.notify_at(2, &first_out);  // 1.do, then the first one the timer lets out
  });
  ASSERT_TRUE(first_out.wait());
  EXPECT_EQ("1.do 2.do ", log.take());
  on_queue(q, [&] { EXPECT_EQ(0, vumo_ref_destroy(t, 1)); });
  EXPECT_EQ("x1.cancel! 3.cancel! 4.cancel! 5.cancel! 1.cancel! 2.cancel! ", log.only("!"));
  EXPECT_EQ(0, vumo_mpq_destroy_wait(q));
}

// A clear while operations are in flight: each ends once (the in-flight ones cancelled when
// their done phases arrive) and the task keeps working.
TEST_F(TaskTest, ClearWhileOperationsAreInFlight) {
  vumo_task_t t = vumo_task_create(nullptr, nullptr, VUMO_TASK_CPU, 0, -1, 0, nullptr);
  Event go, all;
  log.notify_at(6, &all);
  ASSERT_EQ(0, vumo_task_exec(t, "a", logged, 2, uintptr_t{1}, go.word()));
  ASSERT_EQ(0, vumo_task_exec(t, "b", logged, 2, uintptr_t{2}, go.word()));
  ASSERT_EQ(0, vumo_task_clear(t));
  go.set();
  ASSERT_EQ(0, vumo_task_exec(t, "c", logged, 2, uintptr_t{3}, uintptr_t{0}));
  ASSERT_TRUE(all.wait());
  std::string s = log.take();
  for (const char* end : {"1.cancel!", "2.cancel!", "3.done"})
    EXPECT_NE(std::string::npos, s.find(end)) << s;
  EXPECT_LT(s.find("3.do"), s.find("3.done")) << s;
  EXPECT_EQ(0, vumo_ref_destroy(t, 1));
}

// Many tasks of every type, used from several threads at once with clears, completions and
// destructions in between: every accepted operation ends exactly once, with status 1 or 2,
// never before its do phase when it had one, and no do phase runs twice.
struct StressOp {
  std::atomic<int> dos{0}, ends{0}, bad{0};
};

struct Stress {
  static constexpr int kOps = 6000;
  StressOp ops[kOps];
  std::atomic<int> ended{0};
  std::atomic<int> target{INT32_MAX};
  Event all_ended;

  void end() {
    if (++ended >= target.load()) all_ended.set();
  }
};

Stress* g_stress;

void __cdecl stress_op(vumo_refobj_t, int status, uintptr_t, uintptr_t, uintptr_t* argv) {
  StressOp& op = g_stress->ops[argv[0]];
  if (status == TASK_OP_DO) {
    if (op.dos++ || op.ends.load()) op.bad++;
    if (argv[1] % 7 == 0) SwitchToThread();
    return;
  }
  if (op.ends++) op.bad++;
  g_stress->end();
}

void __cdecl stress_wait(vumo_refobj_t robj, uintptr_t seq, uintptr_t, uintptr_t*) {
  if (seq % 3 == 0) vumo_task_async_done_opaque(vumo_refobj_id(robj), seq);
}

TEST(TaskStress, EveryAcceptedOperationEndsExactlyOnce) {
  auto* s = new Stress;  // outlives late cancellations of this test's tasks
  g_stress = s;
  constexpr int kTasks = 12, kThreads = 4;
  std::atomic<vumo_task_t> tasks[kTasks];
  auto make = [](int i) {
    int type = i % 5;
    return vumo_task_create(nullptr, nullptr, type, i % 3 == 0, -1, 0,
                            type == VUMO_TASK_ASYNC && i % 2 ? stress_wait : nullptr);
  };
  for (int i = 0; i < kTasks; ++i) tasks[i] = make(i);
  std::atomic<int> next_op{0}, accepted{0};
  std::vector<std::thread> threads;
  for (int th = 0; th < kThreads; ++th) {
    threads.emplace_back([&, th] {
      std::mt19937 rng(th * 7919 + 1);
      for (;;) {
        int i = rng() % kTasks;
        unsigned roll = rng() % 100;
        vumo_task_t t = tasks[i].load();
        if (roll < 80) {
          int n = next_op++;
          if (n >= Stress::kOps) return;
          if (vumo_task_exec(t, "op", stress_op, 2, static_cast<uintptr_t>(n),
                             static_cast<uintptr_t>(rng())) == 0)
            ++accepted;
        } else if (roll < 90) {
          vumo_task_async_done(t);
        } else if (roll < 95) {
          vumo_task_exclusive_exec(
              t, [](vumo_refobj_t, int, uintptr_t, uintptr_t, uintptr_t*) {}, 0);
        } else if (roll < 98) {
          vumo_task_clear(t);
        } else {
          vumo_task_t fresh = make(i);
          if (tasks[i].compare_exchange_strong(t, fresh))
            vumo_ref_destroy(t, 1);
          else
            vumo_ref_destroy(fresh, 1);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (auto& t : tasks) EXPECT_EQ(0, vumo_ref_destroy(t.load(), 1));
  s->target = accepted.load();
  if (s->ended.load() >= s->target.load()) s->all_ended.set();
  ASSERT_TRUE(s->all_ended.wait()) << s->ended.load() << " of " << accepted.load();
  int ends = 0, bad = 0;
  for (auto& op : s->ops) {
    ends += op.ends.load();
    bad += op.bad.load();
    EXPECT_LE(op.ends.load(), 1);
  }
  EXPECT_EQ(accepted.load(), ends);
  EXPECT_EQ(0, bad);
}

}  // namespace
