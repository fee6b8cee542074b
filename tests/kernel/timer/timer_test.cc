// Timers: order of equal expiries, drift of periodic timers, scheduling errors and states,
// kills from anywhere, argument limits of the forwarded creators, deletion at teardown.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "support/queue.h"
#include "support/wait.h"
#include "vumo.h"

namespace {

using vumo_test::eventually;
using vumo_test::kBound;
using vumo_test::kQuiet;
using vumo_test::on_queue;

// What timer functions and destructors saw.
struct Log {
  std::mutex m;
  std::vector<uintptr_t> tags;  // argv[0] of each firing
  std::vector<vumo_ts_t> nows;  // *now of each firing
  std::atomic<int> dtors{0};
  std::atomic<DWORD> dtor_tid{0};
  HANDLE fired = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  size_t signal_at = 1;  // pulse `fired` once this many firings are in

  ~Log() { CloseHandle(fired); }
  size_t count() {
    std::lock_guard<std::mutex> g(m);
    return tags.size();
  }
  // True once n firings are in, false if they are not within ms.
  bool wait_for(size_t n, DWORD ms = kBound) {
    for (;;) {
      {
        std::lock_guard<std::mutex> g(m);
        if (tags.size() >= n) return true;
        signal_at = n;
      }
      if (WaitForSingleObject(fired, ms) != WAIT_OBJECT_0) return count() >= n;
    }
  }
};

// argv[0] is the Log, argv[1] a tag.
void __cdecl record(vumo_timer_t, const vumo_ts_t* now, uintptr_t, uintptr_t argv[]) {
  auto* log = reinterpret_cast<Log*>(argv[0]);
  std::lock_guard<std::mutex> g(log->m);
  log->tags.push_back(argv[1]);
  log->nows.push_back(*now);
  if (log->tags.size() >= log->signal_at) SetEvent(log->fired);
}

void __cdecl count_dtor(uintptr_t, uintptr_t argv[]) {
  auto* log = reinterpret_cast<Log*>(argv[0]);
  log->dtor_tid = GetCurrentThreadId();
  ++log->dtors;
}

uintptr_t w(const void* p) { return reinterpret_cast<uintptr_t>(p); }

class Timers : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(-1, q_); }
  vumo_test::Queue queue_{0, 1000, "timers"};
  const vumo_mpq_t q_ = queue_.id();
};

TEST_F(Timers, EqualExpiriesFireInTheOrderSetInOneRun) {
  Log log;
  on_queue(q_, [&] {
    vumo_ts_t at = vumo_tick_now() + 50;
    for (uintptr_t i = 0; i < 5; ++i)
      ASSERT_NE(-1, vumo_mpq_set_oneshot_timer(at, record, count_dtor, 2, w(&log), i));
  });
  ASSERT_TRUE(log.wait_for(5));
  std::lock_guard<std::mutex> g(log.m);
  EXPECT_EQ((std::vector<uintptr_t>{0, 1, 2, 3, 4}), log.tags);
  EXPECT_TRUE(
      std::all_of(log.nows.begin(), log.nows.end(), [&](vumo_ts_t n) { return n == log.nows[0]; }));
}

// A 100 ms timer whose function takes 30 ms: re-armed when it fires, before its function,
// so firings are 100 ms apart plus the loop's lateness, never 130.
void __cdecl slow_record(vumo_timer_t t, const vumo_ts_t* now, uintptr_t argc, uintptr_t argv[]) {
  record(t, now, argc, argv);
  Sleep(30);  // the time it takes is the point: nothing else can stand in
}

TEST_F(Timers, PeriodicTimerIsRearmedBeforeItsFunctionRuns) {
  Log log;
  vumo_timer_t id = -1;
  on_queue(q_, [&] { id = vumo_mpq_set_timer(100, slow_record, nullptr, 2, w(&log), VUMO_W(0)); });
  ASSERT_NE(-1, id);
  ASSERT_TRUE(log.wait_for(8));
  ASSERT_EQ(0, vumo_mpq_kill_timer(id));
  std::lock_guard<std::mutex> g(log.m);
  vumo_ts_t shortest = ~vumo_ts_t{0};
  for (size_t i = 1; i < log.nows.size(); ++i) {
    vumo_ts_t gap = log.nows[i] - log.nows[i - 1];
    EXPECT_GE(gap, 100u) << i;  // never early
    shortest = std::min(shortest, gap);
  }
  EXPECT_LT(shortest, 130u);
}

