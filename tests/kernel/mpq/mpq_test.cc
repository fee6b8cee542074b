// Queues: creation and its errors, ids, flags, the end of a queue, adoption, the main queue.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support/queue.h"
#include "support/sink.h"
#include "support/wait.h"
#include "vumo.h"

namespace {

using vumo_test::Event;
using vumo_test::on_queue;

// What the callbacks of a queue saw, on the queue's own thread.
struct Probe {
  std::atomic<int> inits{0}, finis{0};
  std::atomic<DWORD> init_tid{0}, fini_tid{0};
  std::atomic<vumo_mpq_t> self{-1};
  std::atomic<void*> q_arg{nullptr};
  std::atomic<int> is_main{-1};
  int init_result = 0;
  int init_errno = 0;
  int (*in_init)(Probe*) = nullptr;  // more to do on the queue's thread
  std::atomic<int> in_init_result{0}, in_init_errno{0};
  Event ended;  // set by the fini
};

int __cdecl probe_init(void* arg) {
  auto* p = static_cast<Probe*>(arg);
  ++p->inits;
  p->init_tid = GetCurrentThreadId();
  p->self = vumo_mpq_this();
  p->q_arg = vumo_mpq_get_q_arg();
  p->is_main = vumo_mpq_is_main();
  if (p->in_init) {
    errno = 0;
    p->in_init_result = p->in_init(p);
    p->in_init_errno = errno;
  }
  if (p->init_result < 0) errno = p->init_errno;
  return p->init_result;
}

void __cdecl probe_fini(void* arg) {
  auto* p = static_cast<Probe*>(arg);
  ++p->finis;
  p->fini_tid = GetCurrentThreadId();
  p->ended.set();
}

vumo_mpq_t create(Probe* p, const char* name = "q", unsigned flags = 0) {
  return vumo_mpq_create_flags(flags, VUMO_THRD_PRI_DEFAULT, 100, name, probe_init, probe_fini, p);
}

// Every function that takes an id says EINVAL for one that does not resolve.
void expect_gone(vumo_mpq_t qid) {
  SCOPED_TRACE(qid);
  errno = 0;
  EXPECT_EQ(-1, vumo_mpq_destroy(qid));
  EXPECT_EQ(EINVAL, errno);
  errno = 0;
  EXPECT_EQ(-1, vumo_mpq_destroy_wait(qid));
  EXPECT_EQ(EINVAL, errno);
  errno = 0;
  EXPECT_EQ(-1, vumo_mpq_wait(qid));
  EXPECT_EQ(EINVAL, errno);
  errno = 0;
  EXPECT_EQ(-1, vumo_mpq_get_flags(qid));
  EXPECT_EQ(EINVAL, errno);
  errno = 0;
  EXPECT_EQ(-1, vumo_mpq_change_flags(qid, 0, 1));
  EXPECT_EQ(EINVAL, errno);
}

TEST(MpqCreate, RejectsArgumentsOutOfRange) {
  struct Row {
    unsigned flags;
    int priority, max_queued;
  } const rows[] = {{0, 0, 0},   {0, 0, 1000001},  {0, 6, 10},
                    {0, -1, 10}, {0x10000, 0, 10}, {VUMO_MPQ_F_UNLISTED, 0, 10}};
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.flags << ' ' << r.priority << ' ' << r.max_queued);
    Probe p;
    errno = 0;
    EXPECT_EQ(-1, vumo_mpq_create_flags(r.flags, r.priority, r.max_queued, "t", probe_init,
                                        probe_fini, &p));
    EXPECT_EQ(EINVAL, errno);
    EXPECT_EQ(0, p.inits.load());  // no thread ran
  }
}

