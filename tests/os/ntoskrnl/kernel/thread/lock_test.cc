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

TEST_F(Cond, TimedWaitTimesOut) {
  vumo_lock_lock(lock_);
  EXPECT_EQ(0, vumo_cond_timedwait(cond_, lock_, 0));
  EXPECT_EQ(0, vumo_cond_timedwait(cond_, lock_, 30));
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
