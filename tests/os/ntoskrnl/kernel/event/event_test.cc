// Events: pulse versus set, pending and doubled pulses, time-outs that still consume a
// pulse, single wake-ups, and destroying an event that a woken waiter is leaving.
#include "os/ntoskrnl/kernel/event/event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "os/ntoskrnl/win.h"
#include "tests/os/ntoskrnl/kernel/event/probe.h"
#include "vumo.h"

namespace vumo {
namespace {

constexpr int32_t kLongWaitMs = 20000;  // a bound no correct run comes near

using vumo_test::eventually;

// Threads blocked in a wait on the event.
int listed(vumo_event* ev) {
  LockGuard guard(&ev->cond.lock);
  int n = 0;
  for (os_wait_entry* e = ev->cond.waiters.next; e != &ev->cond.waiters; e = e->next) ++n;
  return n;
}

class Event : public testing::Test {
 protected:
  void SetUp() override { event_init(&ev_); }
  void TearDown() override { event_fini(&ev_); }

  // Starts `n` threads that each wait once (bounded) and record the result; returns once
  // all of them are blocked in the wait.
  void start_waiters(int n) {
    for (int i = 0; i < n; ++i)
      waiters_.emplace_back([this] {
        int r = vumo_event_timedwait(&ev_, kLongWaitMs);
        std::lock_guard<std::mutex> g(m_);
        results_.push_back(r);
        returned_.notify_all();
      });
    ASSERT_TRUE(eventually([&] { return listed(&ev_) == n; }));
  }

  // Waits until `n` waiters have returned, within a bound.
  bool returned(size_t n) {
    std::unique_lock<std::mutex> g(m_);
    return returned_.wait_for(g, std::chrono::seconds(20), [&] { return results_.size() >= n; });
  }

  void join() {
    for (auto& t : waiters_) t.join();
    waiters_.clear();
  }

  vumo_event ev_{};
  std::vector<std::thread> waiters_;
  std::mutex m_;
  std::condition_variable returned_;
  std::vector<int> results_;  // guarded by m_
};

TEST_F(Event, TimedWaitZeroReportsTheState) {
  EXPECT_EQ(0, vumo_event_timedwait(&ev_, 0));  // reset
  vumo_event_set(&ev_);
  EXPECT_EQ(1, vumo_event_timedwait(&ev_, 0));
  EXPECT_EQ(kEventSet, ev_.state);  // waiters never clear a set
  vumo_event_reset(&ev_);
  vumo_event_pulse(&ev_);
  EXPECT_EQ(1, vumo_event_timedwait(&ev_, 0));
  EXPECT_EQ(kEventReset, ev_.state);  // the pulse was consumed
}

TEST_F(Event, APulseWithNobodyWaitingStaysPendingForOneWaiter) {
  vumo_event_pulse(&ev_);
  vumo_event_wait(&ev_);  // returns at once, consuming it
  EXPECT_EQ(kEventReset, ev_.state);
  EXPECT_EQ(0, vumo_event_timedwait(&ev_, 30));  // the next one blocks
}

TEST_F(Event, ASecondPulseBeforeTheFirstIsConsumedDoesNothing) {
  vumo_event_pulse(&ev_);
  vumo_event_pulse(&ev_);
  EXPECT_EQ(1, vumo_event_timedwait(&ev_, 0));
  EXPECT_EQ(0, vumo_event_timedwait(&ev_, 30));
}

TEST_F(Event, SetLetsEveryoneThroughUntilReset) {
  vumo_event_set(&ev_);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(1, vumo_event_timedwait(&ev_, 0));
  vumo_event_wait(&ev_);
  vumo_event_reset(&ev_);
  EXPECT_EQ(0, vumo_event_timedwait(&ev_, 30));

  // Pulsing a set event turns it into one pending pulse.
  vumo_event_set(&ev_);
  vumo_event_pulse(&ev_);
  EXPECT_EQ(1, vumo_event_timedwait(&ev_, 0));
  EXPECT_EQ(0, vumo_event_timedwait(&ev_, 0));
}

TEST_F(Event, APulseWakesOneWaiterASetWakesAll) {
  start_waiters(2);
  vumo_event_pulse(&ev_);
  ASSERT_TRUE(returned(1));
  EXPECT_TRUE(eventually([&] { return listed(&ev_) == 1; }));  // the other still waits
  {
    LockGuard guard(&ev_.lock);
    EXPECT_EQ(kEventReset, ev_.state);
  }
  vumo_event_pulse(&ev_);
  ASSERT_TRUE(returned(2));
  join();

  start_waiters(3);
  vumo_event_set(&ev_);
  ASSERT_TRUE(returned(5));
  join();
  EXPECT_EQ(std::vector<int>({1, 1, 1, 1, 1}), results_);
  EXPECT_EQ(kEventSet, ev_.state);
}

// A wait is one wake-up: waiters woken by a set that was reset before they ran still return
// (and report the wake-up), which a set-and-reset relies on to release the waiters of that
// moment only.
TEST_F(Event, WaitersWokenByASetThatWasResetStillReturn) {
  start_waiters(2);
  vumo_event_set(&ev_);
  vumo_event_reset(&ev_);
  ASSERT_TRUE(returned(2));
  join();
  EXPECT_EQ(std::vector<int>({1, 1}), results_);
  EXPECT_EQ(0, vumo_event_timedwait(&ev_, 0));
}

// The waiter's time runs out, and a pulse arrives while it waits to take the event's lock
// back: it consumes the pulse and still reports the time-out.
TEST_F(Event, ATimedOutWaiterStillConsumesAPulse) {
  for (int attempt = 0;; ++attempt) {
    ASSERT_LT(attempt, 20) << "the waiter never waited for the lock";
    std::atomic<int> result{-1};
    std::thread waiter([&] { result = vumo_event_timedwait(&ev_, 50); });
    ASSERT_TRUE(eventually([&] { return listed(&ev_) == 1 || result != -1; }));
    os_lock_lock(&ev_.lock);  // the listed waiter gave it up
    // Once its time is out the waiter queues for the lock.
    ASSERT_TRUE(eventually([&] { return vumo_test::lock_contended(&ev_.lock) || result != -1; }));
    bool raced = result != -1;  // it had already left before we took the lock: try again
    // A pulse: its signal could reach only the wait that is already over.
    if (!raced) ev_.state = kEventPulsed;
    os_lock_unlock(&ev_.lock);
    waiter.join();
    if (raced) continue;
    EXPECT_EQ(0, result.load());
    EXPECT_EQ(kEventReset, ev_.state);  // consumed
    break;
  }
}

// Destroying an event right after setting it: the woken waiter still takes the event's lock
// back and reads the state, so the record must outlive that.
TEST(EventDestroy, WaitsForAWokenWaiterToLeave) {
  for (int i = 0; i < 50; ++i) {
    vumo_event_t ev = vumo_event_create();
    ASSERT_NE(nullptr, ev);
    std::atomic<int> result{-1};
    std::thread waiter([&] { result = vumo_event_timedwait(ev, kLongWaitMs); });
    ASSERT_TRUE(eventually([&] { return listed(ev) == 1; }));
    vumo_event_set(ev);
    vumo_event_destroy(ev);
    waiter.join();
    EXPECT_EQ(1, result.load());
  }
}

}  // namespace
}  // namespace vumo