TEST(MpqCreate, RunsInitAndFiniOnTheQueueThread) {
  struct Row {
    unsigned flags;
    int max_queued;
  } const rows[] = {{0, 1}, {0xFFFF, 1000000}, {VUMO_MPQ_F_IO, 10}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.flags);
    Probe p;
    vumo_mpq_t q = vumo_mpq_create_flags(r.flags, VUMO_THRD_PRI_HIGH, r.max_queued, "worker",
                                         probe_init, probe_fini, &p);
    ASSERT_NE(-1, q);
    EXPECT_EQ(0, q & 0x8000);
    EXPECT_EQ(1, p.inits.load());
    EXPECT_EQ(q, p.self.load());
    EXPECT_EQ(&p, p.q_arg.load());
    EXPECT_EQ(0, p.is_main.load());
    EXPECT_NE(GetCurrentThreadId(), p.init_tid.load());
    EXPECT_EQ(static_cast<int>(r.flags), vumo_mpq_get_flags(q));
    EXPECT_EQ(0, vumo_mpq_destroy_wait(q));
    EXPECT_EQ(1, p.finis.load());
    EXPECT_EQ(p.init_tid.load(), p.fini_tid.load());
    expect_gone(q);
  }
}

TEST(MpqCreate, FailingInitGivesItsErrnoAndNoId) {
  Probe p;
  p.init_result = -1;
  p.init_errno = EACCES;
  errno = 0;
  EXPECT_EQ(-1, create(&p));
  EXPECT_EQ(EACCES, errno);
  EXPECT_EQ(1, p.inits.load());
  EXPECT_EQ(1, p.finis.load());
  EXPECT_EQ(p.init_tid.load(), p.fini_tid.load());
  ASSERT_NE(-1, p.self.load());  // it had an id while init ran
  expect_gone(p.self.load());
}

TEST(MpqIds, OldIdsNeverResolveAgain) {
  Probe a;
  vumo_mpq_t first = create(&a);
  ASSERT_NE(-1, first);
  ASSERT_EQ(0, vumo_mpq_destroy_wait(first));
  for (int i = 0; i < 5; ++i) {
    Probe p;
    vumo_mpq_t q = create(&p);
    ASSERT_NE(-1, q);
    EXPECT_NE(first, q);
    expect_gone(first);
    ASSERT_EQ(0, vumo_mpq_destroy_wait(q));
  }
  for (vumo_mpq_t bad : {-1, -2, 0, 0x8000, 0x7FFF, 0x10000 | 0x8001}) expect_gone(bad);
}

// Calls sent from several threads to ids of queues that are created and end meanwhile, more
// of them at once than the table's static slots: an accepted call runs on the queue its id
// named, even when that queue ends right after, and runs once.
struct Deliveries {
  std::atomic<int> ran{0}, elsewhere{0};
};

void __cdecl note_delivery(const vumo_ts_t*, vumo_refobj_t, uintptr_t, uintptr_t* argv) {
  auto* d = reinterpret_cast<Deliveries*>(argv[1]);
  if (vumo_mpq_this() != static_cast<vumo_mpq_t>(argv[0])) ++d->elsewhere;
  ++d->ran;
}

TEST(MpqIds, CallsRacingEndsReachTheQueueNamed) {
  constexpr int kSenders = 4;
  constexpr int kRing = 64;
  constexpr int kQueues = 200;
  constexpr size_t kMostLive = 140;
  std::atomic<vumo_mpq_t> ring[kRing];
  for (auto& id : ring) id.store(-1);
  Deliveries d;
  std::atomic<int> accepted{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s)
    senders.emplace_back([&, s] {
      for (unsigned i = static_cast<unsigned>(s); !stop.load(std::memory_order_relaxed); i += 7) {
        vumo_mpq_t id = ring[i % kRing].load(std::memory_order_relaxed);
        if (vumo_mpq_queue(id, -1, -1, "delivery", note_delivery, 2, VUMO_W(id), VUMO_W(&d)) == 0)
          ++accepted;
        // Leaves the processor to the queues' starts and ends now and then.
        if (i % 64 == 0) SwitchToThread();
      }
    });

  std::vector<vumo_mpq_t> live;
  unsigned x = 1;
  for (int made = 0; made < kQueues; ++made) {
    vumo_mpq_t id = vumo_mpq_create(0, 1000, "target", nullptr, nullptr, nullptr);
    ASSERT_NE(-1, id);
    live.push_back(id);
    ring[made % kRing].store(id, std::memory_order_relaxed);
    // Past kMostLive every creation ends an older queue; below it, one in three.
    x = x * 1103515245 + 12345;
    if (live.size() > kMostLive || (made > static_cast<int>(kMostLive) && x % 3 == 0)) {
      size_t victim = (x >> 8) % live.size();
      ASSERT_EQ(0, vumo_mpq_destroy_wait(live[victim]));
      live[victim] = live.back();
      live.pop_back();
    }
  }
  for (vumo_mpq_t id : live) ASSERT_EQ(0, vumo_mpq_destroy_wait(id));
  stop = true;
  for (auto& t : senders) t.join();
  EXPECT_GT(accepted.load(), 0);
  EXPECT_EQ(accepted.load(), d.ran.load());
  EXPECT_EQ(0, d.elsewhere.load());
}

