// Inputs through the exported interface: plain inputs run each exec before it returns;
// inputs with a waiting list take a bounded number of execs (EBUSY beyond) and run them in
// order, on their own queue or a borrowed GENP queue; removal and destruction cancel.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support/log.h"
#include "support/wait.h"
#include "vumo.h"

namespace {

using vumo_test::Event;
using vumo_test::kBound;

// Drives input objects through their exec calls and checks, from one shared log, which callbacks
// ran, in what order and with which status. Taking the log also empties it, so the next comparison
// sees only newer entries. Where entries must stay waiting, a blocking call goes onto the queue
// first and an event releases it once the list has been examined.
vumo_test::Log g_log;

void note(const std::string& s) { g_log.add(s); }
std::string take_log() { return g_log.take(); }

// Logs "<argv[0]>.<status>", with "!" for the marker.
void __cdecl logged(vumo_refobj_t robj, int status, uintptr_t, uintptr_t* argv) {
  note(std::to_string(argv[0]) + "." + std::to_string(status) +
       (robj == VUMO_INVALID_REFOBJ ? "!" : ""));
}

// Holds the queue's thread until the event whose handle is in argv[0] is set, or until kBound runs
// out.
void __cdecl block(const vumo_ts_t*, vumo_refobj_t, uintptr_t, uintptr_t* argv) {
  WaitForSingleObject(reinterpret_cast<HANDLE>(argv[0]), kBound);
}

TEST(Input, PlainRunsBeforeExecReturns) {
  vumo_mpq_t q = vumo_mpq_create(0, 100, "input-own", nullptr, nullptr, nullptr);
  // A limit of 0 makes a plain input; it must behave the same with a queue of its own and with
  // none (-1).
  for (vumo_mpq_t own : {q, -1}) {
    SCOPED_TRACE(own);
    vumo_input_t in = vumo_input_create(nullptr, nullptr, 0, own);
    ASSERT_NE(-1, in);
    ASSERT_EQ(0, vumo_input_exec(in, "plain", logged, 1, uintptr_t{1}));
    EXPECT_EQ("1.0 ", take_log());
    // An exec takes at most 63 words, one fewer than a direct queue call. All words are 2, so the
    // accepted call logs "2.0 ".
    std::vector<uintptr_t> words(64, 2);
    errno = 0;
    EXPECT_EQ(-1, vumo_input_exec_argv(in, "big", logged, 64, words.data()));
    EXPECT_EQ(E2BIG, errno);
    EXPECT_EQ(0, vumo_input_exec_argv(in, "fits", logged, 63, words.data()));
    EXPECT_EQ("2.0 ", take_log());
    // A plain input has no waiting list, so both list functions fail with EINVAL, unlike the
    // ENOENT of a list that is merely empty.
    for (int (*f)(vumo_input_t) : {vumo_input_waitings_count, vumo_input_remove_waitings_head}) {
      errno = 0;
      EXPECT_EQ(-1, f(in));
      EXPECT_EQ(EINVAL, errno);
    }
    EXPECT_EQ(0, vumo_ref_destroy(in, 1));
    errno = 0;
    EXPECT_EQ(-1, vumo_input_exec(in, "gone", logged, 1, uintptr_t{3}));
    EXPECT_EQ(EINVAL, errno);
  }
  EXPECT_EQ(0, vumo_mpq_destroy_wait(q));
}

TEST(Input, WaitingListIsBoundedAndRunsInOrder) {
  vumo_mpq_t q = vumo_mpq_create(0, 100, "input-busy", nullptr, nullptr, nullptr);
  vumo_input_t in = vumo_input_create(nullptr, nullptr, 2, q);
  Event go, ran;
  ASSERT_EQ(0, vumo_mpq_queue(q, -1, -1, "block", block, 1, go.word()));
  ASSERT_EQ(0, vumo_input_exec(in, "a", logged, 1, uintptr_t{1}));
  ASSERT_EQ(0, vumo_input_exec(in, "b", logged, 1, uintptr_t{2}));
  errno = 0;
  EXPECT_EQ(-1, vumo_input_exec(in, "c", logged, 1, uintptr_t{3}));
  EXPECT_EQ(EBUSY, errno);
  EXPECT_EQ(2, vumo_input_waitings_count(in));
  EXPECT_EQ(0, vumo_input_remove_waitings_head(in));  // a, cancelled with the input itself
  EXPECT_EQ("1.1 ", take_log());
  // The removal freed one of the two places, so this exec is accepted although the queue's thread
  // is still blocked.
  ASSERT_EQ(0, vumo_input_exec(in, "d", logged, 1, uintptr_t{4}));
  // Armed before the gate opens, so neither remaining entry (b and d) can run ahead of it.
  g_log.notify_at(2, &ran);
  go.set();
  ASSERT_TRUE(ran.wait());
  EXPECT_EQ("2.0 4.0 ", take_log());
  errno = 0;
  EXPECT_EQ(-1, vumo_input_remove_waitings_head(in));
  EXPECT_EQ(ENOENT, errno);
  EXPECT_EQ(0, vumo_ref_destroy(in, 1));
  EXPECT_EQ(0, vumo_mpq_destroy_wait(q));
}

TEST(Input, BorrowedQueueRunsEveryEntryInOrder) {
  vumo_input_t in = vumo_input_create(nullptr, nullptr, 1000, -1);
  Event ran;
  // Armed before the first exec, since entries may start running at once. The limit of 1000 leaves
  // room for all 200 even if none has run yet.
  g_log.notify_at(200, &ran);
  std::string want;
  for (uintptr_t i = 0; i < 200; ++i) {
    ASSERT_EQ(0, vumo_input_exec(in, "e", logged, 1, i));
    want += std::to_string(i) + ".0 ";
  }
  ASSERT_TRUE(ran.wait());
  EXPECT_EQ(want, take_log());
  EXPECT_EQ(0, vumo_ref_destroy(in, 1));
}

// Several threads feed one input on a small queue that refuses rather than waits: execs
// refused for room leave nothing behind, and every accepted one runs, each on the process
// call of some exec, so that once the queue has run everything nothing is left waiting.
struct Fed {
  std::atomic<int> ran{0};
};

void __cdecl counted(vumo_refobj_t, int status, uintptr_t, uintptr_t* argv) {
  if (status == 0) ++reinterpret_cast<Fed*>(argv[0])->ran;
}

TEST(Input, EveryAcceptedEntryRunsWhenExecsAreRefusedForRoom) {
  vumo_mpq_t q =
      vumo_mpq_create_flags(VUMO_MPQ_F_NONBLOCK, 0, 2, "input-full", nullptr, nullptr, nullptr);
  vumo_input_t in = vumo_input_create(nullptr, nullptr, 1000, q);
  Fed fed;
  std::atomic<int> accepted{0}, refused{0};
  std::vector<std::thread> threads;
  for (int th = 0; th < 6; ++th)
    threads.emplace_back([&] {
      for (int i = 0; i < 3000; ++i) {
        if (vumo_input_exec(in, "fed", counted, 1, reinterpret_cast<uintptr_t>(&fed)) == 0)
          ++accepted;
        else if (errno == EAGAIN)
          ++refused;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_GT(refused.load(), 0);
  // Whatever was queued has run once a call queued now has.
  Event drained;
  while (vumo_mpq_queue(
             q, -1, -1, "drained",
             [](const vumo_ts_t*, vumo_refobj_t, uintptr_t, uintptr_t* a) {
               SetEvent(reinterpret_cast<HANDLE>(a[0]));
             },
             1, drained.word()) != 0)
    SwitchToThread();  // full for a moment
  ASSERT_TRUE(drained.wait());
  EXPECT_EQ(0, vumo_input_waitings_count(in));
  EXPECT_EQ(accepted.load(), fed.ran.load());
  EXPECT_EQ(0, vumo_ref_destroy(in, 1));
  EXPECT_EQ(0, vumo_mpq_destroy_wait(q));
}

TEST(Input, DestroyCancelsWaitingEntries) {
  vumo_mpq_t q = vumo_mpq_create(0, 100, "input-dead", nullptr, nullptr, nullptr);
  vumo_input_t in = vumo_input_create(nullptr, nullptr, 4, q);
  Event go;
  ASSERT_EQ(0, vumo_mpq_queue(q, -1, -1, "block", block, 1, go.word()));
  ASSERT_EQ(0, vumo_input_exec(in, "a", logged, 1, uintptr_t{1}));
  ASSERT_EQ(0, vumo_input_exec(in, "b", logged, 1, uintptr_t{2}));
  // The queue's thread is still held here, so both callbacks must have been cancelled, with status
  // 1 and the marker, by the time destroy returns.
  EXPECT_EQ(0, vumo_ref_destroy(in, 1));
  EXPECT_EQ("1.1! 2.1! ", take_log());
  go.set();
  EXPECT_EQ(0, vumo_mpq_destroy_wait(q));
  EXPECT_EQ("", take_log());  // their process calls found the input gone
}

}  // namespace
