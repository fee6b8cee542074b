#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/sink.h"
#include "support/wait.h"
#include "vumo.h"

namespace {

// Runs f on another thread and waits for it.
template <class F>
void on_other_thread(F f) {
  std::thread t(f);
  t.join();
}

TEST(Lock, RecursiveNestsAndTrylockDeepens) {
  vumo_lock_t lock = vumo_lock_create(1);
  ASSERT_NE(nullptr, lock);
  vumo_lock_lock(lock);
  EXPECT_EQ(1, vumo_lock_trylock(lock));
  vumo_lock_lock(lock);
  vumo_lock_unlock(lock);
  vumo_lock_unlock(lock);
  on_other_thread([&] { EXPECT_EQ(0, vumo_lock_trylock(lock)); });  // one level still held
  vumo_lock_unlock(lock);
  on_other_thread([&] {
    EXPECT_EQ(1, vumo_lock_trylock(lock));
    vumo_lock_unlock(lock);
  });
  vumo_lock_destroy(lock);
}

TEST(Lock, TrylockResults) {
  vumo_lock_t lock = vumo_lock_create(0);
  ASSERT_EQ(1, vumo_lock_trylock(lock));
  errno = 0;
  EXPECT_EQ(0, vumo_lock_trylock(lock));  // the holder: refused, not entered twice
  EXPECT_EQ(EBUSY, errno);
  on_other_thread([&] {
    errno = 77;
    EXPECT_EQ(0, vumo_lock_trylock(lock));
    EXPECT_EQ(77, errno);
  });
  vumo_lock_unlock(lock);
  vumo_lock_destroy(lock);
}

TEST(Lock, ExcludesUnderContention) {
  vumo_lock_t lock = vumo_lock_create(0);
  int counter = 0;  // guarded by lock
  std::thread ts[4];
  for (auto& t : ts)
    t = std::thread([&] {
      for (int i = 0; i < 20000; ++i) {
        vumo_lock_lock(lock);
        int c = counter;
        counter = c + 1;
        vumo_lock_unlock(lock);
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(80000, counter);
  vumo_lock_destroy(lock);
}

TEST(LockDeathTest, MisuseIsCaught) {
  vumo_lock_t lock = vumo_lock_create(0);
  EXPECT_DEATH(
      {
        vumo_set_vlog_func(vumo_test::stderr_sink);
        vumo_lock_lock(lock);
        vumo_lock_lock(lock);  // the holder again
      },
      testing::HasSubstr("BUG("));
  EXPECT_DEATH(
      {
        vumo_set_vlog_func(vumo_test::stderr_sink);
        vumo_lock_lock(lock);
        std::thread([&] { vumo_lock_unlock(lock); }).join();  // not the holder
      },
      testing::HasSubstr("BUG("));
  vumo_lock_destroy(lock);
}

class Cond : public testing::Test {
 protected:
  void SetUp() override {
    lock_ = vumo_lock_create(0);
    cond_ = vumo_cond_create();
    ASSERT_NE(nullptr, lock_);
    ASSERT_NE(nullptr, cond_);
  }
  void TearDown() override {
    vumo_cond_destroy(cond_);
    vumo_lock_destroy(lock_);
  }
  vumo_lock_t lock_ = nullptr;
  vumo_cond_t cond_ = nullptr;
};

// A wait lasts its whole time, however often the system's wait returns early; a signal or
// broadcast given while nobody waits is not kept for a later waiter.
TEST_F(Cond, TimedWaitTimesOut) {
  vumo_cond_signal(cond_);
  vumo_cond_broadcast(cond_);
  vumo_lock_lock(lock_);
  for (int32_t ms : {0, 1, 30, 100}) {
    SCOPED_TRACE(ms);
    vumo_ts_t t0 = vumo_tick_now();
    EXPECT_EQ(0, vumo_cond_timedwait(cond_, lock_, ms));
    // The system timer's resolution may end a wait up to one of its ticks early.
    EXPECT_GE(vumo_tick_now() - t0 + 16, static_cast<vumo_ts_t>(ms));
  }
  vumo_lock_unlock(lock_);
}

TEST_F(Cond, TimedWaitIsWoken) {
  bool ready = false;  // guarded by lock_
  std::thread t([&] {
    vumo_lock_lock(lock_);
    ready = true;
    vumo_lock_unlock(lock_);
    vumo_cond_signal(cond_);  // without the lock: allowed
  });
  vumo_lock_lock(lock_);
  int woken = 1;
  while (!ready && woken) woken = vumo_cond_timedwait(cond_, lock_, 20000);
  EXPECT_TRUE(ready);
  vumo_lock_unlock(lock_);
  t.join();

  // A negative time waits without limit and reports the wake-up.
  ready = false;
  std::thread u([&] {
    vumo_lock_lock(lock_);
    ready = true;
    vumo_cond_broadcast(cond_);
    vumo_lock_unlock(lock_);
  });
  vumo_lock_lock(lock_);
  while (!ready) EXPECT_EQ(1, vumo_cond_timedwait(cond_, lock_, -1));
  vumo_lock_unlock(lock_);
  u.join();
}

// Three waiters: a signal wakes one of them, a broadcast the rest.
TEST_F(Cond, SignalWakesOneBroadcastWakesAll) {
  int waiting = 0, tokens = 0, woken = 0;  // guarded by lock_
  vumo_test::Event second_woken;
  std::thread ts[3];
  for (auto& t : ts)
    t = std::thread([&] {
      vumo_lock_lock(lock_);
      ++waiting;
      while (tokens == 0) vumo_cond_wait(cond_, lock_);
      --tokens;
      if (++woken == 2) second_woken.set();
      vumo_lock_unlock(lock_);
    });
  auto wait_until = [&](auto pred) {
    return vumo_test::eventually([&] {
      vumo_lock_lock(lock_);
      bool done = pred();
      vumo_lock_unlock(lock_);
      return done;
    });
  };
  // Once a waiter has counted itself under the lock it is listed before any later signal
  // can look: the wait lists it before the lock is free for anyone else's signal.
  ASSERT_TRUE(wait_until([&] { return waiting == 3; }));

  vumo_lock_lock(lock_);
  tokens = 1;
  vumo_cond_signal(cond_);
  vumo_lock_unlock(lock_);
  ASSERT_TRUE(wait_until([&] { return woken == 1; }));
  second_woken.wait(vumo_test::kQuiet);  // a second waiter woken by the signal ends the watch
  vumo_lock_lock(lock_);
  EXPECT_EQ(1, woken);
  tokens = 2;
  vumo_cond_broadcast(cond_);
  vumo_lock_unlock(lock_);
  ASSERT_TRUE(wait_until([&] { return woken == 3; }));
  for (auto& t : ts) t.join();
}

// A signal or a broadcast goes to the threads waiting when it is given: one that starts
// waiting afterwards is not woken by it, while those waiting before all are in the end.
TEST_F(Cond, WakesOnlyThoseAlreadyWaiting) {
  for (bool broadcast : {false, true}) {
    SCOPED_TRACE(broadcast);
    int listed = 0;  // guarded by lock_
    std::atomic<int> results[2] = {{-1}, {-1}};
    std::thread early[2];
    for (int i = 0; i < 2; ++i)
      early[i] = std::thread([&, i] {
        vumo_lock_lock(lock_);
        ++listed;  // listed by the wait below before anyone else can take the lock
        results[i] = vumo_cond_timedwait(cond_, lock_, vumo_test::kBound);
        vumo_lock_unlock(lock_);
      });
    ASSERT_TRUE(vumo_test::eventually([&] {
      vumo_lock_lock(lock_);
      bool both = listed == 2;
      vumo_lock_unlock(lock_);
      return both;
    }));
    if (broadcast)
      vumo_cond_broadcast(cond_);
    else
      vumo_cond_signal(cond_);
    vumo_lock_lock(lock_);
    EXPECT_EQ(0, vumo_cond_timedwait(cond_, lock_, vumo_test::kQuiet));  // came too late
    vumo_lock_unlock(lock_);
    ASSERT_TRUE(vumo_test::eventually([&] { return results[0] == 1 || results[1] == 1; }));
    if (!broadcast) {
      // The other early waiter still waits, until it is woken in its turn.
      EXPECT_EQ(0, results[0] + results[1]);  // one woken (1), one still waiting (-1)
      vumo_cond_signal(cond_);
    }
    for (auto& t : early) t.join();
    EXPECT_EQ(1, results[0]);
    EXPECT_EQ(1, results[1]);
  }
}

// Waiters and wakers handing turns and tokens back and forth many times: every wait that
// has something to wait for is woken (a lost wake-up would leave a wait to run out its
// bound), with signals given both under the lock and after it.
TEST_F(Cond, ManyHandoffsLoseNoWakeUp) {
  constexpr int kTurns = 3000;
  int turn = 0;  // guarded by lock_: even for the first thread, odd for the second
  std::atomic<int> timeouts{0};
  auto player = [&](int parity, bool signal_under_lock) {
    for (int i = 0; i < kTurns; ++i) {
      vumo_lock_lock(lock_);
      while (turn % 2 != parity)
        if (!vumo_cond_timedwait(cond_, lock_, vumo_test::kBound)) ++timeouts;
      ++turn;
      if (signal_under_lock) vumo_cond_signal(cond_);
      vumo_lock_unlock(lock_);
      if (!signal_under_lock) vumo_cond_signal(cond_);
    }
  };
  std::thread a(player, 0, true), b(player, 1, false);
  a.join();
  b.join();
  EXPECT_EQ(2 * kTurns, turn);
  EXPECT_EQ(0, timeouts.load());

  // Producers signal one waiter per token; consumers take every token they find.
  constexpr int kTokens = 4000, kConsumers = 3, kProducers = 2;
  int tokens = 0, taken = 0;  // guarded by lock_
  std::thread consumers[kConsumers], producers[kProducers];
  for (auto& t : consumers)
    t = std::thread([&] {
      vumo_lock_lock(lock_);
      while (taken < kTokens) {
        if (tokens > 0) {
          --tokens;
          if (++taken == kTokens) vumo_cond_broadcast(cond_);  // the others stop waiting
          continue;
        }
        if (!vumo_cond_timedwait(cond_, lock_, vumo_test::kBound)) ++timeouts;
      }
      vumo_lock_unlock(lock_);
    });
  for (int p = 0; p < kProducers; ++p)
    producers[p] = std::thread([&, p] {
      for (int i = 0; i < kTokens / kProducers; ++i) {
        vumo_lock_lock(lock_);
        ++tokens;
        if (p == 0) vumo_cond_signal(cond_);
        vumo_lock_unlock(lock_);
        if (p == 1) vumo_cond_signal(cond_);
      }
    });
  for (auto& t : producers) t.join();
  for (auto& t : consumers) t.join();
  EXPECT_EQ(kTokens, taken);
  EXPECT_EQ(0, tokens);
  EXPECT_EQ(0, timeouts.load());
}

TEST_F(Cond, DestroyWaitsForTheLastWaiter) {
  vumo_cond_t cond = vumo_cond_create();
  vumo_test::Event locked;
  bool go = false;  // guarded by lock_
  std::thread t([&] {
    vumo_lock_lock(lock_);
    locked.set();
    while (!go) vumo_cond_wait(cond, lock_);
    vumo_lock_unlock(lock_);
    vumo_msleep(50);  // keeps nothing listed: it already left
  });
  ASSERT_TRUE(locked.wait());
  std::thread waker([&] {
    // Signal once the destroy below waits for the listed waiter. Nothing tells when it
    // does; the test holds either way, this makes it test a destroy that waits.
    vumo_msleep(100);
    vumo_lock_lock(lock_);
    go = true;
    vumo_cond_signal(cond);
    vumo_lock_unlock(lock_);
  });
  vumo_lock_lock(lock_);  // the waiter is listed once it gave the lock back
  vumo_lock_unlock(lock_);
  vumo_cond_destroy(cond);  // returns only after the waiter has left the list
  vumo_lock_lock(lock_);
  EXPECT_TRUE(go);
  vumo_lock_unlock(lock_);
  waker.join();
  t.join();
}

TEST(Sleep, ZeroReturnsAndShortSleepsSleep) {
  vumo_usleep(0);
  vumo_usleep(1000);
  vumo_msleep(0);
  vumo_msleep(1);
}

}  // namespace