TEST(MpqFlags, ChangeAndGet) {
  Probe p;
  vumo_mpq_t q = create(&p, "flags", VUMO_MPQ_F_NO_TIMES);
  ASSERT_NE(-1, q);
  struct Row {
    int op;
    unsigned bits;
    unsigned after;
  } const rows[] = {
      {0, VUMO_MPQ_F_NONBLOCK, VUMO_MPQ_F_NO_TIMES | VUMO_MPQ_F_NONBLOCK},
      {2, VUMO_MPQ_F_NO_TIMES, VUMO_MPQ_F_NONBLOCK},
      {2, 0x100, VUMO_MPQ_F_NONBLOCK | 0x100},
      {1, 0x100, 0x100},
      {3, 0xFF, 0x100},  // an unknown op changes nothing and succeeds
      {-1, 0, 0x100},
      {1, 0, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.op);
    EXPECT_EQ(0, vumo_mpq_change_flags(q, r.op, r.bits));
    EXPECT_EQ(static_cast<int>(r.after), vumo_mpq_get_flags(q));
  }
  EXPECT_EQ(0, vumo_mpq_destroy_wait(q));
}

TEST(MpqEnd, OwnQueueIsBusyButMayBeDestroyed) {
  Probe p;
  p.in_init = [](Probe*) { return vumo_mpq_destroy_wait(vumo_mpq_this()); };
  vumo_mpq_t q = create(&p);
  ASSERT_NE(-1, q);
  EXPECT_EQ(-1, p.in_init_result.load());
  EXPECT_EQ(EBUSY, p.in_init_errno.load());
  EXPECT_EQ(0, vumo_mpq_destroy_wait(q));

  // Destroying one's own queue is allowed: its loop ends after the running iteration.
  Probe s;
  s.in_init = [](Probe*) { return vumo_mpq_destroy(vumo_mpq_this()); };
  vumo_mpq_t self_ending = create(&s);
  ASSERT_NE(-1, self_ending);
  EXPECT_EQ(0, s.in_init_result.load());
  int r = vumo_mpq_wait(self_ending);  // it may already be gone
  EXPECT_TRUE(r == 0 || errno == EINVAL);
  ASSERT_TRUE(s.ended.wait());
  EXPECT_EQ(1, s.finis.load());
  expect_gone(self_ending);
}

TEST(MpqEnd, ManyWaitersAllReturn) {
  Probe p;
  vumo_mpq_t q = create(&p);
  ASSERT_NE(-1, q);
  std::atomic<int> returned{0}, started{0};
  Event all_started;
  std::thread waiters[4];
  for (auto& t : waiters)
    t = std::thread([&] {
      if (++started == 4) all_started.set();
      int r = vumo_mpq_wait(q);
      if (r == 0 || errno == EINVAL) ++returned;  // EINVAL: ended before the wait began
    });
  ASSERT_TRUE(all_started.wait());
  // Let them get into their waits: nothing tells when a thread is inside one. The test
  // holds either way; this makes it test waiters that wait.
  Sleep(50);
  EXPECT_EQ(0, vumo_mpq_destroy_wait(q));
  for (auto& t : waiters) t.join();
  EXPECT_EQ(4, returned.load());
}

TEST(MpqEnd, ManyQueuesEndedConcurrently) {
  constexpr int kQueues = 24;
  Probe probes[kQueues];
  vumo_mpq_t ids[kQueues];
  for (int i = 0; i < kQueues; ++i) {
    ids[i] = create(&probes[i], "many", i % 2 ? VUMO_MPQ_F_IO : 0);
    ASSERT_NE(-1, ids[i]);
  }
  std::thread enders[kQueues];
  std::atomic<int> ok{0};
  for (int i = 0; i < kQueues; ++i)
    enders[i] = std::thread([&, i] { ok += vumo_mpq_destroy_wait(ids[i]) == 0; });
  for (auto& t : enders) t.join();
  EXPECT_EQ(kQueues, ok.load());
  for (auto& p : probes) EXPECT_EQ(1, p.finis.load());
}