TEST_F(Timers, BlockedQueueFiresOnceNotOncePerMissedPeriod) {
  Log log;
  vumo_timer_t id = -1;
  vumo_ts_t start = 0;
  on_queue(q_, [&] {
    start = vumo_tick_now();
    id = vumo_mpq_set_timer(100, record, nullptr, 2, w(&log), VUMO_W(0));
    // Runs in the next batch, before the timer is due: the queue is then busy for 1 s, the
    // time that must pass while periods are missed.
    vumo_mpq_queue(
        q_, -1, -1, "block",
        [](const vumo_ts_t*, vumo_refobj_t, uintptr_t, uintptr_t*) { Sleep(1000); }, 0);
  });
  ASSERT_NE(-1, id);
  ASSERT_TRUE(log.wait_for(3));
  ASSERT_EQ(0, vumo_mpq_kill_timer(id));
  std::lock_guard<std::mutex> g(log.m);
  EXPECT_GE(log.nows[0], start + 1000);
  EXPECT_GE(log.nows[1], log.nows[0] + 100);  // one firing for the whole block, then a period
  EXPECT_GE(log.nows[2], log.nows[1] + 100);
}

TEST_F(Timers, ScheduleStatesAndErrors) {
  Log log;
  on_queue(q_, [&] {
    errno = 0;
    EXPECT_EQ(-1, vumo_mpq_set_oneshot_timer(0, record, nullptr, 2, w(&log), VUMO_W(0)));
    EXPECT_EQ(EINVAL, errno);
  });
  vumo_timer_t id = -1;
  int active = -1;
  // An expiry in the past fires at the queue's next turn.
  on_queue(q_, [&] {
    id = vumo_mpq_set_oneshot_timer(1, record, count_dtor, 2, w(&log), VUMO_W(7));
    EXPECT_EQ(0, vumo_mpq_timer_active(id, &active));
    EXPECT_EQ(1, active);
  });
  ASSERT_TRUE(log.wait_for(1));
  EXPECT_EQ(0, vumo_mpq_timer_active(id, &active));
  EXPECT_EQ(0, active);  // a fired one-shot timer stays, unscheduled
  int interval = 0;
  EXPECT_EQ(0, vumo_mpq_timer_interval(id, &interval));
  EXPECT_EQ(-1, interval);

  errno = 0;
  EXPECT_EQ(-1, vumo_mpq_resched_timer(id, -1));  // neither interval is one
  EXPECT_EQ(EINVAL, errno);
  errno = 0;
  EXPECT_EQ(-1, vumo_mpq_resched_oneshot_timer(id, 0));
  EXPECT_EQ(EINVAL, errno);

  EXPECT_EQ(0, vumo_mpq_resched_oneshot_timer(id, vumo_tick_now() + 60000));
  EXPECT_EQ(0, vumo_mpq_timer_active(id, &active));
  EXPECT_EQ(1, active);
  EXPECT_EQ(0, vumo_mpq_cancel_timer(id));
  EXPECT_EQ(0, vumo_mpq_timer_active(id, &active));
  EXPECT_EQ(0, active);
  EXPECT_EQ(0, vumo_mpq_cancel_timer(id));  // cancelling an unscheduled timer is fine

  // An interval turns it periodic.
  EXPECT_EQ(0, vumo_mpq_resched_timer(id, 50));
  EXPECT_EQ(0, vumo_mpq_timer_interval(id, &interval));
  EXPECT_EQ(50, interval);
  EXPECT_EQ(0, vumo_mpq_timer_active(id, nullptr));
  ASSERT_TRUE(log.wait_for(3));
  EXPECT_EQ(0, vumo_mpq_timer_active(id, &active));
  EXPECT_EQ(1, active);                          // still scheduled after firing
  EXPECT_EQ(0, vumo_mpq_resched_timer(id, -1));  // its own interval now

  uintptr_t arg = 0;
  EXPECT_EQ(0, vumo_mpq_timer_arg(id, 1, &arg));
  EXPECT_EQ(7u, arg);
  EXPECT_EQ(0, vumo_mpq_timer_arg(id, 0, nullptr));
  errno = 0;
  EXPECT_EQ(-1, vumo_mpq_timer_arg(id, 2, &arg));
  EXPECT_EQ(EINVAL, errno);

  EXPECT_EQ(0, vumo_mpq_kill_timer(id));
  EXPECT_EQ(1, log.dtors.load());
  EXPECT_EQ(GetCurrentThreadId(), log.dtor_tid.load());  // the killer's thread
  for (vumo_timer_t gone : {id, vumo_timer_t{-1}, vumo_timer_t{0x12345}}) {
    SCOPED_TRACE(gone);
    struct Op {
      const char* name;
      int (*op)(vumo_timer_t);
    } const ops[] = {
        {"kill", vumo_mpq_kill_timer},
        {"cancel", vumo_mpq_cancel_timer},
        {"resched", [](vumo_timer_t t) { return vumo_mpq_resched_timer(t, 10); }},
        {"resched_oneshot", [](vumo_timer_t t) { return vumo_mpq_resched_oneshot_timer(t, 5); }},
        {"active", [](vumo_timer_t t) { return vumo_mpq_timer_active(t, nullptr); }},
        {"arg", [](vumo_timer_t t) { return vumo_mpq_timer_arg(t, 0, nullptr); }},
        {"interval", [](vumo_timer_t t) { return vumo_mpq_timer_interval(t, nullptr); }},
    };
    for (const Op& o : ops) {
      SCOPED_TRACE(o.name);
      errno = 0;
      EXPECT_EQ(-1, o.op(gone));
      EXPECT_EQ(ENOENT, errno);
    }
  }
}

