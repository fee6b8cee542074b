// Work queues through the exported interface: the item limit (EAGAIN), call and run, order,
// clear, destruction, and the running item's words.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "support/log.h"
#include "support/wait.h"
#include "vumo.h"

namespace {

using vumo_test::Event;
using vumo_test::kBound;

// Drives work queues and checks what ran, and in which order, by reading a log of short tokens.
// logged appends one token per item, such as "1.0 " for item 1 with status 0, and take_log empties
// the log as it returns it, so one string comparison covers a whole stretch of a test. Where items
// have to stay waiting, Busy holds the thread of the queue they go to until its event is set. g_wq
// keeps the work queue where callbacks without captures can reach it.
vumo_test::Log g_log;

void note(const std::string& s) { g_log.add(s); }
std::string take_log() { return g_log.take(); }

// Logs "<argv[0]>.<status>", with "!" for the marker.
void __cdecl logged(vumo_refobj_t robj, int status, const vumo_ts_t*, uintptr_t, uintptr_t* argv) {
  note(std::to_string(argv[0]) + "." + std::to_string(status) +
       (robj == VUMO_INVALID_REFOBJ ? "!" : ""));
}

void __cdecl block(const vumo_ts_t*, vumo_refobj_t, uintptr_t, uintptr_t* argv) {
  // The bound ends the wait even if the event is never set, so a failed test does not hang the
  // queue's thread.
  WaitForSingleObject(reinterpret_cast<HANDLE>(argv[0]), kBound);
}

// Runs body on queue q and waits for it.
void on_queue(vumo_mpq_t q, void (*body)(uintptr_t), uintptr_t arg) {
  uintptr_t w[] = {reinterpret_cast<uintptr_t>(body), arg};
  ASSERT_EQ(0, vumo_mpq_call_argv(
                   q, -1, "body",
                   [](const vumo_ts_t*, vumo_refobj_t, uintptr_t, uintptr_t* a) {
                     reinterpret_cast<void (*)(uintptr_t)>(a[0])(a[1]);
                   },
                   2, w));
}

struct Busy {
  vumo_mpq_t q = vumo_mpq_create(0, 100, "wq-own", nullptr, nullptr, nullptr);
  Event go;
  // Queued first, so work items added by a test stay behind it until go is set.
  Busy() { vumo_mpq_queue(q, -1, -1, "block", block, 1, go.word()); }
  ~Busy() {
    // Set before the wait, or destruction would sit behind block until its bound runs out. go
    // itself is destroyed only after this body ends.
    go.set();
    vumo_mpq_destroy_wait(q);
  }
};

TEST(WorkQueue, LimitRefusesWithEagain) {
  Busy busy;
  vumo_queue_t wq = vumo_queue_create(nullptr, nullptr, busy.q);
  errno = 0;
  EXPECT_EQ(-1, vumo_queue_set_max(wq, 0));
  EXPECT_EQ(EINVAL, errno);
  ASSERT_EQ(0, vumo_queue_set_max(wq, 1));
  // The blocking item went to the message queue, not to wq, so it takes no place under the limit
  // of 1.
  ASSERT_EQ(0, vumo_queue_add(wq, "a", logged, 1, uintptr_t{1}));
  errno = 0;
  EXPECT_EQ(-1, vumo_queue_add(wq, "b", logged, 1, uintptr_t{2}));
  EXPECT_EQ(EAGAIN, errno);
  EXPECT_EQ(1, vumo_queue_count(wq));
  // Raising the limit while a still waits makes room for c at once. b was refused and leaves no
  // token.
  EXPECT_EQ(0, vumo_queue_set_max(wq, 3));
  ASSERT_EQ(0, vumo_queue_add(wq, "c", logged, 1, uintptr_t{3}));
  busy.go.set();
  // A call after them returns once its own item has run: the earlier ones ran before it.
  ASSERT_EQ(0, vumo_queue_call(wq, "d", logged, 1, uintptr_t{4}));
  EXPECT_EQ("1.0 3.0 4.0 ", take_log());
  EXPECT_EQ(0, vumo_ref_destroy(wq, 1));
}

TEST(WorkQueue, ClearAndDestroyCancelInOrder) {
  Busy busy;
  vumo_queue_t wq = vumo_queue_create(nullptr, nullptr, busy.q);
  for (uintptr_t i = 1; i <= 3; ++i) ASSERT_EQ(0, vumo_queue_add(wq, "x", logged, 1, i));
  EXPECT_EQ(3, vumo_queue_clear(wq));
  // The cancelled items have logged by the time clear returns, although the queue's own thread is
  // still blocked.
  EXPECT_EQ("1.1 2.1 3.1 ", take_log());
  EXPECT_EQ(0, vumo_queue_count(wq));
  for (uintptr_t i = 4; i <= 5; ++i) ASSERT_EQ(0, vumo_queue_add(wq, "y", logged, 1, i));
  EXPECT_EQ(0, vumo_ref_destroy(wq, 1));
  // Destruction passes the invalid reference as robj, hence the "!"; clear above did not.
  EXPECT_EQ("4.1! 5.1! ", take_log());
  errno = 0;
  EXPECT_EQ(-1, vumo_queue_clear(wq));
  EXPECT_EQ(EINVAL, errno);
}

vumo_queue_t g_wq;

TEST(WorkQueue, RunOnItsOwnQueueRunsTheWaitingItemsFirst) {
  Busy busy;
  g_wq = vumo_queue_create(nullptr, nullptr, busy.q);
  ASSERT_EQ(0, vumo_queue_add(g_wq, "a", logged, 1, uintptr_t{1}));
  ASSERT_EQ(0, vumo_queue_add(g_wq, "b", logged, 1, uintptr_t{2}));
  busy.go.set();
  on_queue(
      busy.q,
      [](uintptr_t) {
        ASSERT_EQ(0, vumo_queue_run(g_wq, "c", logged, 1, uintptr_t{3}));
        note("returned");
      },
      0);
  // The process calls of a and b may have run before the body; either way c ran in place.
  EXPECT_EQ("1.0 2.0 3.0 returned ", take_log());
  EXPECT_EQ(0, vumo_ref_destroy(g_wq, 1));
}

void __cdecl words_item(vumo_refobj_t, int, const vumo_ts_t*, uintptr_t argc, uintptr_t* argv) {
  uintptr_t w = 0;
  std::string s = "argc" + std::to_string(argc);
  if (vumo_queue_run_func_arg(g_wq, 1, &w) == 0) s += " w1=" + std::to_string(w);
  errno = 0;
  // argc is one past the last index: with the words 5 and 6, index 1 gives 6 and index 2 fails
  // with ENOENT.
  if (vumo_queue_run_func_arg(g_wq, static_cast<unsigned>(argc), nullptr) == -1)
    s += " e" + std::to_string(errno);
  note(s);
  (void)argv;
}

TEST(WorkQueue, RunningItemsWords) {
  g_wq = vumo_queue_create(nullptr, nullptr, -1);
  ASSERT_EQ(0, vumo_queue_call(g_wq, "w", words_item, 2, uintptr_t{5}, uintptr_t{6}));
  EXPECT_EQ("argc2 w1=6 e" + std::to_string(ENOENT) + " ", take_log());
  errno = 0;
  EXPECT_EQ(-1, vumo_queue_run_func_arg(g_wq, 0, nullptr));
  EXPECT_EQ(EINVAL, errno);  // not on a queue thread
  vumo_mpq_t q = vumo_mpq_create(0, 100, "wq-outside", nullptr, nullptr, nullptr);
  on_queue(
      q,
      [](uintptr_t) {
        errno = 0;
        EXPECT_EQ(-1, vumo_queue_run_func_arg(g_wq, 0, nullptr));
        EXPECT_EQ(EPERM, errno);
      },
      0);
  EXPECT_EQ(0, vumo_mpq_destroy_wait(q));
  EXPECT_EQ(0, vumo_ref_destroy(g_wq, 1));
}

TEST(WorkQueue, ItemsFromSeveralThreadsEachRunOnceInTheirOrder) {
  vumo_queue_t wq = vumo_queue_create(nullptr, nullptr, -1);
  constexpr int kThreads = 4, kItems = 300;
  Event all;
  // Set up before the threads start, so that no token is missed in the count.
  g_log.notify_at(kThreads * kItems, &all);
  std::thread th[kThreads];
  for (int t = 0; t < kThreads; ++t)
    th[t] = std::thread([wq, t] {
      // A refused add is tried again until it succeeds, so the order of the thread's items is
      // kept.
      for (int i = 0; i < kItems; ++i)
        while (vumo_queue_add(wq, "i", logged, 1, static_cast<uintptr_t>(t * 1000 + i)) != 0) {
        }
    });
  for (auto& t : th) t.join();
  ASSERT_TRUE(all.wait());
  std::string log = take_log();
  int last[kThreads] = {-1, -1, -1, -1}, n = 0;
  for (size_t p = 0; p < log.size();) {
    size_t dot = log.find('.', p);
    int v = std::stoi(log.substr(p, dot - p));
    // Values carry thread and item: 2017 is item 17 of thread 2, which works while kItems stays at
    // or below 1000. Strictly rising items rule out repeats, so the total of 1200 below also
    // proves that none is missing.
    EXPECT_GT(v % 1000, last[v / 1000]);
    last[v / 1000] = v % 1000;
    ++n;
    p = log.find(' ', dot) + 1;
  }
  EXPECT_EQ(kThreads * kItems, n);
  EXPECT_EQ(0, vumo_ref_destroy(wq, 1));
}

}  // namespace