TEST(MpqThread, WithoutAQueue) {
  std::thread([] {
    EXPECT_EQ(-1, vumo_mpq_this());
    errno = 0;
    EXPECT_EQ(nullptr, vumo_mpq_get_q_arg());
    EXPECT_EQ(EINVAL, errno);
    errno = 0;
    EXPECT_EQ(-1, vumo_mpq_set_q_arg(nullptr));
    EXPECT_EQ(EINVAL, errno);
    EXPECT_EQ(0, vumo_mpq_is_main());
    EXPECT_EQ(0, vumo_mpq_loop());  // returns at once
  }).join();
}

TEST(MpqThread, AdoptionLoopAndEnd) {
  std::atomic<vumo_mpq_t> id{-1};
  std::atomic<bool> looped{false};
  Event adopted;
  std::thread t([&] {
    vumo_mpq_t q = vumo_mpq_current();
    ASSERT_NE(-1, q);
    EXPECT_EQ(q, vumo_mpq_this());
    EXPECT_EQ(q, vumo_mpq_current());  // already adopted
    EXPECT_EQ(static_cast<int>(VUMO_MPQ_F_IO), vumo_mpq_get_flags(VUMO_MPQ_THIS));
    EXPECT_EQ(nullptr, vumo_mpq_get_q_arg());
    int x;
    EXPECT_EQ(0, vumo_mpq_set_q_arg(&x));
    EXPECT_EQ(&x, vumo_mpq_get_q_arg());
    id = q;
    adopted.set();
    vumo_mpq_loop();  // until another thread asks it to end
    looped = true;
    EXPECT_EQ(-1, vumo_mpq_this());
  });
  ASSERT_TRUE(adopted.wait());
  // Let it fall asleep, so that the request must wake it: nothing outside the queue tells
  // when it sleeps.
  Sleep(50);
  EXPECT_EQ(0, vumo_mpq_destroy_wait(id.load()));
  t.join();
  EXPECT_TRUE(looped.load());
  expect_gone(id.load());
}

TEST(MpqThread, VanishedThreadGivesEsrch) {
  vumo_mpq_t q = -1;
  std::thread([&] { q = vumo_mpq_current(); }).join();  // ends without running its queue
  ASSERT_NE(-1, q);
  errno = 0;
  EXPECT_EQ(-1, vumo_mpq_wait(q));
  EXPECT_EQ(ESRCH, errno);
}

// A queue of its own thread whose thread ends inside a call, never tearing the queue down:
// its waiters learn it from the queue's thread handle. While the thread lives, slices of
// the wait run out without that handle saying it ended.
TEST(MpqThread, QueueThreadThatDiedGivesEsrch) {
  for (unsigned flags : {0u, static_cast<unsigned>(VUMO_MPQ_F_IO)}) {
    SCOPED_TRACE(flags);
    Event entered, release, waited;
    vumo_mpq_t q =
        vumo_mpq_create_flags(flags, VUMO_THRD_PRI_DEFAULT, 10, "dies", nullptr, nullptr, nullptr);
    ASSERT_NE(-1, q);
    ASSERT_EQ(0,
              vumo_mpq_queue(
                  q, -1, 0, "die",
                  [](const vumo_ts_t*, vumo_refobj_t, uintptr_t, uintptr_t* argv) {
                    reinterpret_cast<Event*>(argv[0])->set();
                    reinterpret_cast<Event*>(argv[1])->wait();
                    ExitThread(0);
                  },
                  2, reinterpret_cast<uintptr_t>(&entered), reinterpret_cast<uintptr_t>(&release)));
    ASSERT_TRUE(entered.wait());
    int result = 0, err = 0;
    std::thread waiter([&] {
      errno = 0;
      result = vumo_mpq_wait(q);
      err = errno;
      waited.set();
    });
    // Over two of the waiter's slices: the thread is alive, the waiter keeps waiting.
    EXPECT_FALSE(waited.wait(3 * vumo_test::kQuiet));
    release.set();
    waiter.join();
    EXPECT_EQ(-1, result);
    EXPECT_EQ(ESRCH, err);
  }
}