TEST_F(Timers, CreatorsCheckTheirArguments) {
  Log log;
  struct Row {
    const char* name;
    std::function<vumo_timer_t()> make;
    int err;
  };
  const vumo_mpq_t q = q_;
  const vumo_ts_t later = vumo_tick_now() + 60000;
  const std::vector<Row> rows = {
      {"create interval<0", [] { return vumo_mpq_create_timer(-1, record, nullptr, 0); }, EINVAL},
      {"create f null", [] { return vumo_mpq_create_timer(10, nullptr, nullptr, 0); }, EINVAL},
      {"oneshot f null", [] { return vumo_mpq_create_oneshot_timer(nullptr, nullptr, 0); }, EINVAL},
      {"set interval<0", [] { return vumo_mpq_set_timer(-5, record, nullptr, 0); }, EINVAL},
      {"on_q bad qid", [] { return vumo_mpq_create_timer_on_q(-1, 10, record, nullptr, 0); },
       EINVAL},
      {"on_q interval<0", [q] { return vumo_mpq_set_timer_on_q(q, -1, record, nullptr, 0); },
       EINVAL},
      {"on_q expire 0", [q] { return vumo_mpq_set_oneshot_timer_on_q(q, 0, record, nullptr, 0); },
       EINVAL},
      {"oneshot on_q bad qid",
       [later] { return vumo_mpq_set_oneshot_timer_on_q(0x7FFF, later, record, nullptr, 0); },
       EINVAL},
  };
  on_queue(q_, [&] {
    for (const Row& r : rows) {
      SCOPED_TRACE(r.name);
      errno = 0;
      EXPECT_EQ(-1, r.make());
      EXPECT_EQ(r.err, errno);
    }
  });
}

// The largest word counts each creator takes, and one more. The forwarded creators carry
// their own words in the same call, so they take fewer.
template <class Make>
void expect_word_limit(const char* name, unsigned most, Make make) {
  SCOPED_TRACE(name);
  uintptr_t v[65];
  for (unsigned i = 0; i < 65; ++i) v[i] = 1000 + i;
  errno = 0;
  EXPECT_EQ(-1, make(most + 1, v));
  EXPECT_EQ(E2BIG, errno);
  vumo_timer_t id = make(most, v);
  ASSERT_NE(-1, id);
  uintptr_t last = 0;
  EXPECT_EQ(0, vumo_mpq_timer_arg(id, most - 1, &last));
  EXPECT_EQ(1000u + most - 1, last);
  EXPECT_EQ(-1, vumo_mpq_timer_arg(id, most, &last));
  EXPECT_EQ(0, vumo_mpq_kill_timer(id));
}