// Queues started and ended from several threads at once: each gets its own thread, name and
// id, its callbacks run on that thread, and each end is waited for.
TEST(MpqThread, ManyCreatedAndEndedInParallel) {
  constexpr int kThreads = 6, kEach = 20;
  struct Seen {
    Probe probe;
    vumo_mpq_t id = -1;
    char name[16] = {};
    std::string got;
    int ended = -1;
  };
  static Seen seen[kThreads][kEach];
  std::thread makers[kThreads];
  for (int t = 0; t < kThreads; ++t)
    makers[t] = std::thread([t] {
      for (int i = 0; i < kEach; ++i) {
        Seen& s = seen[t][i];
        snprintf(s.name, sizeof s.name, "par%d.%d", t, i);
        s.id = create(&s.probe, s.name, i % 2 ? VUMO_MPQ_F_IO : 0);
        if (s.id == -1) continue;
        char buf[32] = "?";
        if (vumo_thrd_getname(s.probe.init_tid.load(), buf, sizeof buf) == 0) s.got = buf;
        s.ended = vumo_mpq_destroy_wait(s.id);
      }
    });
  for (auto& m : makers) m.join();
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kEach; ++i) {
      const Seen& s = seen[t][i];
      SCOPED_TRACE(s.name);
      ASSERT_NE(-1, s.id);
      EXPECT_EQ(s.id, s.probe.self.load());
      EXPECT_EQ(s.name, s.got);
      EXPECT_EQ(0, s.ended);
      EXPECT_EQ(1, s.probe.inits.load());
      EXPECT_EQ(1, s.probe.finis.load());
      EXPECT_EQ(s.probe.init_tid.load(), s.probe.fini_tid.load());
      EXPECT_NE(GetCurrentThreadId(), s.probe.init_tid.load());
      expect_gone(s.id);
    }
}

TEST(MpqThread, GetName) {
  Probe p;
  vumo_mpq_t q = create(&p, "a-rather-long-queue-name");
  ASSERT_NE(-1, q);
  unsigned tid = p.init_tid.load();
  char buf[64];
  EXPECT_EQ(0, vumo_thrd_getname(tid, buf, sizeof buf));
  EXPECT_STREQ("a-rather-long-queue-name", buf);
  EXPECT_EQ(0, vumo_thrd_getname(tid, buf, 7));
  EXPECT_STREQ("a-rath", buf);
  EXPECT_EQ(0, vumo_thrd_getname(tid, buf, 1));
  EXPECT_STREQ("", buf);
  memcpy(buf, "xyz", 4);
  EXPECT_EQ(0, vumo_thrd_getname(tid, buf, 0));
  EXPECT_STREQ("xyz", buf);

  Probe n;
  vumo_mpq_t unnamed = vumo_mpq_create(0, 10, nullptr, probe_init, probe_fini, &n);
  ASSERT_NE(-1, unnamed);
  EXPECT_EQ(0, vumo_thrd_getname(n.init_tid.load(), buf, sizeof buf));
  EXPECT_STREQ("", buf);

  errno = 0;
  EXPECT_EQ(-1, vumo_thrd_getname(GetCurrentThreadId(), buf, sizeof buf));
  EXPECT_EQ(ESRCH, errno);
  EXPECT_EQ(0, vumo_mpq_destroy_wait(q));
  EXPECT_EQ(0, vumo_mpq_destroy_wait(unnamed));
  errno = 0;
  EXPECT_EQ(-1, vumo_thrd_getname(tid, buf, sizeof buf));
  EXPECT_EQ(ESRCH, errno);
}

// The watchdog's thread, as a performance hook sees it run the watchdog's own calls, is named
// like any queue's. In a process of its own: the hook can only be set before the first queue.
std::atomic<unsigned> g_watchdog_tid{0};
void __cdecl note_watchdog(const char* name, int, int, int) {
  if (name && strcmp(name, "start_stall_detect") == 0) g_watchdog_tid = GetCurrentThreadId();
}