// Passes n of the words in v to a variadic creator (argument lists past n are ignored).
#define WORDS64(v)                                                                               \
  v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9], v[10], v[11], v[12], v[13], v[14], \
      v[15], v[16], v[17], v[18], v[19], v[20], v[21], v[22], v[23], v[24], v[25], v[26], v[27], \
      v[28], v[29], v[30], v[31], v[32], v[33], v[34], v[35], v[36], v[37], v[38], v[39], v[40], \
      v[41], v[42], v[43], v[44], v[45], v[46], v[47], v[48], v[49], v[50], v[51], v[52], v[53], \
      v[54], v[55], v[56], v[57], v[58], v[59], v[60], v[61], v[62], v[63], v[64]

TEST_F(Timers, WordLimits) {
  const vumo_mpq_t q = q_;
  const vumo_ts_t later = vumo_tick_now() + 60000;
  // From another thread: the forwarded forms.
  expect_word_limit("create_timer_on_q", 60, [q](unsigned n, uintptr_t* v) {
    return vumo_mpq_create_timer_on_q(q, 10, record, nullptr, n, WORDS64(v));
  });
  expect_word_limit("create_oneshot_timer_on_q", 60, [q](unsigned n, uintptr_t* v) {
    return vumo_mpq_create_oneshot_timer_on_q(q, record, nullptr, n, WORDS64(v));
  });
  expect_word_limit("set_timer_on_q", 59, [q](unsigned n, uintptr_t* v) {
    return vumo_mpq_set_timer_on_q(q, 60000, record, nullptr, n, WORDS64(v));
  });
  expect_word_limit("set_oneshot_timer_on_q", 59, [q, later](unsigned n, uintptr_t* v) {
    return vumo_mpq_set_oneshot_timer_on_q(q, later, record, nullptr, n, WORDS64(v));
  });
  on_queue(q_, [&] {
    expect_word_limit("create_timer", 64, [](unsigned n, uintptr_t* v) {
      return vumo_mpq_create_timer(10, record, nullptr, n, WORDS64(v));
    });
    expect_word_limit("set_oneshot_timer", 64, [later](unsigned n, uintptr_t* v) {
      return vumo_mpq_set_oneshot_timer(later, record, nullptr, n, WORDS64(v));
    });
    // On the queue's own thread, the forwarded forms run in place, with the same limits.
    expect_word_limit("set_timer_on_q in place", 59, [](unsigned n, uintptr_t* v) {
      return vumo_mpq_set_timer_on_q(VUMO_MPQ_THIS, 60000, record, nullptr, n, WORDS64(v));
    });
  });
}

TEST_F(Timers, KillFromAnotherThreadRunsTheDestructorThereBeforeReturning) {
  Log log;
  const vumo_timer_t id = vumo_mpq_set_timer_on_q(q_, 5, record, count_dtor, 2, w(&log), VUMO_W(0));
  ASSERT_NE(-1, id);
  ASSERT_TRUE(log.wait_for(2));
  DWORD killer = 0;
  std::thread t([&] {
    killer = GetCurrentThreadId();
    EXPECT_EQ(0, vumo_mpq_kill_timer(id));
    EXPECT_EQ(1, log.dtors.load());  // before the kill returned
    errno = 0;
    EXPECT_EQ(-1, vumo_mpq_kill_timer(id));
    EXPECT_EQ(ENOENT, errno);
  });
  t.join();
  EXPECT_EQ(killer, log.dtor_tid.load());
  size_t seen = log.count();
  log.wait_for(seen + 1, kQuiet);  // a few loop turns: a firing of the killed timer ends it
  on_queue(q_, [] {});
  EXPECT_EQ(seen, log.count());
}

// Waits, within a bound, until n calls are queued to q.
bool queued_reaches(vumo_mpq_t q, int n) {
  return eventually([=] { return vumo_mpq_queued_count(q) >= n; });
}

// Requests from two threads reach a busy owner: a kill, then a reschedule and a cancel of the
// same timer. They run in that order once the owner is free; the later two find the timer
// gone and must leave it alone.
TEST_F(Timers, RequestsAfterAKillFindTheTimerGone) {
  Log log;
  const vumo_timer_t id =
      vumo_mpq_set_timer_on_q(q_, 60000, record, count_dtor, 2, w(&log), VUMO_W(0));
  ASSERT_NE(-1, id);
  HANDLE release = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  uintptr_t hold[] = {w(release)};
  ASSERT_EQ(0, vumo_mpq_queue_argv(
                   q_, -1, -1, "hold",
                   [](const vumo_ts_t*, vumo_refobj_t, uintptr_t, uintptr_t* a) {
                     WaitForSingleObject(reinterpret_cast<HANDLE>(a[0]), kBound);
                   },
                   1, hold));
  int kill = -2, resched = -2, resched_errno = 0, cancel = -2, cancel_errno = 0;
  std::thread killer([&] { kill = vumo_mpq_kill_timer(id); });
  ASSERT_TRUE(queued_reaches(q_, 2));
  std::thread rescheduler([&] {
    resched = vumo_mpq_resched_timer(id, 1);
    resched_errno = errno;
  });
  ASSERT_TRUE(queued_reaches(q_, 3));
  std::thread canceller([&] {
    cancel = vumo_mpq_cancel_timer(id);
    cancel_errno = errno;
  });
  ASSERT_TRUE(queued_reaches(q_, 4));
  SetEvent(release);
  killer.join();
  rescheduler.join();
  canceller.join();
  CloseHandle(release);
  EXPECT_EQ(0, kill);
  EXPECT_EQ(-1, resched);
  EXPECT_EQ(ENOENT, resched_errno);
  EXPECT_EQ(-1, cancel);
  EXPECT_EQ(ENOENT, cancel_errno);
  EXPECT_EQ(1, log.dtors.load());
  log.wait_for(1, kQuiet);  // a timer put back would fire, from freed memory, and end it
  on_queue(q_, [] {});
  EXPECT_EQ(0u, log.count());
}

// Kills its own timer; the destructor must wait until the function has returned.
struct SelfKill {
  Log log;
  std::atomic<int> dtors_seen_inside{-1};
  std::atomic<int> kill_result{-2};
};

void __cdecl kill_self(vumo_timer_t self, const vumo_ts_t* now, uintptr_t argc, uintptr_t argv[]) {
  auto* s = reinterpret_cast<SelfKill*>(argv[2]);
  s->kill_result = vumo_mpq_kill_timer(self);
  s->dtors_seen_inside = s->log.dtors.load();
  EXPECT_EQ(s, reinterpret_cast<SelfKill*>(argv[2]));  // its words are still there
  record(self, now, argc, argv);
}

TEST_F(Timers, TimerFunctionKillsItsOwnTimer) {
  SelfKill s;
  on_queue(q_, [&] {
    vumo_ts_t at = vumo_tick_now() + 30;
    ASSERT_NE(
        -1, vumo_mpq_set_oneshot_timer(at, kill_self, count_dtor, 3, w(&s.log), VUMO_W(1), w(&s)));
    // Due at the same tick, after it: fires in the same run.
    ASSERT_NE(-1, vumo_mpq_set_oneshot_timer(at, record, nullptr, 2, w(&s.log), VUMO_W(2)));
  });
  ASSERT_TRUE(s.log.wait_for(2));
  on_queue(q_, [] {});
  EXPECT_EQ(0, s.kill_result.load());
  EXPECT_EQ(0, s.dtors_seen_inside.load());
  EXPECT_EQ(1, s.log.dtors.load());
  std::lock_guard<std::mutex> g(s.log.m);
  EXPECT_EQ((std::vector<uintptr_t>{1, 2}), s.log.tags);  // the run went on
  EXPECT_EQ(s.log.nows[0], s.log.nows[1]);
}