TEST(MpqThreadDeathTest, TheWatchdogHasItsName) {
  EXPECT_EXIT(
      {
        if (vumo_perf_set_callback(note_watchdog) != 0) exit(2);
        vumo_test::Queue q;  // the first registered queue starts the watchdog and its checks
        if (!vumo_test::eventually([] { return g_watchdog_tid.load() != 0; })) exit(3);
        char name[16] = "x";
        if (vumo_thrd_getname(g_watchdog_tid.load(), name, sizeof name) != 0) exit(4);
        exit(strcmp(name, "vumo_angel") == 0 ? 0 : 5);
      },
      testing::ExitedWithCode(0), "");
}

TEST(MainQueue, StartWaitExitAndStartAgain) {
  errno = 0;
  EXPECT_EQ(-1, vumo_mpq_main());
  EXPECT_EQ(-1, vumo_main_exit());
  EXPECT_EQ(EINVAL, errno);
  errno = 0;
  EXPECT_EQ(-1, vumo_main_wait());
  EXPECT_EQ(EINVAL, errno);

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    Probe p;
    ASSERT_EQ(0, vumo_main_start(VUMO_THRD_PRI_DEFAULT, probe_init, probe_fini, &p));
    vumo_mpq_t m = vumo_mpq_main();
    ASSERT_NE(-1, m);
    EXPECT_EQ(m, p.self.load());
    EXPECT_EQ(0, vumo_mpq_is_main());
    EXPECT_EQ(1, on_queue(m, [] { return vumo_mpq_is_main(); }));
    EXPECT_EQ(static_cast<int>(VUMO_MPQ_F_NO_DESTROY | VUMO_MPQ_F_IO | VUMO_MPQ_F_NONBLOCK),
              vumo_mpq_get_flags(m));
    char name[16];
    EXPECT_EQ(0, vumo_thrd_getname(p.init_tid.load(), name, sizeof name));
    EXPECT_STREQ("vumo_main", name);

    Probe other;
    errno = 0;
    EXPECT_EQ(-1, vumo_main_start(0, probe_init, probe_fini, &other));
    EXPECT_EQ(EEXIST, errno);
    EXPECT_EQ(0, other.inits.load());

    errno = 0;
    EXPECT_EQ(-1, vumo_mpq_destroy(m));
    EXPECT_EQ(EPERM, errno);
    errno = 0;
    EXPECT_EQ(-1, vumo_mpq_destroy_wait(m));
    EXPECT_EQ(EPERM, errno);

    if (round == 0) {
      EXPECT_EQ(0, vumo_main_exit_wait());
    } else {
      std::thread waiter([] {
        int r = vumo_main_wait();
        EXPECT_TRUE(r == 0 || errno == EINVAL);  // EINVAL: it ended before the wait began
      });
      EXPECT_EQ(0, vumo_main_exit());
      waiter.join();
      // A wait that began after the id stopped resolving returned before the end was done.
      EXPECT_TRUE(vumo_test::eventually([] { return vumo_mpq_main() == -1; }));
    }
    EXPECT_EQ(1, p.finis.load());
    EXPECT_EQ(-1, vumo_mpq_main());
    expect_gone(m);
  }
}

TEST(MainQueue, BusyOnItsOwnThreadAndFailingInit) {
  Probe p;
  ASSERT_EQ(0, vumo_main_start(0, probe_init, probe_fini, &p));
  EXPECT_EQ(EBUSY, on_queue(vumo_mpq_main(), [] { return vumo_main_wait() == -1 ? errno : 0; }));
  EXPECT_EQ(EBUSY,
            on_queue(vumo_mpq_main(), [] { return vumo_main_exit_wait() == -1 ? errno : 0; }));
  EXPECT_EQ(0, vumo_main_exit_wait());

  Probe f;
  f.init_result = -1;
  f.init_errno = EACCES;
  errno = 0;
  EXPECT_EQ(-1, vumo_main_start(0, probe_init, probe_fini, &f));
  EXPECT_EQ(EACCES, errno);
  EXPECT_EQ(-1, vumo_mpq_main());
  EXPECT_EQ(1, f.finis.load());
}

// exit() ends the process from under a queue that is running: from a queue thread it aborts.
TEST(MpqExitDeathTest, ExitFromAQueueThreadAborts) {
  EXPECT_EXIT(
      {
        Probe p;
        p.in_init = [](Probe*) -> int { exit(0); };
        create(&p);
      },
      [](int code) { return code != 0; }, "");
  EXPECT_EXIT(
      {
        vumo_mpq_current();  // adopted, never run to its end
        exit(0);
      },
      [](int code) { return code != 0; }, "");
}

TEST(MpqExitDeathTest, ExitStopsTheMainQueueFirst) {
  EXPECT_EXIT(
      {
        static Probe p;
        vumo_main_start(
            0, probe_init,
            [](void*) {
              fprintf(stderr, "main queue ended\n");
              fflush(stderr);
            },
            &p);
        exit(0);
      },
      testing::ExitedWithCode(0), "main queue ended");
  // An adopted thread that ran its loop to the end exits normally.
  EXPECT_EXIT(
      {
        vumo_mpq_current();
        vumo_mpq_destroy(vumo_mpq_this());
        vumo_mpq_loop();
        exit(0);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace

namespace {

// A fini that takes about as long as a waiter's slice: the queue's end lands right when
// the waiters' slices run out, the moment at which a waiter that looked at the thread
// before the end state saw a thread that had just gone.
TEST(MpqWait, EndAtTheCloseOfAWaitSliceIsNoVanishedThread) {
  constexpr int kRounds = 10, kQueues = 60;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    vumo_mpq_t qs[kQueues];
    for (int i = 0; i < kQueues; ++i) {
      // 95..104 ms: some of them meet a slice's end within the scheduler's granularity.
      auto* ms = reinterpret_cast<void*>(static_cast<uintptr_t>(95 + i % 10));
      qs[i] = vumo_mpq_create(
          0, 10, "slice", nullptr,
          [](void* arg) { Sleep(static_cast<DWORD>(reinterpret_cast<uintptr_t>(arg))); }, ms);
      ASSERT_NE(-1, qs[i]);
    }
    int wait_result[kQueues], wait_errno[kQueues], destroy_result[kQueues], destroy_errno[kQueues];
    std::atomic<int> waiting{0};
    vumo_test::Event all_waiting;
    std::thread waiters[kQueues], destroyers[kQueues];
    for (int i = 0; i < kQueues; ++i) {
      waiters[i] = std::thread([&, i] {
        if (++waiting == kQueues) all_waiting.set();
        errno = 0;
        wait_result[i] = vumo_mpq_wait(qs[i]);
        wait_errno[i] = errno;
      });
    }
    // Most waiters are inside their wait by the time the queues are asked to end; one that
    // comes too late finds the id gone (EINVAL), never a vanished thread.
    ASSERT_TRUE(all_waiting.wait());
    for (int i = 0; i < kQueues; ++i) {
      destroyers[i] = std::thread([&, i] {
        errno = 0;
        destroy_result[i] = vumo_mpq_destroy_wait(qs[i]);
        destroy_errno[i] = errno;
      });
    }
    for (int i = 0; i < kQueues; ++i) {
      waiters[i].join();
      destroyers[i].join();
    }
    for (int i = 0; i < kQueues; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(0, destroy_result[i]) << destroy_errno[i];
      if (wait_result[i] != 0) EXPECT_EQ(EINVAL, wait_errno[i]);
    }
  }
}

}  // namespace

namespace {

// The abort of an exit from a queue thread says why, through the sink, naming the queue.
TEST(MpqExitDeathTest, ExitFromAQueueThreadSaysWhyBeforeAborting) {
  EXPECT_EXIT(
      {
        vumo_set_vlog_func(vumo_test::stderr_sink);
        vumo_mpq_t q = vumo_mpq_current();
        fprintf(stderr, "adopted %d\n", q);
        fflush(stderr);
        exit(0);
      },
      [](int code) { return code != 0; }, vumo_test::StderrMatches(R"(adopted (-?[0-9]+)
\[2\] vumo: exit\(\) called on the thread of queue \1 "": the thread must leave vumo_mpq_loop \(or never adopt a queue, e\.g\. through vumo_mpq_set_timer\) before exiting; aborting\|)"));
}

}  // namespace