TEST(TimersTeardown, QueueEndDeletesItsTimersWithoutFiringThem) {
  Log log;
  vumo_mpq_t q = vumo_mpq_create(VUMO_THRD_PRI_DEFAULT, 100, "ending", nullptr, nullptr, nullptr);
  ASSERT_NE(-1, q);
  std::vector<vumo_timer_t> ids;
  on_queue(q, [&] {
    ids.push_back(vumo_mpq_set_timer(60000, record, count_dtor, 2, w(&log), VUMO_W(0)));
    ids.push_back(vumo_mpq_create_oneshot_timer(record, count_dtor, 2, w(&log), VUMO_W(1)));
    ids.push_back(vumo_mpq_create_timer(5, record, count_dtor, 2, w(&log), VUMO_W(2)));
  });
  ids.push_back(vumo_mpq_set_oneshot_timer_on_q(q, vumo_tick_now() + 60000, record, count_dtor, 2,
                                                w(&log), VUMO_W(3)));
  for (vumo_timer_t id : ids) EXPECT_NE(-1, id);
  ASSERT_EQ(0, vumo_mpq_destroy_wait(q));
  EXPECT_EQ(4, log.dtors.load());
  EXPECT_EQ(0u, log.count());
  for (vumo_timer_t id : ids) {
    errno = 0;
    EXPECT_EQ(-1, vumo_mpq_timer_active(id, nullptr));
    EXPECT_EQ(ENOENT, errno);
  }
}

}  // namespace

namespace {

// A reschedule that keeps the timer's interval and a one-shot reschedule, queued to a busy
// owner in both orders. Keeping the interval of a timer that has turned one-shot is the
// caller's mistake whether the caller could see it coming or not: EINVAL, the timer left as
// the one-shot request made it.
TEST_F(Timers, KeepingTheIntervalAfterAOneShotRescheduleIsRefused) {
  struct Row {
    const char* name;
    bool oneshot_first;
    int keep_result, keep_errno;
  } const rows[] = {{"one-shot first", true, -1, EINVAL}, {"keep first", false, 0, 0}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Log log;
    const vumo_timer_t id =
        vumo_mpq_set_timer_on_q(q_, 60000, record, count_dtor, 2, w(&log), VUMO_W(0));
    ASSERT_NE(-1, id);
    vumo_test::Event release;
    uintptr_t hold[] = {release.word()};
    ASSERT_EQ(0, vumo_mpq_queue_argv(
                     q_, -1, -1, "hold",
                     [](const vumo_ts_t*, vumo_refobj_t, uintptr_t, uintptr_t* a) {
                       WaitForSingleObject(reinterpret_cast<HANDLE>(a[0]), vumo_test::kBound);
                     },
                     1, hold));
    const vumo_ts_t at = vumo_tick_now() + 50000;
    int oneshot = -2, oneshot_errno = 0, keep = -2, keep_errno = 0;
    auto oneshot_request = [&] {
      errno = 0;
      oneshot = vumo_mpq_resched_oneshot_timer(id, at);
      oneshot_errno = errno;
    };
    auto keep_request = [&] {
      errno = 0;
      keep = vumo_mpq_resched_timer(id, -1);
      keep_errno = errno;
    };
    // Each request is queued behind the hold before the next one starts.
    std::thread first(r.oneshot_first ? std::function<void()>(oneshot_request)
                                      : std::function<void()>(keep_request));
    ASSERT_TRUE(vumo_test::eventually([&] { return vumo_mpq_queued_count(q_) >= 2; }));
    std::thread second(r.oneshot_first ? std::function<void()>(keep_request)
                                       : std::function<void()>(oneshot_request));
    ASSERT_TRUE(vumo_test::eventually([&] { return vumo_mpq_queued_count(q_) >= 3; }));
    release.set();
    first.join();
    second.join();
    EXPECT_EQ(0, oneshot) << oneshot_errno;
    EXPECT_EQ(r.keep_result, keep);
    EXPECT_EQ(r.keep_errno, keep_errno);
    int interval = 0, active = 0;
    EXPECT_EQ(0, vumo_mpq_timer_interval(id, &interval));
    EXPECT_EQ(-1, interval);
    EXPECT_EQ(0, vumo_mpq_timer_active(id, &active));
    EXPECT_EQ(1, active);
    EXPECT_EQ(0, vumo_mpq_kill_timer(id));
    EXPECT_EQ(0u, log.count());
  }
}

}  // namespace
